// Measures the deterministic modes' cost alone: nanoseconds per pair to go
// from two endpoints to an output, for "-d" and "-D", over pairs that stay in
// the cache, so that only the arithmetic counts.
//
//   hash_cost [outputs]      default: 16
#include "bench/bench_random.h"
#include "classify/classify.h"
#include "classify/hashes.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t PAIRS = 4096;
constexpr size_t ROUNDS = 20000;

endpoint random_endpoint(bool v6) {
    endpoint e{};
    for (size_t i = 0; i < (v6 ? 16u : 4u); ++i) {
        e.address[i] = static_cast<uint8_t>(next_random());
    }
    e.port = static_cast<uint16_t>(next_random());
    return e;
}

// What is timed: the whole placement of a pair as the packet loop asks for it,
// or the hash and its reduction alone.
enum class timed : uint8_t { placement, hash_alone };

double ns_per_pair(placement_mode mode, timed what, const std::vector<std::pair<endpoint, endpoint>> &pairs) {
    placement.mode = mode;
    uint64_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t round = 0; round < ROUNDS; ++round) {
        for (const auto &[a, b] : pairs) {
            if (what == timed::placement) {
                sink += classify_pair(a, b);
            } else if (mode == placement_mode::balanced_hash) {
                sink += balanced_output(balanced_pair_hash(a, b));
            } else {
                sink += byte_sum_output(byte_sum_hash(a, b));
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sink == 42) {
        std::puts("");  // keeps the sum alive
    }
    return seconds * 1e9 / static_cast<double>(ROUNDS * pairs.size());
}

}  // namespace

int main(int argc, char **argv) {
    // Checked before it is narrowed: 65537 must not become 1.
    char *end = nullptr;
    const long outputs = argc > 1 ? std::strtol(argv[1], &end, 10) : 16;
    if ((argc > 1 && (end == argv[1] || *end != '\0')) || outputs < 1 || outputs > MAX_OUTPUT_FILES) {
        std::fprintf(stderr, "outputs: 1 to %d\n", MAX_OUTPUT_FILES);
        return 1;
    }
    const int files = static_cast<int>(outputs);
    setup_classification(pairing_settings{}, {placement_mode::byte_sum_hash, static_cast<output_index>(files)}, 1);
    std::vector<std::pair<endpoint, endpoint>> pairs(PAIRS);
    for (size_t i = 0; i < PAIRS; ++i) {
        const bool v6 = i % 5 == 0;
        pairs[i] = {random_endpoint(v6), random_endpoint(v6)};
    }
    for (int repeat = 0; repeat < 3; ++repeat) {
        const double d_whole = ns_per_pair(placement_mode::byte_sum_hash, timed::placement, pairs);
        const double big_d_whole = ns_per_pair(placement_mode::balanced_hash, timed::placement, pairs);
        const double d_hash = ns_per_pair(placement_mode::byte_sum_hash, timed::hash_alone, pairs);
        const double big_d_hash = ns_per_pair(placement_mode::balanced_hash, timed::hash_alone, pairs);
        std::printf("%d outputs, ns per pair: -d %.2f (hash and output alone %.2f), -D %.2f (%.2f)\n", files, d_whole,
                    d_hash, big_d_whole, big_d_hash);
    }
    return 0;
}
