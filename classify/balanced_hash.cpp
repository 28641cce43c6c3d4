// "-D": the output is a fixed, well-mixed symmetric hash of the pair key.
//
// Every machine, byte order and version must give a pair the same output, so
// the key's words are read as big-endian numbers, all arithmetic is unsigned
// 64-bit, and nothing is seeded. A fixed hash can be aimed at by crafted
// traffic, but that only fills one output, as one heavy pair can anyway:
// there is no table here to slow down.
//
// Per endpoint, a multiply-add of its two address words and its port (odd
// constants, so distinct IPv4 endpoints get distinct values) and a fold of
// the high half into the low. The two endpoints' values, the smaller first,
// go through one more multiply-add and the splitmix64 finalizer, whose every
// output bit depends on every input bit. The output is the finalized value's
// high 32 bits scaled to the number of outputs, which leaves no remainder bias worth the
// name and needs no division.
#include "classify/hashes.h"

#include <bit>
#include <cstring>
#include <span>

namespace {

// The first four primes of xxHash64.
constexpr uint64_t MIX_ADDRESS_HIGH = 0x9E3779B185EBCA87u;
constexpr uint64_t MIX_ADDRESS_LOW = 0xC2B2AE3D27D4EB4Fu;
constexpr uint64_t MIX_PORT = 0x165667B19E3779F9u;
constexpr uint64_t MIX_PAIR = 0x85EBCA77C2B2AE63u;
// The splitmix64 finalizer's.
constexpr uint64_t FINAL_FIRST = 0xBF58476D1CE4E5B9u;
constexpr uint64_t FINAL_SECOND = 0x94D049BB133111EBu;

static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

uint64_t big_endian_word(std::span<const uint8_t, 8> bytes) {
    uint64_t word;
    std::memcpy(&word, bytes.data(), sizeof word);
    if constexpr (std::endian::native == std::endian::little) {
        word = __builtin_bswap64(word);
    }
    return word;
}

uint64_t endpoint_mix(const endpoint &e) {
    const std::span<const uint8_t, 16> address(e.address);
    const uint64_t mixed = big_endian_word(address.first<8>()) * MIX_ADDRESS_HIGH +
                           big_endian_word(address.last<8>()) * MIX_ADDRESS_LOW + uint64_t{e.port} * MIX_PORT;
    return mixed ^ mixed >> 32;
}

uint64_t finalize(uint64_t h) {
    h = (h ^ h >> 30) * FINAL_FIRST;
    h = (h ^ h >> 27) * FINAL_SECOND;
    return h ^ h >> 31;
}

}  // namespace

uint64_t balanced_pair_hash(const endpoint &a, const endpoint &b) {
    const uint64_t x = endpoint_mix(a);
    const uint64_t y = endpoint_mix(b);
    const uint64_t low = x < y ? x : y;
    const uint64_t high = x < y ? y : x;
    return finalize(low * MIX_PAIR + high);
}

output_index balanced_output(uint64_t hash) {
    return static_cast<output_index>((hash >> 32) * placement.num_outputs >> 32);
}
