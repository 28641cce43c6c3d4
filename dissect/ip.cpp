// IP and its extensions: the version nibble, the addresses cut to the
// prefixes, the IPv6 extension walk and fragments, and the ports.
#include "dissect/fragments.h"

#include <algorithm>

namespace {

constexpr uint32_t TCP_HEADER_MIN = 20;
constexpr uint32_t PORTS_LEN = 4;  // the source port, then the destination port
constexpr uint8_t IPPROTO_DCCP_NUMBER = 33;
constexpr uint8_t IPPROTO_SCTP_NUMBER = 132;
constexpr uint8_t IPPROTO_UDPLITE_NUMBER = 136;
constexpr uint8_t IPV6_HOP_BY_HOP = 0;
constexpr uint8_t IPV6_ROUTING = 43;
constexpr uint8_t IPV6_FRAGMENT = 44;
constexpr uint8_t IPV6_AUTHENTICATION = 51;
constexpr uint8_t IPV6_DESTINATION_OPTIONS = 60;
constexpr uint32_t IPV6_FRAGMENT_LEN = 8;
constexpr uint16_t IPV4_MORE_FRAGMENTS = 0x2000;
constexpr uint16_t IPV4_FRAGMENT_OFFSET = 0x1FFF;

void copy_address(packet_bytes packet, uint32_t offset, uint32_t length, std::array<uint8_t, 16> &address) {
    std::copy_n(packet.begin() + offset, length, address.begin());
}

fragment_kind fragment_of(uint16_t offset, bool more) {
    if (offset != 0) {
        return fragment_kind::later;
    }
    return more ? fragment_kind::first : fragment_kind::none;
}

[[gnu::always_inline]] inline ip_payload find_ipv4_payload(packet_bytes packet, uint32_t network) {
    const uint16_t flags_and_offset = read_be16(packet, network + 6);
    const uint8_t protocol = packet[network + 9];
    return {protocol, network + 4u * (packet[network] & 0x0Fu),
            fragment_of(flags_and_offset & IPV4_FRAGMENT_OFFSET, (flags_and_offset & IPV4_MORE_FRAGMENTS) != 0),
            protocol, read_be16(packet, network + 4)};
}

// Follows the extension headers that may stand between the fixed header and
// TCP, so that a connection whose packets only sometimes carry one stays one
// pair. Stops at a later fragment's Fragment header: nothing after it is a header.
[[gnu::always_inline]] inline ip_payload find_ipv6_payload(packet_bytes packet, uint32_t network) {
    ip_payload payload = {packet[network + 6], network + IPV6_HEADER_LEN, fragment_kind::none, 0, 0};
    for (;;) {
        const uint32_t at = payload.offset;
        if (payload.protocol == IPPROTO_TCP_NUMBER) {
            return payload;
        }
        uint32_t length;
        switch (payload.protocol) {
        case IPV6_HOP_BY_HOP:
        case IPV6_ROUTING:
        case IPV6_DESTINATION_OPTIONS:
            if (!captured(packet, at, 2)) {
                return payload;
            }
            length = (packet[at + 1] + 1u) * 8;
            break;
        case IPV6_AUTHENTICATION:
            if (!captured(packet, at, 2)) {
                return payload;
            }
            length = (packet[at + 1] + 2u) * 4;
            break;
        case IPV6_FRAGMENT: {
            if (!captured(packet, at, IPV6_FRAGMENT_LEN)) {
                return payload;
            }
            const uint16_t offset_and_more = read_be16(packet, at + 2);
            payload.fragment = fragment_of(offset_and_more >> 3, (offset_and_more & 1) != 0);
            payload.datagram_protocol = packet[at];
            payload.identification = read_be32(packet, at + 4);
            if (payload.fragment == fragment_kind::later) {
                return payload;
            }
            length = IPV6_FRAGMENT_LEN;
            break;
        }
        default:
            return payload;
        }
        payload.protocol = packet[at];
        payload.offset = at + length;
    }
}

// Transport headers that, like TCP's, start with the two ports.
inline bool leads_with_ports(uint8_t protocol) {
    return protocol == IPPROTO_UDP_NUMBER || protocol == IPPROTO_UDPLITE_NUMBER || protocol == IPPROTO_SCTP_NUMBER ||
           protocol == IPPROTO_DCCP_NUMBER;
}

// The ports of the transport header a payload starts with: TCP's when all 20
// bytes of its header are captured, and under "--ports" those of UDP,
// UDP-Lite, SCTP and DCCP when their first four bytes are. The caller takes
// ports at all (pairing.use_ports), so "--notcp", "--p4" and "--p6" turn
// these off too, whatever order the options came in.
inline void take_ports(packet_bytes packet, const ip_payload &payload, endpoint &source, endpoint &destination) {
    uint32_t needed;
    if (payload.protocol == IPPROTO_TCP_NUMBER) [[likely]] {
        needed = TCP_HEADER_MIN;
    } else if (pairing.udp_like_ports && leads_with_ports(payload.protocol)) {
        needed = PORTS_LEN;
    } else {
        return;
    }
    if (!captured(packet, payload.offset, needed)) {
        return;
    }
    source.port = read_be16(packet, payload.offset);
    destination.port = read_be16(packet, payload.offset + 2);
}

// Inlined into the packet's own path, where what it tells of a datagram is
// read only for fragments; find_ip_payload is the same for other callers.
[[gnu::always_inline]] inline ip_payload read_ip_payload(uint16_t protocol, packet_bytes packet, uint16_t offset) {
    return protocol == ETHERTYPE_IPV4 ? find_ipv4_payload(packet, offset) : find_ipv6_payload(packet, offset);
}

// A fragment's ports: a first fragment's own where ports are taken, and then,
// for a later fragment too, its datagram's pair where the fragment memory
// knows it. Inlined where it is used: only fragments reach it.
[[gnu::always_inline]] inline void follow_fragment_ports(uint16_t protocol, packet_bytes packet, uint16_t offset,
                                                         const ip_payload &payload, endpoint &source,
                                                         endpoint &destination) {
    // A later fragment carries no transport header: its first payload bytes are not ports.
    if (pairing.use_ports && payload.fragment == fragment_kind::first) {
        take_ports(packet, payload, source, destination);
    }
    follow_fragment(protocol, packet, offset, payload, source, destination);
}

// The same, out of line with its datagram read again: the path of packets
// that are not fragments carries none of it.
[[gnu::cold, gnu::noinline]] void get_fragment_ports(uint16_t protocol, packet_bytes packet, uint16_t offset,
                                                     endpoint &source, endpoint &destination) {
    follow_fragment_ports(protocol, packet, offset, find_ip_payload(protocol, packet, offset), source, destination);
}

}  // namespace

