// The default mode's key of a pair: an 80-bit keyed fingerprint of the
// unordered pair, drawn afresh every run.
//
// The pair table stores no pair, only this: 16 bits that choose the pair's
// segment of the table (given by where its entry lies, so never stored) and
// 64 bits stored in the entry. Two pairs that share all 80 bits share an
// output. The 80 bits are the top of a multilinear hash mod 2^128 of the
// key as 48-bit words, with random 128-bit multipliers (vector
// multiply-shift; 128 >= 48 + 80 - 1): six words for any pair, or, with
// multipliers of their own, two for a pair of IPv4 endpoints (whose address
// bytes past the fourth are 0). That family is strongly universal: two
// different pairs, chosen without knowing the multipliers, share the 80 bits
// with probability 2^-80, so any two of 10^9 pairs share them with
// probability below 10^18 / 2 * 2^-80 = 4.2e-7; and no trace can crowd a
// segment or a probe run, since the bits that place a pair are as random as
// the rest. It costs two multiplications a word.
//
// Pairwise independence bounds how many pairs share a segment on average over
// the multipliers, not for every draw: structured traffic (addresses and
// ports counting up together) sums to a lattice, and for some draws that
// lattice crowds a few segments and spills early. So the 80 bits are then
// stirred by a bijection (a 64-bit finaliser on the stored bits, some of its
// output folded into the segment bits): fingerprints that differ still
// differ, and where a pair lies no longer follows the lattice.
#include "classify/pair_table.h"

#include <sys/random.h>
#include <unistd.h>

#include <cstring>
#include <ctime>

