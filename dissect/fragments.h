// The fragment memory (fragments.cpp). Internal to dissect/.
//
// The pairs of the most recent first fragments, by datagram key, so that a
// later fragment, which holds no transport header, is paired as its first
// fragment was. Only ports, or the packet inside a tunnel, can give a first
// fragment another pair than the addresses its later fragments hold, so two
// steps alone use the memory: the port step where ports are taken
// (get_ports), and under "--inner", with or without ports, the step after
// the tunnel walk (get_innermost_pair_key, in pair_key.cpp).
#pragma once

#include "dissect/ip.h"

#include <array>
#include <cstdint>
#include <type_traits>

// What names a fragment's datagram: both full addresses (before any prefix),
// the family, the datagram's protocol and its identification.
struct datagram_key {
    std::array<uint8_t, 16> source;  // an IPv4 address fills bytes 0..3
    std::array<uint8_t, 16> destination;
    uint8_t family;  // 4 or 6: an IPv4 and an IPv6 datagram never share a key
    uint8_t protocol;
    uint16_t unused;  // 0, so that keys compare as plain bytes
    uint32_t identification;
};

static_assert(sizeof(datagram_key) == 40 && std::has_unique_object_representations_v<datagram_key>,
              "datagram keys compare and hash as plain bytes");

constexpr uint32_t FRAGMENT_MEMORY_SIZE = 65536;

// The caller has checked that the IP header is captured.
datagram_key make_datagram_key(uint16_t protocol, packet_bytes packet, uint16_t offset, const ip_payload &payload);
// Remembers a first fragment's pair as its most recent; the oldest is
// forgotten when the memory is full.
void remember_first_fragment(const datagram_key &key, const endpoint &source, const endpoint &destination);
// A later fragment whose first fragment is remembered takes its pair (true);
// otherwise its endpoints are left as they are. Recency does not change.
bool recall_first_fragment(const datagram_key &key, endpoint &source, endpoint &destination);
// A fragment (first or later) whose IP header is at `offset`, by the two above.
void follow_fragment(uint16_t protocol, packet_bytes packet, uint16_t offset, const ip_payload &payload,
                     endpoint &source, endpoint &destination);
void clear_fragment_memory();
// Test-only: how many first fragments are remembered.
uint32_t remembered_fragments();
