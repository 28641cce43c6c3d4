// From captured packet bytes to the pair key: what the rest of the program
// uses of dissection. The walk itself is in the folder's internal headers.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

// One side of a pair. IPv4 addresses fill bytes 0..3 and leave the rest 0;
// there is no family field, so the key compares all 16 bytes and the port.
struct endpoint {
    std::array<uint8_t, 16> address;
    uint16_t port;  // host order; 0 when no port was taken
};

static_assert(sizeof(endpoint) == 18, "endpoints compare as plain bytes");

inline bool operator==(const endpoint &a, const endpoint &b) {
    return std::memcmp(&a, &b, sizeof(endpoint)) == 0;
}

// What a pair is made of, as the command line asks. The run's own copy is
// written only by setup_dissection; unit tests may set it directly.
struct pairing_settings {
    bool use_ports = true;         // TCP's two ports belong to the key; off, no ports do
    bool udp_like_ports = false;   // "--ports": and where use_ports is on, those of UDP, UDP-Lite, SCTP and DCCP
    bool innermost = false;        // "--inner": pair by the innermost packet of any tunnels
    uint16_t v4_prefix_bytes = 4;  // address bytes kept, the rest zeroed
    uint16_t v6_prefix_bytes = 16;
};
extern pairing_settings pairing;

// Everything the walk needs before a run's first packet, in one call: the
// settings, the link layout from the capture's link type (a libpcap DLT_
// value), fresh keyed-hash multipliers, and an empty fragment memory.
void setup_dissection(const pairing_settings &settings, int datalink);

// The captured bytes of one packet: size() is its caplen.
using packet_bytes = std::span<const uint8_t>;

// Why a packet cannot be placed, by the walk's own reasons; none when it can.
enum class unplaced_cause : uint8_t {
    none,
    not_ip,           // a type, family or frame the walk does not follow leads elsewhere
    link_header_cut,  // a header before the IP header (link, tags, labels, PPPoE) is cut short
    link_header_bad,  // such a header declares a length it cannot have, as one shorter than itself
    ip_header_cut,    // fewer than the 20 bytes of IPv4's header, or the 40 of IPv6's, are captured
    offset_limit,     // the IP header, or one before it, starts past byte 65535
    encrypted,        // an 802.11 or MACsec frame whose payload is encrypted
    aggregated,       // an 802.11 A-MSDU: several packets in one frame
};

// An array indexed by cause holds this many, none among them.
constexpr size_t UNPLACED_CAUSES = static_cast<size_t>(unplaced_cause::aggregated) + 1;

// Short lowercase names for summaries and the manual: "none", "not-ip", "link-header-cut", ...
const char *unplaced_cause_name(unplaced_cause cause);

// The whole walk for one packet: none when it is placed, and then its pair in
// the two endpoints, which the caller clears first; otherwise why not. A
// fragment reads or changes the fragment memory, so each packet's key is made
// once, in packet order.
unplaced_cause get_pair_key(packet_bytes packet, endpoint &source, endpoint &destination);

// The keyed hash of every table keyed by packet contents (the pair table and
// the fragment memory): multilinear over 32-bit words, given two to a 64-bit
// word, at most KEYED_HASH_WORDS of those, with random multipliers drawn
// afresh by setup_dissection for each run (keyed_hash.cpp). Every table placed
// by the old ones must be emptied with the drawing, as the run's setup does.
constexpr size_t KEYED_HASH_WORDS = 5;
extern std::array<uint64_t, 2 * KEYED_HASH_WORDS + 1> keyed_hash_multipliers;

// Here, to be inlined where a table key is made.
inline uint32_t keyed_hash(std::span<const uint64_t> words) {
    uint64_t sum = keyed_hash_multipliers[0];
#pragma GCC unroll 5
    for (size_t i = 0; i < words.size(); ++i) {
        sum += keyed_hash_multipliers[1 + 2 * i] * (words[i] & 0xFFFFFFFFu) +
               keyed_hash_multipliers[2 + 2 * i] * (words[i] >> 32);
    }
    return static_cast<uint32_t>(sum >> 32);
}
