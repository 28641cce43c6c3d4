// The fixed random sequence the cost benchmarks draw their pairs and lookups
// from, so that every run measures the same work.
#pragma once

#include <cstdint>

inline uint64_t bench_rng = 88172645463325252u;

inline uint64_t next_random() {  // xorshift64
    bench_rng ^= bench_rng << 13;
    bench_rng ^= bench_rng >> 7;
    bench_rng ^= bench_rng << 17;
    return bench_rng;
}