namespace {

constexpr size_t KEY_WORDS = 6;
constexpr size_t IPV4_KEY_WORDS = 2;
constexpr uint64_t LOW_48 = (uint64_t{1} << 48) - 1;

struct multiplier {
    uint64_t low;
    uint64_t high;
};

// For any pair, then for a pair of IPv4 endpoints: the added constant, then
// one multiplier for each key word.
std::array<multiplier, KEY_WORDS + 1 + IPV4_KEY_WORDS + 1> fingerprint_key;
constexpr size_t IPV4_KEY = KEY_WORDS + 1;

uint16_t kept_segment_bits = UINT16_MAX;
uint64_t kept_stored_bits = UINT64_MAX;

struct u128 {
    uint64_t low;
    uint64_t high;
};

// (k[0] + the sum of k[i + 1] * words[i]) mod 2^128, k from fingerprint_key[first].
template <size_t WORDS>
u128 multiply_sum(size_t first, const std::array<uint64_t, WORDS> &words) {
    const multiplier *k = &fingerprint_key[first];
    uint64_t high_products = 0;  // of each word and the high half of its multiplier
#ifdef __SIZEOF_INT128__
    unsigned __int128 sum = static_cast<unsigned __int128>(k[0].high) << 64 | k[0].low;
#pragma GCC unroll 6
    for (size_t i = 0; i < WORDS; ++i) {
        sum += static_cast<unsigned __int128>(words[i]) * k[i + 1].low;
        high_products += words[i] * k[i + 1].high;
    }
    return {static_cast<uint64_t>(sum), static_cast<uint64_t>(sum >> 64) + high_products};
#else
    uint64_t low = k[0].low;
    uint64_t high = k[0].high;
    for (size_t i = 0; i < WORDS; ++i) {
        // The full product of a word and the low half of its multiplier, in 32-bit parts.
        const uint64_t a = words[i], b = k[i + 1].low;
        const uint64_t a0 = a & 0xFFFFFFFFu, a1 = a >> 32, b0 = b & 0xFFFFFFFFu, b1 = b >> 32;
        const uint64_t p00 = a0 * b0, p01 = a0 * b1, p10 = a1 * b0, p11 = a1 * b1;
        const uint64_t middle = (p00 >> 32) + (p01 & 0xFFFFFFFFu) + (p10 & 0xFFFFFFFFu);
        const uint64_t product_low = middle << 32 | (p00 & 0xFFFFFFFFu);
        low += product_low;
        high += p11 + (p01 >> 32) + (p10 >> 32) + (middle >> 32) + (low < product_low);
        high_products += a * k[i + 1].high;
    }
    return {low, high + high_products};
#endif
}

// Two endpoints' address words and both ports (the first endpoint's in the
// low half) as six 48-bit words.
std::array<uint64_t, KEY_WORDS> key_words(const uint64_t (&first)[2], const uint64_t (&second)[2], uint64_t ports) {
    return {first[0] & LOW_48,
            (first[0] >> 48 | first[1] << 16) & LOW_48,
            (first[1] >> 32 | second[0] << 32) & LOW_48,
            second[0] >> 16,
            second[1] & LOW_48,
            second[1] >> 48 | ports << 16};
}

// Any fixed total order of the endpoints will do: it only has to put both
// directions alike.
u128 any_pair_sum(const endpoint &source, const endpoint &destination) {
    uint64_t s[2], d[2];
    std::memcpy(s, source.address.data(), 16);
    std::memcpy(d, destination.address.data(), 16);
    const bool source_first = s[0] != d[0] ? s[0] < d[0] : s[1] != d[1] ? s[1] < d[1] : source.port <= destination.port;
    return multiply_sum(0, source_first ? key_words(s, d, uint64_t{source.port} | uint64_t{destination.port} << 16)
                                        : key_words(d, s, uint64_t{destination.port} | uint64_t{source.port} << 16));
}

// IPv4 endpoints keep their address in the first 4 bytes, the rest 0.
bool ipv4_endpoints(const endpoint &source, const endpoint &destination) {
    uint64_t s4, d4;
    uint32_t s12, d12;
    std::memcpy(&s4, source.address.data() + 4, sizeof s4);
    std::memcpy(&s12, source.address.data() + 12, sizeof s12);
    std::memcpy(&d4, destination.address.data() + 4, sizeof d4);
    std::memcpy(&d12, destination.address.data() + 12, sizeof d12);
    return (s4 | d4 | s12 | d12) == 0;
}

// An IPv4 endpoint as one 48-bit word: its address above its port. Ordered
// as words, the two endpoints of a pair need no branch.
uint64_t ipv4_word(const endpoint &e) {
    uint32_t address;
    std::memcpy(&address, e.address.data(), sizeof address);
    return uint64_t{address} << 16 | e.port;
}

u128 ipv4_pair_sum(const endpoint &source, const endpoint &destination) {
    const uint64_t s = ipv4_word(source), d = ipv4_word(destination);
    return multiply_sum(IPV4_KEY, std::array<uint64_t, IPV4_KEY_WORDS>{s < d ? s : d, s < d ? d : s});
}

// A bijection of 64 bits whose every output bit depends on every input bit.
uint64_t stir(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDu;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53u;
    x ^= x >> 33;
    return x;
}

}  // namespace

void seed_fingerprints() {
    if (getrandom(fingerprint_key.data(), sizeof fingerprint_key, 0) != static_cast<ssize_t>(sizeof fingerprint_key)) {
        // No kernel entropy: still vary the multipliers between runs.
        uint64_t x = static_cast<uint64_t>(std::time(nullptr)) ^ static_cast<uint64_t>(getpid()) << 32 ^
                     reinterpret_cast<uintptr_t>(&fingerprint_key);
        for (multiplier &m : fingerprint_key) {
            for (uint64_t *half : {&m.low, &m.high}) {
                x += 0x9E3779B97F4A7C15u;  // splitmix64
                uint64_t z = x;
                z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
                z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
                *half = z ^ (z >> 31);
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

pair_fingerprint fingerprint_pair(const endpoint &source, const endpoint &destination) {
    const u128 sum =
        ipv4_endpoints(source, destination) ? ipv4_pair_sum(source, destination) : any_pair_sum(source, destination);
    const uint64_t stored = stir(sum.high << 16 | sum.low >> 48);
    // Bits 16 to 31 of the stirred bits: the top ones choose the first bucket
    // of a segment and the low ones the spill table's slot.
    const auto segment = static_cast<uint16_t>(sum.high >> 48 ^ stored >> 16);
    return {stored & kept_stored_bits, static_cast<uint16_t>(segment & kept_segment_bits)};
}
