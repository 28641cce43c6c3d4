// Where the mode decides how a pair is placed: by hash alone ("-d", "-D") or through the pair table.
#include "classify/hashes.h"
#include "classify/pair_table.h"

#include <cstring>

placement_settings placement;

namespace {

uint64_t last_balanced_hash = 0;  // of the pair place_by_hash placed last under "-D"

// Odd constants with well-spread bits (the first of them the golden ratio's).
constexpr uint64_t COUNT_MIX_HIGH = 0x9E3779B97F4A7C15u;
constexpr uint64_t COUNT_MIX_LOW = 0xD6E8FEB86659FD93u;
constexpr uint64_t COUNT_MIX_PAIR = 0xA0761D6478BD642Fu;
constexpr uint64_t COUNT_FINAL = 0xE7037ED1A0B428DBu;

uint64_t endpoint_count_mix(const endpoint &e) {
    uint64_t high;
    uint64_t low;
    std::memcpy(&high, e.address.data(), sizeof high);
    std::memcpy(&low, e.address.data() + sizeof high, sizeof low);
    return high * COUNT_MIX_HIGH + (low ^ e.port) * COUNT_MIX_LOW;
}

// The pair's hash for counting where the placing one is not a hash ("-d"):
// symmetric, spread over every bit, and half the work of "-D"'s, since an
// estimate needs neither a hash fixed across machines nor one safe from
// crafted keys.
uint64_t counting_pair_hash(const endpoint &a, const endpoint &b) {
    const uint64_t x = endpoint_count_mix(a);
    const uint64_t y = endpoint_count_mix(b);
    uint64_t h = (x < y ? x : y) * COUNT_MIX_PAIR + (x < y ? y : x);
    h = (h ^ h >> 32) * COUNT_FINAL;
    return h ^ h >> 29;
}

}  // namespace

void setup_classification(const pairing_settings &pairing_asked, const placement_settings &placement_asked,
                          int datalink) {
    setup_dissection(pairing_asked, datalink);
    placement = placement_asked;
    seed_fingerprints();
    clear_pair_table();  // its entries were placed by the old multipliers
}

bool placement_uses_pair_table() {
    return placement.mode == placement_mode::least_loaded;
}

output_index place_by_hash(const pending_placement &pair) {
    if (placement.mode == placement_mode::byte_sum_hash) {
        return byte_sum_output(byte_sum_hash(pair.source, pair.destination));
    }
    last_balanced_hash = balanced_pair_hash(pair.source, pair.destination);
    return balanced_output(last_balanced_hash);
}

pair_fingerprint begin_table_placement(const endpoint &source, const endpoint &destination) {
    const pair_fingerprint pair = fingerprint_pair(source, destination);
    prefetch_pair_bucket(pair);
    return pair;
}

output_index finish_table_placement(const pair_fingerprint &pair) {
    // Counted here, before the next pair is given an output, so that the
    // least-loaded choice sees every placed packet.
    const output_index output = pair_table_find_or_add(pair);
    if (output != NO_MEMORY_FOR_PAIR) [[likely]] {
        count_placed_packet(output);
    }
    return output;
}

uint64_t pair_count_hash(const pending_placement &pair) {
    return placement.mode == placement_mode::balanced_hash ? last_balanced_hash
                                                           : counting_pair_hash(pair.source, pair.destination);
}

output_index classify_pair(const endpoint &source, const endpoint &destination) {
    return placement_uses_pair_table() ? finish_table_placement(begin_table_placement(source, destination))
                                       : place_by_hash({source, destination});
}
