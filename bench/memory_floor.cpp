// Measures what this machine charges for a random cache line in a large
// array, the floor under the default mode's look-ups once its pair table has
// outgrown the cache: nanoseconds per 64-byte read at random, one at a time
// (each read's address waits for the last, so each pays the whole latency)
// and in batches whose lines are prefetched first (as the packet loop holds
// records). The array is mapped as the pair table maps its memory.
//
//   memory_floor [MiB...]      default: 32 256 (the table at trace b's
//                              2 million pairs and at trace f's 20 million)
#include "bench/bench_random.h"
#include "classify/pair_table.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr size_t LINE = 64;
constexpr size_t READS = 10'000'000;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The array is zero, so a read's value is 0; added to the next address, it
// makes that address wait for it without moving it.
uint64_t read_one_at_a_time(const uint8_t *lines, const std::vector<uint32_t> &order) {
    uint64_t sink = 0;
    for (const uint32_t line : order) {
        sink += lines[size_t{line} * LINE + sink];
    }
    return sink;
}

// Each read still waits for the last, so that what overlaps the misses is
// the prefetching alone.
template <size_t BATCH>
uint64_t read_in_batches(const uint8_t *lines, const std::vector<uint32_t> &order) {
    uint64_t sink = 0;
    for (size_t start = 0; start + BATCH <= order.size(); start += BATCH) {
        for (size_t i = 0; i < BATCH; ++i) {
            __builtin_prefetch(lines + size_t{order[start + i]} * LINE);
        }
        for (size_t i = 0; i < BATCH; ++i) {
            sink += lines[size_t{order[start + i]} * LINE + sink];
        }
    }
    return sink;
}

template <typename Read>
double ns_per_read(Read read, const uint8_t *lines, const std::vector<uint32_t> &order, uint64_t &sink) {
    const auto start = std::chrono::steady_clock::now();
    sink += read(lines, order);
    return seconds_since(start) * 1e9 / static_cast<double>(order.size());
}

// A line's index is kept in 32 bits.
constexpr uint64_t MIB_MAX = (uint64_t{UINT32_MAX} * LINE) >> 20;

void measure(size_t mib) {
    if (mib == 0 || mib > MIB_MAX) {
        std::fprintf(stderr, "memory_floor: an array is 1 to %llu MiB\n", static_cast<unsigned long long>(MIB_MAX));
        std::exit(2);
    }
    const size_t bytes = mib << 20;
    table_memory memory{nullptr, 0};
    auto *lines = static_cast<uint8_t *>(allocate_table_memory(bytes, memory));
    if (lines == nullptr) {
        std::fprintf(stderr, "memory_floor: cannot map %zu MiB\n", mib);
        std::exit(1);
    }
    std::memset(lines, 0, bytes);  // every page touched, so no read meets a fault
    std::vector<uint32_t> order(READS);
    for (uint32_t &line : order) {
        line = static_cast<uint32_t>(next_random() % (bytes / LINE));
    }
    uint64_t sink = 0;
    const double alone = ns_per_read(read_one_at_a_time, lines, order, sink);
    const double by16 = ns_per_read(read_in_batches<16>, lines, order, sink);
    const double by32 = ns_per_read(read_in_batches<32>, lines, order, sink);
    if (sink == 42) {
        std::puts("");  // never: the reads are kept by their sum being used
    }
    std::printf("%6zu MiB: %6.1f ns a random line one at a time, %5.1f in batches of 16 prefetched, %5.1f of 32\n",
                mib, alone, by16, by32);
    free_table_memory(memory);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        measure(32);
        measure(256);
    }
    for (int i = 1; i < argc; ++i) {
        measure(static_cast<size_t>(std::strtoull(argv[i], nullptr, 10)));
    }
    return 0;
}
