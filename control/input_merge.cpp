// Several inputs dealt as one stream in time order: each time, the earliest
// of the inputs' next records, the input named first on a tie; each input's
// own records keep their order, so one whose time steps back is merged as it
// comes. Merged this way, a set of inputs is divided as one input holding the
// same records in that order would be.
//
// The inputs' next records sit in a tournament (a tree of losers), so that
// choosing the next costs a comparison a level, made without a branch: in a
// set whose records interleave, which side wins is a coin toss. (Dealing from
// the winner for as long as it stays ahead of the best of the rest saved
// comparisons for rotated captures, but its test was that same coin toss,
// mispredicted on every other record of an interleaved set.)
//
// An input leaves the merge at its end, or when it stays silent while a stop
// drains it. One whose reading is cut (a read error, or a stop that ends its
// reading) ends the merge where its next record was needed: every record
// before that point in the merged order has been dealt, so each output holds
// the first records a complete run writes there.
#include "control/run.h"
#include "control/run_counts.h"
#include "control/stop.h"
#include "dissect/bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t MICRO_TO_NANO = 1000;
constexpr size_t FRACTION_OFFSET = 4;

// Per leaf of the tree (inputs, then leaves that never hold a record): its
// next record, and its place in the merged order: the record's order key
// above its rank on a tie (the input's number, or past every input's once it
// has ended), so that one comparison orders two leaves.
using merge_order = unsigned __int128;
std::vector<const uint8_t *> next_records;
std::vector<merge_order> next_orders;
std::vector<uint8_t> scaled;  // a microsecond input among nanosecond ones
// losers[node] for the inner nodes 1 .. leaves - 1; losers[0] the winner.
std::vector<uint32_t> losers;
uint32_t leaves = 0;

merge_order order_of(uint64_t key, uint32_t rank) {
    return static_cast<merge_order>(key) << 32 | rank;
}

bool before(uint32_t a, uint32_t b) {
    return next_orders[a] < next_orders[b];
}

bool has_ended(uint32_t leaf) {
    return next_records[leaf] == nullptr;
}

void end_leaf(uint32_t leaf) {
    next_records[leaf] = nullptr;
    next_orders[leaf] = order_of(UINT64_MAX, leaves + leaf);
}

// The input's next record taken into its leaf, read on when its block holds
// no more; false when its reading was cut, which ends the merge.
bool take_next(uint32_t input) {
    record_source &source = run_inputs[input];
    const uint8_t *record = next_record(source);
    if (record == nullptr) {
        deal_held_records();  // they may lie in this block, which a refill moves
        if (counting_inputs) {
            note_block_dealt(input);
        }
        while (!dealing_stopped && (record = next_record(source)) == nullptr && refill_records(source)) {
        }
    }
    if (record == nullptr) {
        end_leaf(input);
        return !source.failed && (source.at_end || source.fell_silent);
    }
    if (scaled[input]) {
        // as libpcap scales it, modulo 2^32
        const uint32_t fraction = load_host32(record + FRACTION_OFFSET) * MICRO_TO_NANO;
        store_host32(const_cast<uint8_t *>(record) + FRACTION_OFFSET, fraction);
    }
    next_records[input] = record;
    next_orders[input] = order_of(record_order_key(record), input);
    return true;
}

void build_tree() {
    std::vector<uint32_t> winners(size_t{2} * leaves);
    for (uint32_t leaf = 0; leaf < leaves; ++leaf) {
        winners[leaves + leaf] = leaf;
    }
    for (uint32_t node = leaves - 1; node != 0; --node) {
        const uint32_t a = winners[2 * node];
        const uint32_t b = winners[2 * node + 1];
        winners[node] = before(a, b) ? a : b;
        losers[node] = before(a, b) ? b : a;
    }
    losers[0] = winners[1];
}

// The tree once the leaf's record has changed; the new winner.
uint32_t replay(uint32_t leaf) {
    uint32_t winner = leaf;
    // Selects rather than branches: in a set whose records interleave, which
    // side wins is a coin toss that a branch would mispredict half the time.
    for (uint32_t node = (leaves + leaf) / 2; node != 0; node /= 2) {
        // A mask, not a conditional: the compiler turns those back into a branch.
        const uint32_t loser = losers[node];
        const uint32_t differ = (loser ^ winner) & (0u - static_cast<uint32_t>(before(loser, winner)));
        losers[node] = loser ^ differ;
        winner ^= differ;
    }
    losers[0] = winner;
    return winner;
}

bool set_up_merge() {
    const auto inputs = static_cast<uint32_t>(run_inputs.size());
    leaves = std::bit_ceil(inputs);
    next_records.assign(leaves, nullptr);
    next_orders.assign(leaves, 0);
    scaled.assign(leaves, 0);
    losers.assign(leaves, 0);
    const bool nanosecond = std::any_of(run_inputs.begin(), run_inputs.end(),
                                        [](const record_source &source) { return source.nanosecond; });
    for (uint32_t leaf = 0; leaf < leaves; ++leaf) {
        if (leaf >= inputs) {
            end_leaf(leaf);
        } else {
            scaled[leaf] = nanosecond && !run_inputs[leaf].nanosecond ? 1 : 0;
        }
    }
    for (uint32_t input = 0; input < inputs; ++input) {
        if (!take_next(input) || dealing_stopped) {
            return false;
        }
    }
    build_tree();
    return true;
}

}  // namespace

void deal_merged_inputs() {
    if (!set_up_merge()) {
        return;
    }
    uint32_t winner = losers[0];
    while (!has_ended(winner) && !dealing_stopped) {
        if (counting_inputs) {
            count_input_record(winner, record_caplen(next_records[winner]));
        }
        deal_record(next_records[winner]);
        if (!take_next(winner)) {
            break;
        }
        winner = replay(winner);
    }
    deal_held_records();
}
