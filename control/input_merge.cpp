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
#include "control/dealing.h"
#include "control/run.h"
#include "control/stop.h"
#include "dissect/bytes.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t MICRO_TO_NANO = 1000;
constexpr size_t FRACTION_OFFSET = 4;

// A leaf's place in the merged order: its next record's order key above its
// rank on a tie (the input's number, or past every input's once it has
// ended), so that one comparison orders two leaves, and the rank names the
// leaf. The tree holds the orders themselves: a replay reads no other array.
using merge_order = unsigned __int128;
// losers[node] for the inner nodes 1 .. leaves - 1: the order that lost there.
std::vector<merge_order> losers;
std::vector<const uint8_t *> next_records;  // per input
std::vector<uint8_t> scaled;                // a microsecond input among nanosecond ones
uint32_t leaves = 0;
bool merge_cut = false;  // an input's reading was cut: the merge ends there

merge_order order_of(uint64_t key, uint32_t rank) {
    return static_cast<merge_order>(key) << 64 | rank;
}

uint32_t leaf_of(merge_order order) {
    return static_cast<uint32_t>(order);
}

bool has_ended(merge_order order) {
    return leaf_of(order) >= leaves;
}

merge_order end_order(uint32_t leaf) {
    return order_of(UINT64_MAX, leaves + leaf);
}

[[gnu::always_inline]] inline merge_order take_record(uint32_t input, const uint8_t *record) {
    if (scaled[input]) [[unlikely]] {
        // as libpcap scales it, modulo 2^32
        const uint32_t fraction = load_host32(record + FRACTION_OFFSET) * MICRO_TO_NANO;
        store_host32(const_cast<uint8_t *>(record) + FRACTION_OFFSET, fraction);
    }
    next_records[input] = record;
    return order_of(record_order_key(record), input);
}

// The input's next record once its block holds no more: read on into the
// block. Its reading may be cut there, which ends the merge.
[[gnu::noinline]] merge_order read_on(uint32_t input) {
    record_source &source = run_inputs[input];
    deal_held_records();  // they may lie in this block, which a refill moves
    const uint8_t *record = nullptr;
    while (!dealing_stopped && (record = next_record(source)) == nullptr && refill_records(source)) {
    }
    if (record == nullptr) {
        merge_cut = source.failed || !(source.at_end || source.fell_silent);
        return end_order(input);
    }
    return take_record(input, record);
}

// The input's next record taken into its leaf; its order.
[[gnu::always_inline]] inline merge_order take_next(uint32_t input) {
    const uint8_t *record = next_record(run_inputs[input]);
    if (record == nullptr) [[unlikely]] {
        return read_on(input);
    }
    return take_record(input, record);
}

// The winner's order.
merge_order build_tree(const std::vector<merge_order> &orders) {
    std::vector<merge_order> winners(size_t{2} * leaves);
    std::copy(orders.begin(), orders.end(), winners.begin() + leaves);
    for (uint32_t node = leaves - 1; node != 0; --node) {
        winners[node] = std::min(winners[2 * node], winners[2 * node + 1]);
        losers[node] = std::max(winners[2 * node], winners[2 * node + 1]);
    }
    return winners[1];
}

// The tree once the leaf's order has changed; the new winner's order.
merge_order replay(uint32_t leaf, merge_order winner) {
    for (uint32_t node = (leaves + leaf) / 2; node != 0; node /= 2) {
        const merge_order loser = losers[node];
        // Selects rather than branches: in a set whose records interleave,
        // which side wins is a coin toss that a branch would mispredict half
        // the time.
        const bool lost = __builtin_expect_with_probability(loser < winner, 1, 0.5);
        const merge_order lower = lost ? loser : winner;
        losers[node] = loser ^ winner ^ lower;
        winner = lower;
    }
    return winner;
}

// The first winner's order; false when the merge ends before it.
bool set_up_merge(merge_order &winner) {
    const auto inputs = static_cast<uint32_t>(run_inputs.size());
    leaves = std::bit_ceil(inputs);
    next_records.assign(leaves, nullptr);
    scaled.assign(leaves, 0);
    losers.assign(leaves, 0);
    merge_cut = false;
    std::vector<merge_order> orders(leaves);
    const bool nanosecond = std::any_of(run_inputs.begin(), run_inputs.end(),
                                        [](const record_source &source) { return source.nanosecond; });
    for (uint32_t leaf = 0; leaf < leaves; ++leaf) {
        if (leaf >= inputs) {
            orders[leaf] = end_order(leaf);
        } else {
            scaled[leaf] = nanosecond && !run_inputs[leaf].nanosecond ? 1 : 0;
        }
    }
    for (uint32_t input = 0; input < inputs; ++input) {
        orders[input] = take_next(input);
        if (merge_cut || dealing_stopped) {
            return false;
        }
    }
    winner = build_tree(orders);
    return true;
}

}  // namespace

void deal_merged_inputs() {
    merge_order winner;
    if (!set_up_merge(winner)) {
        return;
    }
    while (!has_ended(winner) && !dealing_stopped) {
        const uint32_t leaf = leaf_of(winner);
        deal_next_record(next_records[leaf]);
        const merge_order next = take_next(leaf);
        if (merge_cut) {
            break;
        }
        winner = replay(leaf, next);
    }
    deal_held_records();
}