layer ip_version_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, 1)) {
        return not_captured(offset, unplaced_cause::ip_header_cut);
    }
    switch (packet[offset] >> 4) {
    case 4:
        return layer_at(layer_kind::ipv4, offset);
    case 6:
        return layer_at(layer_kind::ipv6, offset);
    default:
        return stop(unplaced_cause::not_ip);
    }
}

void mask_address(std::array<uint8_t, 16> &address, uint16_t keep_bytes, uint16_t full_bytes) {
    if (keep_bytes < full_bytes) {
        std::fill(address.begin() + keep_bytes, address.begin() + full_bytes, uint8_t{0});
    }
}

bool get_ipv4_endpoints(packet_bytes packet, uint16_t offset, endpoint &source, endpoint &destination) {
    if (!captured(packet, offset, IPV4_HEADER_MIN)) {
        return false;
    }
    copy_address(packet, offset + 12u, 4, source.address);
    copy_address(packet, offset + 16u, 4, destination.address);
    mask_address(source.address, pairing.v4_prefix_bytes, 4);
    mask_address(destination.address, pairing.v4_prefix_bytes, 4);
    return true;
}

bool get_ipv6_endpoints(packet_bytes packet, uint16_t offset, endpoint &source, endpoint &destination) {
    if (!captured(packet, offset, IPV6_HEADER_LEN)) {
        return false;
    }
    copy_address(packet, offset + 8u, 16, source.address);
    copy_address(packet, offset + 24u, 16, destination.address);
    mask_address(source.address, pairing.v6_prefix_bytes, 16);
    mask_address(destination.address, pairing.v6_prefix_bytes, 16);
    return true;
}

ip_payload find_ip_payload(uint16_t protocol, packet_bytes packet, uint16_t offset) {
    return read_ip_payload(protocol, packet, offset);
}

void get_ports(uint16_t protocol, packet_bytes packet, uint16_t offset, endpoint &source, endpoint &destination) {
    // Only reached after the address step succeeded; tested again so that the
    // reads below never depend on the caller.
    if (!captured(packet, offset, protocol == ETHERTYPE_IPV4 ? IPV4_HEADER_MIN : IPV6_HEADER_LEN)) {
        return;
    }
    const ip_payload payload = read_ip_payload(protocol, packet, offset);
    if (payload.fragment != fragment_kind::none) [[unlikely]] {
        get_fragment_ports(protocol, packet, offset, source, destination);
    } else {
        take_ports(packet, payload, source, destination);
    }
}

void get_payload_ports(uint16_t protocol, packet_bytes packet, uint16_t offset, const ip_payload &payload,
                       endpoint &source, endpoint &destination) {
    if (payload.fragment != fragment_kind::none) [[unlikely]] {
        follow_fragment_ports(protocol, packet, offset, payload, source, destination);
    } else if (pairing.use_ports) {
        take_ports(packet, payload, source, destination);
    }
}
