// Fragments: a later fragment is paired as the first fragment of its datagram was.
//
// Only a first fragment holds the transport header. Every real stack sends it
// first, so the run remembers the pair each first fragment was given, by its
// datagram key, and a later fragment of a remembered datagram takes that pair.
// The memory holds the FRAGMENT_MEMORY_SIZE most recent first fragments and
// forgets the oldest, so a trace of endless distinct datagrams costs bounded
// memory and constant time a packet, and degrades only to pairing later
// fragments by their addresses. Its arrays are static: their pages are
// touched only by a trace that has fragments.
//
// Entries hang in chains from buckets chosen by the run's keyed hash, so
// crafted keys cannot crowd one chain, and in one list by the recency of
// their first fragment. Links hold an entry's number + 1; 0 ends a list.
#include "dissect/fragments.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr uint32_t BUCKETS = FRAGMENT_MEMORY_SIZE;  // a power of two
constexpr uint32_t NO_ENTRY = 0;
constexpr size_t KEY_WORDS = sizeof(datagram_key) / 8;

static_assert((BUCKETS & (BUCKETS - 1)) == 0);
static_assert(KEY_WORDS <= KEYED_HASH_WORDS);

struct fragment_entry {
    datagram_key key;
    endpoint source;  // the pair its first fragment was given
    endpoint destination;
    uint32_t hash;
    uint32_t chain;  // the next entry in its bucket
    uint32_t older;  // its neighbours by recency
    uint32_t newer;
};

std::array<fragment_entry, FRAGMENT_MEMORY_SIZE> fragment_entries;
std::array<uint32_t, BUCKETS> fragment_buckets;
uint32_t entries_used = 0;  // never falls but when cleared: a full memory replaces its oldest
uint32_t oldest_entry = NO_ENTRY;
uint32_t newest_entry = NO_ENTRY;

fragment_entry &entry(uint32_t link) {
    return fragment_entries[link - 1];
}

uint32_t hash_of(const datagram_key &key) {
    std::array<uint64_t, KEY_WORDS> words;
    std::memcpy(words.data(), &key, sizeof key);
    return keyed_hash(words);
}

uint32_t find_entry(const datagram_key &key, uint32_t hash) {
    uint32_t link = fragment_buckets[hash & (BUCKETS - 1)];
    while (link != NO_ENTRY && (entry(link).hash != hash || std::memcmp(&entry(link).key, &key, sizeof key) != 0)) {
        link = entry(link).chain;
    }
    return link;
}

void unlink_from_bucket(uint32_t link) {
    uint32_t *at = &fragment_buckets[entry(link).hash & (BUCKETS - 1)];
    while (*at != link) {
        at = &entry(*at).chain;
    }
    *at = entry(link).chain;
}

void unlink_from_recency(uint32_t link) {
    const fragment_entry &e = entry(link);
    if (e.older != NO_ENTRY) {
        entry(e.older).newer = e.newer;
    } else {
        oldest_entry = e.newer;
    }
    if (e.newer != NO_ENTRY) {
        entry(e.newer).older = e.older;
    } else {
        newest_entry = e.older;
    }
}

void make_newest(uint32_t link) {
    entry(link).older = newest_entry;
    entry(link).newer = NO_ENTRY;
    if (newest_entry != NO_ENTRY) {
        entry(newest_entry).newer = link;
    } else {
        oldest_entry = link;
    }
    newest_entry = link;
}

// A free entry while there is one; then the oldest, forgotten.
uint32_t take_entry() {
    if (entries_used < FRAGMENT_MEMORY_SIZE) {
        return ++entries_used;
    }
    const uint32_t link = oldest_entry;
    unlink_from_bucket(link);
    unlink_from_recency(link);
    return link;
}

}  // namespace

datagram_key make_datagram_key(uint16_t protocol, packet_bytes packet, uint16_t offset, const ip_payload &payload) {
    datagram_key key{};
    const bool v4 = protocol == ETHERTYPE_IPV4;
    const uint32_t length = v4 ? 4 : 16;
    const packet_bytes addresses = packet.subspan(offset + (v4 ? 12u : 8u), size_t{2} * length);
    std::copy_n(addresses.begin(), length, key.source.begin());
    std::copy_n(addresses.begin() + length, length, key.destination.begin());
    key.family = v4 ? 4 : 6;
    key.protocol = payload.datagram_protocol;
    key.identification = payload.identification;
    return key;
}

void remember_first_fragment(const datagram_key &key, const endpoint &source, const endpoint &destination) {
    const uint32_t hash = hash_of(key);
    uint32_t link = find_entry(key, hash);
    if (link != NO_ENTRY) {
        unlink_from_recency(link);
    } else {
        link = take_entry();
        uint32_t &bucket = fragment_buckets[hash & (BUCKETS - 1)];
        fragment_entry &e = entry(link);
        e.key = key;
        e.hash = hash;
        e.chain = bucket;
        bucket = link;
    }
    entry(link).source = source;
    entry(link).destination = destination;
    make_newest(link);
}

bool recall_first_fragment(const datagram_key &key, endpoint &source, endpoint &destination) {
    const uint32_t link = find_entry(key, hash_of(key));
    if (link == NO_ENTRY) {
        return false;
    }
    source = entry(link).source;
    destination = entry(link).destination;
    return true;
}

void follow_fragment(uint16_t protocol, packet_bytes packet, uint16_t offset, const ip_payload &payload,
                     endpoint &source, endpoint &destination) {
    const datagram_key key = make_datagram_key(protocol, packet, offset, payload);
    if (payload.fragment == fragment_kind::first) {
        remember_first_fragment(key, source, destination);
    } else {
        recall_first_fragment(key, source, destination);
    }
}

// Only a memory that was used has buckets to empty.
void clear_fragment_memory() {
    if (entries_used != 0) {
        fragment_buckets.fill(NO_ENTRY);
    }
    entries_used = 0;
    oldest_entry = NO_ENTRY;
    newest_entry = NO_ENTRY;
}

uint32_t remembered_fragments() {
    return entries_used;
}
