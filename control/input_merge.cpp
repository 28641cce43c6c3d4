// Several inputs dealt as one stream in time order: each time, the earliest
// of the inputs' next records, the input named first on a tie; each input's
// own records keep their order, so one whose time steps back is merged as it
// comes. Merged this way, a set of inputs is divided as one input holding the
// same records in that order would be.
//
// The inputs' next records sit in a tournament (a tree of losers), so that
// choosing the next costs a comparison a level. The winner is dealt from
// without the tree as long as its next record comes before the best of the
// rest, which for rotated captures, one after another in time, is nearly
// always: a comparison a record.
//
// An input leaves the merge at its end, or when it stays silent while a stop
// drains it. One whose reading is cut (a read error, or a stop that ends its
// reading) ends the merge where its next record was needed: every record
// before that point in the merged order has been dealt, so each output holds
// the first records a complete run writes there.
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

// Per leaf of the tree (inputs, then leaves that never hold a record): its
// next record, the record's order key, and its rank on a tie: the input's
// number, or past every input's once it has ended.
std::vector<const uint8_t *> next_records;
std::vector<uint64_t> next_keys;
std::vector<uint32_t> ranks;
std::vector<uint8_t> scaled;  // a microsecond input among nanosecond ones
// losers[node] for the inner nodes 1 .. leaves - 1; losers[0] the winner.
std::vector<uint32_t> losers;
uint32_t leaves = 0;

bool before(uint32_t a, uint32_t b) {
    return next_keys[a] < next_keys[b] || (next_keys[a] == next_keys[b] && ranks[a] < ranks[b]);
}

bool has_ended(uint32_t leaf) {
    return ranks[leaf] >= leaves;
}

void end_leaf(uint32_t leaf) {
    next_records[leaf] = nullptr;
    next_keys[leaf] = UINT64_MAX;
    ranks[leaf] = leaves + leaf;
}

// The input's next record taken into its leaf, read on when its block holds
// no more; false when its reading was cut, which ends the merge.
bool take_next(uint32_t input) {
    record_source &source = run_inputs[input];
    const uint8_t *record = next_record(source);
    if (record == nullptr) {
        deal_held_records();  // they may lie in this block, which a refill moves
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
    next_keys[input] = record_order_key(record);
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
    for (uint32_t node = (leaves + leaf) / 2; node != 0; node /= 2) {
        if (before(losers[node], winner)) {
            std::swap(losers[node], winner);
        }
    }
    losers[0] = winner;
    return winner;
}

// The best of the rest: of the leaves the winner beat on its way up.
uint32_t runner_up(uint32_t winner) {
    uint32_t best = losers[(leaves + winner) / 2];
    for (uint32_t node = (leaves + winner) / 4; node != 0; node /= 2) {
        if (before(losers[node], best)) {
            best = losers[node];
        }
    }
    return best;
}

bool set_up_merge() {
    const auto inputs = static_cast<uint32_t>(run_inputs.size());
    leaves = std::bit_ceil(inputs);
    next_records.assign(leaves, nullptr);
    next_keys.assign(leaves, UINT64_MAX);
    ranks.assign(leaves, 0);
    scaled.assign(leaves, 0);
    losers.assign(leaves, 0);
    const bool nanosecond = std::any_of(run_inputs.begin(), run_inputs.end(),
                                        [](const record_source &source) { return source.nanosecond; });
    for (uint32_t leaf = 0; leaf < leaves; ++leaf) {
        ranks[leaf] = leaf;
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
    uint32_t runner = runner_up(winner);
    while (!has_ended(winner) && !dealing_stopped) {
        deal_record(next_records[winner]);
        if (!take_next(winner)) {
            break;
        }
        if (!before(winner, runner)) {
            winner = replay(winner);
            runner = runner_up(winner);
        }
    }
    deal_held_records();
}
