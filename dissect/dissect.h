// From captured packet bytes to the pair key.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>

// One side of a pair. IPv4 addresses fill bytes 0..3 and leave the rest 0;
// there is no family field, so the key compares all 16 bytes and the port.
struct endpoint {
    std::array<uint8_t, 16> address;
    uint16_t port;  // host order; 0 when no TCP port was taken
};

static_assert(sizeof(endpoint) == 18, "endpoints compare as plain bytes");

inline bool operator==(const endpoint &a, const endpoint &b) {
    return std::memcmp(&a, &b, sizeof(endpoint)) == 0;
}

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr uint32_t IPV4_HEADER_MIN = 20;
constexpr uint32_t IPV6_HEADER_LEN = 40;

// Offsets into a packet are 16-bit: a header that would start past this is not taken.
constexpr uint32_t MAX_PACKET_OFFSET = 65535;

// What a pair is made of, as the command line asks. The run's own copy is
// written only by setup_dissection; unit tests may set it directly.
struct pairing_settings {
    bool use_ports = true;         // TCP's two ports belong to the key
    bool innermost = false;        // "--inner": pair by the innermost packet of any tunnels
    uint16_t v4_prefix_bytes = 4;  // address bytes kept, the rest zeroed
    uint16_t v6_prefix_bytes = 16;
};
extern pairing_settings pairing;

// The captured bytes of one packet: size() is its caplen.
using packet_bytes = std::span<const uint8_t>;

// A header of `length` bytes at `offset` that may be read: within the offset
// limit and captured whole.
inline bool captured(packet_bytes packet, uint32_t offset, uint32_t length) {
    return offset <= MAX_PACKET_OFFSET && packet.size() >= offset + length;
}

// The caller has checked that offset + 2 <= packet.size().
inline uint16_t read_be16(packet_bytes packet, uint32_t offset) {
    return static_cast<uint16_t>(packet[offset] << 8 | packet[offset + 1]);
}

// The caller has checked that offset + 2 <= packet.size().
inline uint16_t read_le16(packet_bytes packet, uint32_t offset) {
    return static_cast<uint16_t>(packet[offset] | packet[offset + 1] << 8);
}

// The caller has checked that offset + 4 <= packet.size().
inline uint32_t read_le32(packet_bytes packet, uint32_t offset) {
    return packet[offset] | packet[offset + 1] << 8 | packet[offset + 2] << 16 | uint32_t{packet[offset + 3]} << 24;
}

// The walk from the first byte to the network header is a loop over layers:
// each layer reads its header at `offset` and names the next one, until an IP
// header is found or the walk stops. Offsets count from the packet's first
// byte, whatever was stepped over to reach them.
enum class layer_kind : uint8_t {
    // Where a walk ends.
    ipv4,      // an IPv4 header at offset
    ipv6,      // an IPv6 header at offset
    unplaced,  // not IP, not captured, or past the offset limit
    // Headers that any layer may lead to.
    ethertype,   // the header that the Ethernet type `type` names, at offset, after any tags
    ethernet,    // an Ethernet frame
    ip_version,  // an IP header whose version nibble decides
    mpls,        // an MPLS label stack
    // The other link layouts; PKTAP's inner frame is one of them too.
    linux_sll,         // Linux cooked v1: 16 bytes, the Ethernet type at 14
    linux_sll2,        // Linux cooked v2: 20 bytes, the Ethernet type at 0
    cisco_hdlc,        // 4 bytes, the Ethernet type at 2
    ipoib,             // IP over InfiniBand: 44 bytes, the Ethernet type at 40
    bsd_loopback,      // a 32-bit address family in the capturing host's byte order
    openbsd_loopback,  // the same families, always big-endian
    ppp,               // a 16-bit PPP protocol, after an optional 0xFF 0x03
    ieee802_11,        // an 802.11 frame: data frames, through LLC/SNAP
    radiotap,          // a radiotap header, then an 802.11 frame
    nflog,             // Linux netfilter log: records, one of them the payload
    pktap,             // macOS packet tap: a header naming the inner link layout
    pflog,             // BSD pf log: a padded header with an address family
};

struct layer {
    layer_kind kind;
    uint16_t type;    // for ethertype: the protocol type read
    uint32_t offset;  // where the header of this kind starts
};

constexpr layer UNPLACED_LAYER = {layer_kind::unplaced, 0, 0};

// The first layer of every packet of the run, chosen once from the capture's
// link type by choose_link_layout, which alone writes it. Unknown link types read as Ethernet.
extern layer_kind link_layout;
void choose_link_layout(int datalink);

// Everything the walk needs before a run's first packet, in one call: the
// settings, the link layout from the capture's link type (a libpcap DLT_
// value), fresh keyed-hash multipliers, and an empty fragment memory.
void setup_dissection(const pairing_settings &settings, int datalink);

