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

// A leaf's place in the merged order: its next record's order key above its
// rank on a tie (the input's number, or past every input's once it has
// ended), so that one comparison orders two leaves, and the rank names the
// leaf. The tree holds the orders themselves: a replay reads no other array.
//
// The order is wide, the whole key above the rank, or compact: the key less
// a base above the rank in 64 bits, while every key taken lies within its
// span of the base (4 years for 16 inputs, 3 months for 256). A compact
// level costs half the instructions of a wide one; a key outside the span
// (a capture whose time steps back before the base, say) turns the tree
// wide for the rest of the run, each order kept.
using wide_order = unsigned __int128;
using compact_order = uint64_t;
// losers[node] for the inner nodes 1 .. leaves - 1: the order that lost there.
std::vector<wide_order> wide_losers;
std::vector<compact_order> compact_losers;
std::vector<const uint8_t *> next_records;  // per input
std::vector<uint8_t> scaled;                // a microsecond input among nanosecond ones
uint32_t leaves = 0;
bool merge_cut = false;  // an input's reading was cut: the merge ends there
uint32_t rank_bits = 0;  // of a compact order: ranks run to 2 * leaves - 1
uint64_t rank_mask = 0;
uint64_t base_key = 0;
uint64_t compact_span = 0;  // keys base_key .. base_key + compact_span - 1; the next marks an ended leaf

wide_order wide_order_of(uint64_t key, uint32_t rank) {
    return static_cast<wide_order>(key) << 64 | rank;
}

uint32_t leaf_of(wide_order order) {
    return static_cast<uint32_t>(order);
}

uint32_t leaf_of(compact_order order) {
    return static_cast<uint32_t>(order & rank_mask);
}

wide_order wide_end(uint32_t leaf) {
    return wide_order_of(UINT64_MAX, leaves + leaf);
}

compact_order compact_end(uint32_t leaf) {
    return compact_span << rank_bits | (leaves + leaf);
}

// False when the key lies outside the compact span.
bool compact_order_of(uint64_t key, uint32_t rank, compact_order &order) {
    const uint64_t offset = key - base_key;
    order = offset << rank_bits | rank;
    return offset < compact_span;
}

wide_order widen(compact_order order) {
    const uint32_t rank = leaf_of(order);
    return wide_order_of(rank >= leaves ? UINT64_MAX : base_key + (order >> rank_bits), rank);
}

[[gnu::always_inline]] inline const uint8_t *take_record(uint32_t input, const uint8_t *record) {
    if (scaled[input]) [[unlikely]] {
        // as libpcap scales it, modulo 2^32
        const uint32_t fraction = load_host32(record + FRACTION_OFFSET) * MICRO_TO_NANO;
        store_host32(const_cast<uint8_t *>(record) + FRACTION_OFFSET, fraction);
    }
    next_records[input] = record;
    return record;
}

// The input's next record once its block holds no more: read on into the
// block. Null at its end, or when its reading was cut, which ends the merge.
[[gnu::noinline]] const uint8_t *read_on(uint32_t input) {
    record_source &source = run_inputs[input];
    deal_held_records();  // they may lie in this block, which a refill moves
    if (counting_inputs) {
        note_block_dealt(input);
    }
    const uint8_t *record = nullptr;
    while (!dealing_stopped && (record = next_record(source)) == nullptr && refill_records(source)) {
    }
    if (record == nullptr) {
        merge_cut = source.failed || !(source.at_end || source.fell_silent);
        return nullptr;
    }
    return take_record(input, record);
}

// The leaf's record dealt, and counted for its input when a report is asked.
[[gnu::always_inline]] inline void deal_leaf_record(uint32_t leaf) {
    const uint8_t *record = next_records[leaf];
    if (counting_inputs) [[unlikely]] {
        count_input_record(leaf, record_caplen(record));
    }
    deal_next_record(record);
}

// The input's next record, null when it has ended.
[[gnu::always_inline]] inline const uint8_t *take_next(uint32_t input) {
    const uint8_t *record = next_record(run_inputs[input]);
    if (record == nullptr) [[unlikely]] {
        return read_on(input);
    }
    return take_record(input, record);
}

// The tree over the leaves' orders; the winner's order.
template <typename order>
order build_tree(std::vector<order> &losers, const std::vector<order> &orders) {
    std::vector<order> winners(size_t{2} * leaves);
    std::copy(orders.begin(), orders.end(), winners.begin() + leaves);
    losers.assign(leaves, 0);
    for (uint32_t node = leaves - 1; node != 0; --node) {
        winners[node] = std::min(winners[2 * node], winners[2 * node + 1]);
        losers[node] = std::max(winners[2 * node], winners[2 * node + 1]);
    }
    return winners[1];
}

