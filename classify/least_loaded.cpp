// The output with the fewest packets so far, lowest index on ties, without a scan per new pair.
//
// Counts only grow, one packet at a time. So the outputs are kept in sets by
// level, their count less the smallest count of the last full scan. A set may
// hold outputs that have since grown (they move up when met), but an output is
// never in a set above its true level. The lowest non-empty level's lowest
// output that is still at that level is then the answer of a plain scan.
// A full scan happens only when every output has grown LOAD_LEVELS past the
// base, and the write path does no work for any of this.
#include "classify/pair_table.h"

#include <array>
#include <bit>

std::array<uint64_t, MAX_OUTPUT_FILES> output_packets{};

namespace {

constexpr uint32_t LOAD_LEVELS = 64;
constexpr uint32_t SET_WORDS = MAX_OUTPUT_FILES / 64;

using output_set = std::array<uint64_t, SET_WORDS>;

std::array<output_set, LOAD_LEVELS> at_level;
uint64_t load_base = 0;
uint32_t lowest_level = LOAD_LEVELS;  // levels below it are empty; LOAD_LEVELS: scan first

void add_to_level(uint32_t level, output_index output) {
    at_level[level][output / 64] |= uint64_t{1} << (output % 64);
}

void scan_loads() {
    load_base = output_packets[0];
    for (output_index i = 1; i < placement.num_outputs; ++i) {
        load_base = std::min(load_base, output_packets[i]);
    }
    at_level = {};
    for (output_index i = 0; i < placement.num_outputs; ++i) {
        const uint64_t level = output_packets[i] - load_base;
        if (level < LOAD_LEVELS) {
            add_to_level(static_cast<uint32_t>(level), i);
        }
    }
    lowest_level = 0;
}

constexpr uint32_t NO_OUTPUT = MAX_OUTPUT_FILES;

// The lowest output in a set's first WORDS words, or NO_OUTPUT when they are empty.
template <uint32_t WORDS>
uint32_t lowest_in(const output_set &set) {
    for (uint32_t w = 0; w < WORDS; ++w) {
        if (set[w] != 0) {
            return w * 64 + static_cast<uint32_t>(std::countr_zero(set[w]));
        }
    }
    return NO_OUTPUT;
}

// The choice over the first WORDS words of each set: one word where there
// are at most 64 outputs, as in most runs.
template <uint32_t WORDS>
output_index least_loaded_in() {
    uint32_t lowest = lowest_level;
    for (;;) {
        output_set &set = at_level[lowest];
        const uint32_t output = lowest_in<WORDS>(set);
        if (output == NO_OUTPUT) {
            if (++lowest == LOAD_LEVELS) {
                scan_loads();  // every output is far above the base
                lowest = lowest_level;
            }
            continue;
        }
        const uint64_t level = output_packets[output] - load_base;
        if (level == lowest) {
            lowest_level = lowest;
            return static_cast<output_index>(output);
        }
        set[output / 64] &= ~(uint64_t{1} << (output % 64));  // it has grown: up to its level, or out of the window
        if (level < LOAD_LEVELS) {
            add_to_level(static_cast<uint32_t>(level), static_cast<output_index>(output));
        }
    }
}

}  // namespace

void forget_loads() {
    lowest_level = LOAD_LEVELS;
}

output_index least_loaded_output() {
    if (lowest_level == LOAD_LEVELS) {
        scan_loads();
    }
    return placement.num_outputs <= 64 ? least_loaded_in<1>() : least_loaded_in<SET_WORDS>();
}
