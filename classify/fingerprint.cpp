// The default mode's key of a pair: an 80-bit keyed fingerprint of the
// unordered pair, drawn afresh every run.
//
// The pair table stores no pair, only this: 16 bits that choose the pair's
// segment of the table (given by where its entry lies, so never stored) and
// 64 bits stored in the entry. Two pairs that share all 80 bits share an
// output. Each part is the high half of a multilinear hash mod 2^128 of the
// key's five 64-bit words, with random 128-bit multipliers (vector
// multiply-shift). That family is strongly universal: two different pairs,
// chosen without knowing the multipliers, share the 80 bits with probability
// 2^-80, so any two of 10^9 pairs share them with probability below
// 10^18 / 2 * 2^-80 = 4.2e-7; and no trace can crowd a segment or a probe run,
// since the bits that place a pair are as random as the rest.
#include "classify/pair_table.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

constexpr size_t KEY_WORDS = 5;

struct multiplier {
    uint64_t low;
    uint64_t high;
};

// The added constant, then one multiplier for each key word.
using hash_key = std::array<multiplier, KEY_WORDS + 1>;

// The segment's hash, then the stored bits' hash.
std::array<hash_key, 2> fingerprint_keys;

uint16_t kept_segment_bits = UINT16_MAX;
uint64_t kept_stored_bits = UINT64_MAX;

struct product {
    uint64_t low;
    uint64_t high;
};

product multiply_full(uint64_t a, uint64_t b) {
#ifdef __SIZEOF_INT128__
    const unsigned __int128 p = static_cast<unsigned __int128>(a) * b;
    return {static_cast<uint64_t>(p), static_cast<uint64_t>(p >> 64)};
#else
    const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
    const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
    const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
    return {middle << 32 | (p00 & 0xFFFFFFFFu), p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32)};
#endif
}

// The high 64 bits of (k[0] + sum of k[i + 1] * words[i]) mod 2^128.
uint64_t multiply_shift(const hash_key &k, const std::array<uint64_t, KEY_WORDS> &words) {
    uint64_t low = k[0].low;
    uint64_t high = k[0].high;
#pragma GCC unroll 5
    for (size_t i = 0; i < KEY_WORDS; ++i) {
        const product p = multiply_full(words[i], k[i + 1].low);
        low += p.low;
        high += p.high + (low < p.low) + words[i] * k[i + 1].high;
    }
    return high;
}

}  // namespace

void seed_fingerprints() {
    static_assert(sizeof fingerprint_keys <= 256, "one getrandom call");
    if (getrandom(fingerprint_keys.data(), sizeof fingerprint_keys, 0) !=
        static_cast<ssize_t>(sizeof fingerprint_keys)) {
        // No kernel entropy: still vary the multipliers between runs.
        uint64_t x = static_cast<uint64_t>(std::time(nullptr)) ^ static_cast<uint64_t>(getpid()) << 32 ^
                     reinterpret_cast<uintptr_t>(&fingerprint_keys);
        for (hash_key &k : fingerprint_keys) {
            for (multiplier &m : k) {
                for (uint64_t *half : {&m.low, &m.high}) {
                    x += 0x9E3779B97F4A7C15u;  // splitmix64
                    uint64_t z = x;
                    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
                    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
                    *half = z ^ (z >> 31);
                }
            }
        }
    }
    kept_segment_bits = UINT16_MAX;
    kept_stored_bits = UINT64_MAX;
}

void narrow_fingerprints_for_test(uint32_t segment_bits, uint32_t stored_bits) {
    kept_segment_bits = static_cast<uint16_t>((1u << segment_bits) - 1);
    kept_stored_bits = stored_bits == 0 ? 0 : UINT64_MAX << (64 - stored_bits);
}

// The endpoints in a fixed order, so that both directions are one key: any
// total order will do. Out of line: inlined, its unrolled hashes take
// registers from the whole road of a packet, in the modes that never come here too.
[[gnu::noinline]] pair_fingerprint fingerprint_pair(const endpoint &source, const endpoint &destination) {
    uint64_t s[2], d[2];
    std::memcpy(s, source.address.data(), 16);
    std::memcpy(d, destination.address.data(), 16);
    const bool source_first = s[0] != d[0] ? s[0] < d[0] : s[1] != d[1] ? s[1] < d[1] : source.port <= destination.port;
    const std::array<uint64_t, KEY_WORDS> words =
        source_first ? std::array<uint64_t, KEY_WORDS>{s[0], s[1], d[0], d[1],
                                                       uint64_t{source.port} | uint64_t{destination.port} << 16}
                     : std::array<uint64_t, KEY_WORDS>{d[0], d[1], s[0], s[1],
                                                       uint64_t{destination.port} | uint64_t{source.port} << 16};
    const auto segment = static_cast<uint16_t>(multiply_shift(fingerprint_keys[0], words) >> 48);
    return {multiply_shift(fingerprint_keys[1], words) & kept_stored_bits,
            static_cast<uint16_t>(segment & kept_segment_bits)};
}