// The tree once the leaf's order has changed; the new winner's order.
template <typename order>
order replay(order *losers, uint32_t leaf, order winner) {
    for (size_t node = (size_t{leaves} + leaf) / 2; node != 0; node /= 2) {
        const order loser = losers[node];
        // Selects rather than branches: in a set whose records interleave,
        // which side wins is a coin toss that a branch would mispredict half
        // the time.
        const bool lost = __builtin_expect_with_probability(loser < winner, 1, 0.5);
        const order lower = lost ? loser : winner;
        losers[node] = loser ^ winner ^ lower;
        winner = lower;
    }
    return winner;
}

// Every input's first record; false when the merge ends before it.
bool set_up_merge(std::vector<wide_order> &orders) {
    const auto inputs = static_cast<uint32_t>(run_inputs.size());
    leaves = std::bit_ceil(inputs);
    next_records.assign(leaves, nullptr);
    scaled.assign(leaves, 0);
    merge_cut = false;
    orders.assign(leaves, 0);
    const bool nanosecond = std::any_of(run_inputs.begin(), run_inputs.end(),
                                        [](const record_source &source) { return source.nanosecond; });
    for (uint32_t leaf = 0; leaf < leaves; ++leaf) {
        if (leaf >= inputs) {
            orders[leaf] = wide_end(leaf);
        } else {
            scaled[leaf] = nanosecond && !run_inputs[leaf].nanosecond ? 1 : 0;
        }
    }
    for (uint32_t input = 0; input < inputs; ++input) {
        const uint8_t *record = take_next(input);
        if (merge_cut || dealing_stopped) {
            return false;
        }
        orders[input] = record == nullptr ? wide_end(input) : wide_order_of(record_order_key(record), input);
    }
    return true;
}

// The first orders compact, based on the earliest; false when one lies
// outside the span.
bool compact_orders(const std::vector<wide_order> &orders, std::vector<compact_order> &compact) {
    rank_bits = static_cast<uint32_t>(std::bit_width(2 * leaves - 1));
    rank_mask = (uint64_t{1} << rank_bits) - 1;
    compact_span = UINT64_MAX >> rank_bits;
    base_key = static_cast<uint64_t>(*std::min_element(orders.begin(), orders.end()) >> 64);
    compact.assign(leaves, 0);
    for (uint32_t leaf = 0; leaf < leaves; ++leaf) {
        const uint32_t rank = leaf_of(orders[leaf]);
        if (rank >= leaves) {
            compact[leaf] = compact_end(leaf);
        } else if (!compact_order_of(static_cast<uint64_t>(orders[leaf] >> 64), rank, compact[leaf])) {
            return false;
        }
    }
    return true;
}

// The tree turned wide, each order kept, when the leaf's record lies
// outside the compact span; the winner once the record is in.
wide_order widen_tree(uint32_t leaf, const uint8_t *record) {
    wide_losers.resize(leaves);
    for (uint32_t node = 1; node < leaves; ++node) {
        wide_losers[node] = widen(compact_losers[node]);
    }
    return replay(wide_losers.data(), leaf, wide_order_of(record_order_key(record), leaf));
}

// The merge on compact orders, until it ends (true) or a key outside the
// span comes (false): the tree is then wide, and `wide_winner` its winner.
bool merge_compact(compact_order winner, wide_order &wide_winner) {
    while (leaf_of(winner) < leaves && !dealing_stopped) {
        const uint32_t leaf = leaf_of(winner);
        deal_leaf_record(leaf);
        const uint8_t *record = take_next(leaf);
        compact_order next;
        if (record == nullptr) [[unlikely]] {
            if (merge_cut) {
                return true;
            }
            next = compact_end(leaf);
        } else if (!compact_order_of(record_order_key(record), leaf, next)) [[unlikely]] {
            wide_winner = widen_tree(leaf, record);
            return false;
        }
        winner = replay(compact_losers.data(), leaf, next);
    }
    return true;
}

void merge_wide(wide_order winner) {
    while (leaf_of(winner) < leaves && !dealing_stopped) {
        const uint32_t leaf = leaf_of(winner);
        deal_leaf_record(leaf);
        const uint8_t *record = take_next(leaf);
        if (record == nullptr && merge_cut) {
            return;
        }
        const wide_order next = record == nullptr ? wide_end(leaf) : wide_order_of(record_order_key(record), leaf);
        winner = replay(wide_losers.data(), leaf, next);
    }
}

}  // namespace

void deal_merged_inputs() {
    std::vector<wide_order> orders;
    if (set_up_merge(orders)) {
        std::vector<compact_order> compact;
        wide_order winner;
        if (!compact_orders(orders, compact)) {
            merge_wide(build_tree(wide_losers, orders));
        } else if (!merge_compact(build_tree(compact_losers, compact), winner)) {
            merge_wide(winner);
        }
    }
    deal_held_records();
}
