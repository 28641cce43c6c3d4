// Measures the pair table alone: nanoseconds per look-up of a known pair and
// per new pair, at a given number of pairs, one at a time and in batches of
// 32 whose buckets are prefetched first (as the packet loop holds records),
// and the table's bytes a pair.
//
//   lookup_cost [pairs...]      default: 10000 2000000
#include "bench/bench_random.h"
#include "classify/classify.h"
#include "classify/pair_table.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t BATCH = 32;

endpoint random_endpoint() {
    endpoint e{};
    const uint64_t r = next_random();
    e.address = {10, static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8), static_cast<uint8_t>(r >> 16)};
    e.port = static_cast<uint16_t>(r >> 32);
    return e;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Places the pairs in order, BATCH at a time: their fingerprints and first
// buckets first, then their outputs.
uint64_t place_in_batches(const std::vector<std::pair<endpoint, endpoint>> &keys, const std::vector<uint32_t> &order) {
    uint64_t sink = 0;
    std::array<pair_fingerprint, BATCH> held;
    for (size_t start = 0; start < order.size(); start += BATCH) {
        const size_t n = std::min(BATCH, order.size() - start);
        for (size_t i = 0; i < n; ++i) {
            const auto &k = keys[order[start + i]];
            held[i] = fingerprint_pair(k.first, k.second);
            prefetch_pair_bucket(held[i]);
        }
        for (size_t i = 0; i < n; ++i) {
            const output_index output = pair_table_find_or_add(held[i]);
            count_placed_packet(output);
            sink += output;
        }
    }
    return sink;
}

void measure(size_t pairs) {
    setup_classification(pairing_settings{}, {placement_mode::least_loaded, 16}, 1);
    std::vector<std::pair<endpoint, endpoint>> keys(pairs);
    for (auto &k : keys) {
        k = {random_endpoint(), random_endpoint()};
    }
    std::vector<uint32_t> in_order(pairs);
    for (uint32_t i = 0; i < pairs; ++i) {
        in_order[i] = i;
    }
    auto start = std::chrono::steady_clock::now();
    uint64_t sink = place_in_batches(keys, in_order);
    const double insert_ns = seconds_since(start) * 1e9 / static_cast<double>(pairs);
    const size_t lookups = 10000000;
    std::vector<uint32_t> order(lookups);
    for (auto &i : order) {
        i = static_cast<uint32_t>(next_random() % pairs);
    }
    start = std::chrono::steady_clock::now();
    for (const uint32_t i : order) {
        const auto &k = keys[i];
        sink +=
            pair_table_find_or_add((i & 1) ? fingerprint_pair(k.second, k.first) : fingerprint_pair(k.first, k.second));
    }
    const double lookup_ns = seconds_since(start) * 1e9 / static_cast<double>(lookups);
    start = std::chrono::steady_clock::now();
    sink += place_in_batches(keys, order);
    const double batched_ns = seconds_since(start) * 1e9 / static_cast<double>(lookups);
    // The same walk over the keys with only the fingerprint: what the table adds to it.
    start = std::chrono::steady_clock::now();
    for (const uint32_t i : order) {
        sink += fingerprint_pair(keys[i].first, keys[i].second).stored;
    }
    const double hash_ns = seconds_since(start) * 1e9 / static_cast<double>(lookups);
    std::printf(
        "%9zu pairs: %6.1f ns per new pair (in batches), %6.1f ns per look-up of a random known pair"
        " (%.1f in batches; %.1f ns of either to make its fingerprint), %.2f bytes a pair %s\n",
        static_cast<size_t>(pair_table_pairs()), insert_ns, lookup_ns, batched_ns, hash_ns,
        static_cast<double>(pair_table_bytes()) / static_cast<double>(pair_table_pairs()), sink == 42 ? "!" : "");
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        measure(10000);
        measure(2000000);
    }
    for (int i = 1; i < argc; ++i) {
        measure(std::strtoull(argv[i], nullptr, 10));
    }
    return 0;
}
