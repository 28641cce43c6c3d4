// Classify's own: the default mode's pair table, the least-loaded choice, and their memory.
#pragma once

#include "classify/placement.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The table's key (fingerprint.cpp): multipliers drawn afresh for a run, and
// a pair's fingerprint under them.
void seed_fingerprints();
pair_fingerprint fingerprint_pair(const endpoint &source, const endpoint &destination);
// For tests only: fingerprints cut to their first bits (segment bits up to
// 16, stored bits up to 64), so that distinct pairs share them; until the
// next seeding.
void narrow_fingerprints_for_test(uint32_t segment_bits, uint32_t stored_bits);

// Every pair, in either direction, keeps the output it was given at its first
// packet. Emptying the table zeroes the counts too.
void clear_pair_table();
// A look-up's read, started ahead: the pair's first bucket. (Starting the
// next one's read too, for when the first is full, cost more than it saved:
// the misses in flight are few.)
void prefetch_pair_bucket(const pair_fingerprint &pair);
// The pair's output, given now if the pair is new; NO_MEMORY_FOR_PAIR when
// it is new and the table cannot grow.
output_index pair_table_find_or_add(const pair_fingerprint &pair);
uint64_t pair_table_pairs();
// The bytes the table has mapped.
uint64_t pair_table_bytes();
// For tests only: the pairs that lie in the spill table.
uint64_t spilled_pairs_for_test();

// Packets placed in each output so far by the default mode, which the
// least-loaded choice balances on.
extern std::array<uint64_t, MAX_OUTPUT_FILES> output_packets;
inline void count_placed_packet(output_index output) {
    ++output_packets[output];
}
output_index least_loaded_output();
// The counts were set anew: the next choice looks at all of them.
void forget_loads();

// Memory for the table's big arrays: zeroed, aligned for huge pages where they help, or null.
struct table_memory {
    void *base;
    size_t length;
};
void *allocate_table_memory(size_t bytes, table_memory &memory);
void free_table_memory(table_memory &memory);