// Link layouts (link_layout.cpp): each reads its header at `offset`.
layer ethernet_layer(packet_bytes packet, uint32_t offset);
layer linux_sll_layer(packet_bytes packet, uint32_t offset);
layer linux_sll2_layer(packet_bytes packet, uint32_t offset);
layer cisco_hdlc_layer(packet_bytes packet, uint32_t offset);
layer ipoib_layer(packet_bytes packet, uint32_t offset);
layer bsd_loopback_layer(packet_bytes packet, uint32_t offset);
layer openbsd_loopback_layer(packet_bytes packet, uint32_t offset);
layer ppp_layer(packet_bytes packet, uint32_t offset);
layer ieee802_11_layer(packet_bytes packet, uint32_t offset);
layer radiotap_layer(packet_bytes packet, uint32_t offset);
layer nflog_layer(packet_bytes packet, uint32_t offset);
layer pktap_layer(packet_bytes packet, uint32_t offset);
layer pflog_layer(packet_bytes packet, uint32_t offset);

// Ethernet types and what they lead to (ethertypes.cpp). ethertype_layer is
// the one reading of an Ethernet type, wherever it was found: tags, MPLS,
// PPPoE and IP.
layer ethertype_layer(packet_bytes packet, uint16_t type, uint32_t offset);
layer ppp_protocol_layer(uint16_t protocol, uint32_t offset);
layer mpls_layer(packet_bytes packet, uint32_t offset);

// Walks from `at` until an IP header is found or the walk stops (pair_key.cpp).
layer walk_layers(packet_bytes packet, layer at);

// Where a walk ended, as every step after it takes the IP header: the
// addresses, the ports, fragments and the tunnel look.
struct network_header {
    bool found;
    uint16_t protocol;  // ETHERTYPE_IPV4 or ETHERTYPE_IPV6 when found
    uint16_t offset;    // first byte of the IP header when found
};

// The walk from the packet's first byte, by the run's link layout.
network_header find_network_header(packet_bytes packet);

// IP and its extensions (ip.cpp).
layer ip_version_layer(packet_bytes packet, uint32_t offset);
bool get_ipv4_endpoints(packet_bytes packet, uint16_t offset, endpoint &source, endpoint &destination);
bool get_ipv6_endpoints(packet_bytes packet, uint16_t offset, endpoint &source, endpoint &destination);
void mask_address(std::array<uint8_t, 16> &address, uint16_t keep_bytes, uint16_t full_bytes);

enum class fragment_kind : uint8_t {
    none,   // a whole datagram
    first,  // offset 0 with more fragments to come: it holds the transport header
    later,  // a nonzero offset: no transport header
};

// What follows an IP header that is captured whole: the header reached after
// any IPv6 extension headers, and whether the packet is a fragment.
struct ip_payload {
    uint8_t protocol;  // the header at offset: IPv4's protocol, or the last IPv6 next header reached
    uint32_t offset;   // may lie past the captured bytes
    fragment_kind fragment;
    // For a fragment, what names its datagram besides the addresses: IPv4's
    // protocol and 16-bit identification, or the IPv6 Fragment header's next
    // header and 32-bit identification.
    uint8_t datagram_protocol;
    uint32_t identification;
};

// The caller has checked that the IP header is captured (20 or 40 bytes).
ip_payload find_ip_payload(uint16_t protocol, packet_bytes packet, uint16_t offset);
// Fills both ports from a TCP header captured whole, or leaves both 0; a
// fragment then takes its datagram's pair where the fragment memory knows it.
void get_tcp_ports(uint16_t protocol, packet_bytes packet, uint16_t offset, endpoint &source, endpoint &destination);
// The same step for a header whose payload is already found, as "--inner"
// finds it for the tunnel look: the ports where ports are taken, and for a
// fragment its datagram's pair by the fragment memory, with or without ports.
// The caller has checked that the IP header is captured.
void get_payload_ports(uint16_t protocol, packet_bytes packet, uint16_t offset, const ip_payload &payload,
                       endpoint &source, endpoint &destination);

// Tunnels (tunnels.cpp): the layer of the packet that an IP header whose
// addresses are captured carries, given the payload that find_ip_payload
// found for it, or unplaced when it carries none that can be read. The inner
// layer always starts past the IP header.
layer tunnel_layer(packet_bytes packet, network_header network, const ip_payload &payload);

// The keyed hash of every table keyed by packet contents (the pair table and
// the fragment memory): multilinear over 32-bit words, given two to a 64-bit
// word, at most KEYED_HASH_WORDS of those, with random multipliers drawn
// afresh for each run (keyed_hash.cpp). Every table placed by the old ones
// (the fragment memory, the pair table) must be emptied with the drawing:
// setup_dissection and setup_classification do both.
constexpr size_t KEYED_HASH_WORDS = 5;
// Written only by seed_keyed_hash.
extern std::array<uint64_t, 2 * KEYED_HASH_WORDS + 1> keyed_hash_multipliers;
void seed_keyed_hash();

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

// The fragment memory (fragments.cpp): the pairs of the most recent first
// fragments, by datagram key, so that a later fragment, which holds no
// transport header, is paired as its first fragment was. Only ports, or the
// packet inside a tunnel, can give a first fragment another pair than the
// addresses its later fragments hold, so two steps alone use the memory: the
// port step where ports are taken (get_tcp_ports), and under "--inner", with
// or without ports, the step after the tunnel walk (get_innermost_pair_key,
// in pair_key.cpp).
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
uint32_t remembered_fragments();

// The whole walk for one packet; false when it cannot be placed. The caller
// clears both endpoints first. A fragment reads or changes the fragment
// memory, so each packet's key is made once, in packet order.
bool get_pair_key(packet_bytes packet, endpoint &source, endpoint &destination);
