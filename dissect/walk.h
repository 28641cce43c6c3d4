// The walk from a packet's first byte to its IP header. Internal to dissect/.
//
// The walk is a loop over layers: each layer reads its header at `offset` and
// names the next one, until an IP header is found or the walk stops. Offsets
// count from the packet's first byte, whatever was stepped over to reach them.
#pragma once

#include "dissect/packet.h"

#include <cstdint>

enum class layer_kind : uint8_t {
    // Where a walk ends.
    ipv4,      // an IPv4 header at offset
    ipv6,      // an IPv6 header at offset
    unplaced,  // the walk stopped: `cause` says why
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
    frame_relay,       // a Q.922 address, then an NLPID or (Cisco) an Ethernet type
    ipnet,             // Solaris ipnet: 24 bytes, an address family in the second
    slip,              // a 16-byte pseudo-header, then IP
    switch_tag,        // Linux DSA: Ethernet with a 4-byte switch tag, the Ethernet type at 16
    edsa_tag,          // Linux DSA: Ethernet with an 8-byte EDSA tag, the Ethernet type at 20
};

struct layer {
    layer_kind kind;
    unplaced_cause cause;  // for unplaced: why; none otherwise
    uint16_t type;         // for ethertype: the protocol type read
    uint32_t offset;       // where the header of this kind starts
};

constexpr layer layer_at(layer_kind kind, uint32_t offset) {
    return {kind, unplaced_cause::none, 0, offset};
}

constexpr layer ethertype_at(uint16_t type, uint32_t offset) {
    return {layer_kind::ethertype, unplaced_cause::none, type, offset};
}

// Where the walk stops, and why.
constexpr layer stop(unplaced_cause cause) {
    return {layer_kind::unplaced, cause, 0, 0};
}

// The stop where captured() refused a header at `offset`: past the offset
// limit, or else cut short by the capture (a header before the IP header,
// unless `cut` says otherwise).
constexpr layer not_captured(uint32_t offset, unplaced_cause cut = unplaced_cause::link_header_cut) {
    return stop(offset > MAX_PACKET_OFFSET ? unplaced_cause::offset_limit : cut);
}

// The first layer of every packet of the run, chosen once from the capture's
// link type by choose_link_layout (setup.h), which alone writes it. Unknown
// link types read as Ethernet.
extern layer_kind link_layout;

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
layer frame_relay_layer(packet_bytes packet, uint32_t offset);
layer ipnet_layer(packet_bytes packet, uint32_t offset);
layer slip_layer(packet_bytes packet, uint32_t offset);
layer switch_tag_layer(packet_bytes packet, uint32_t offset);
layer edsa_tag_layer(packet_bytes packet, uint32_t offset);

// Ethernet types and what they lead to (ethertypes.cpp). ethertype_layer is
// the one reading of an Ethernet type, wherever it was found: tags, Arista
// timestamps, MACsec, NSH, MPLS, PPPoE and IP.
layer ethertype_layer(packet_bytes packet, uint16_t type, uint32_t offset);
layer ppp_protocol_layer(uint16_t protocol, uint32_t offset);
layer mpls_layer(packet_bytes packet, uint32_t offset);
// The next protocol numbers that NSH and VXLAN-GPE share: IPv4, IPv6, an
// Ethernet frame, MPLS. NSH itself (4) is VXLAN-GPE's alone.
layer next_protocol_layer(uint8_t protocol, uint32_t offset);

// Network Service Header, an Ethernet type that VXLAN-GPE also carries.
constexpr uint16_t ETHERTYPE_NSH = 0x894F;

// The IP version nibble (ip.cpp).
layer ip_version_layer(packet_bytes packet, uint32_t offset);

// Where a walk ended, as every step after it takes the IP header: the
// addresses, the ports, fragments and the tunnel look.
struct network_header {
    unplaced_cause cause;  // none when an IP header was found
    uint16_t protocol;     // ETHERTYPE_IPV4 or ETHERTYPE_IPV6 when found
    uint16_t offset;       // first byte of the IP header when found
};

// The walk from the packet's first byte, by the run's link layout (pair_key.cpp).
network_header find_network_header(packet_bytes packet);

// The same walk from any layer, as the packet inside a tunnel is walked from
// the layer its tunnel names.
layer walk_layers(packet_bytes packet, layer at);
