// The pair table's key: both endpoints in a fixed order, and its hash, keyed afresh every run.
#include "classify/pair_table.h"

#include <cstring>

namespace {

constexpr size_t KEY_WORDS = 5;

static_assert(KEY_WORDS <= KEYED_HASH_WORDS);

// The address words, then both ports in one word.
uint32_t hash_of(const std::array<uint64_t, 4> &address, const std::array<uint16_t, 2> &port) {
    const std::array<uint64_t, KEY_WORDS> words = {address[0], address[1], address[2], address[3],
                                                   uint64_t{port[0]} | uint64_t{port[1]} << 16};
    return keyed_hash(words);
}

}  // namespace

// Any fixed total order will do: it only has to put both directions alike.
// Out of line: inlined, its unrolled hash takes registers from the whole
// road of a packet, in the modes that never come here too.
[[gnu::noinline]] table_key make_table_key(const endpoint &source, const endpoint &destination) {
    table_key key;
    uint64_t s[2], d[2];
    std::memcpy(s, source.address.data(), 16);
    std::memcpy(d, destination.address.data(), 16);
    const bool source_first = s[0] != d[0] ? s[0] < d[0] : s[1] != d[1] ? s[1] < d[1] : source.port <= destination.port;
    if (source_first) {
        key.address = {s[0], s[1], d[0], d[1]};
        key.port = {source.port, destination.port};
    } else {
        key.address = {d[0], d[1], s[0], s[1]};
        key.port = {destination.port, source.port};
    }
    key.hash = hash_of(key.address, key.port);
    return key;
}
