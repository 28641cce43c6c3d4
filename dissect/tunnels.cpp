// Tunnels: what an IP header carries when its payload is another packet.
// IP in IP, GRE (with ERSPAN), VXLAN, GENEVE and GTP-U each lead to the
// layer of the packet inside, which the one walk over layers then reads.
#include "dissect/ip.h"

namespace {

constexpr uint8_t IPPROTO_IPV4_IN_IP = 4;
constexpr uint8_t IPPROTO_IPV6_IN_IP = 41;
constexpr uint8_t IPPROTO_GRE_NUMBER = 47;

constexpr uint32_t UDP_HEADER_LEN = 8;
constexpr uint16_t VXLAN_PORT = 4789;
constexpr uint16_t VXLAN_LINUX_PORT = 8472;  // the Linux kernel's default before the assigned port
constexpr uint16_t GENEVE_PORT = 6081;
constexpr uint16_t GTPU_PORT = 2152;

// Protocol types of GRE and GENEVE besides Ethernet types.
constexpr uint16_t TRANSPARENT_ETHERNET = 0x6558;
constexpr uint16_t ERSPAN_I_II = 0x88BE;
constexpr uint16_t ERSPAN_III = 0x22EB;

// GRE, first byte: the optional fields present, and source routing, which is not read.
constexpr uint8_t GRE_CHECKSUM = 0x80;
constexpr uint8_t GRE_ROUTING = 0x40;
constexpr uint8_t GRE_KEY = 0x20;
constexpr uint8_t GRE_SEQUENCE = 0x10;
constexpr uint8_t GRE_VERSION_MASK = 0x07;  // of the second byte
constexpr uint32_t GRE_HEADER_MIN = 4;
constexpr uint32_t GRE_OPTION_LEN = 4;

constexpr uint32_t ERSPAN_II_HEADER_LEN = 8;
constexpr uint32_t ERSPAN_III_HEADER_LEN = 12;
constexpr uint32_t ERSPAN_III_PLATFORM_LEN = 8;
constexpr uint8_t ERSPAN_III_PLATFORM_FLAG = 0x01;  // of the header's last byte

constexpr uint32_t VXLAN_HEADER_LEN = 8;

constexpr uint32_t GENEVE_HEADER_LEN = 8;
constexpr uint8_t GENEVE_VERSION_MASK = 0xC0;
constexpr uint8_t GENEVE_OPTIONS_MASK = 0x3F;  // in 4-byte units

constexpr uint32_t GTPU_HEADER_LEN = 8;
constexpr uint32_t GTPU_OPTIONAL_LEN = 4;  // sequence number, N-PDU number, next extension type
constexpr uint8_t GTPU_VERSION_MASK = 0xE0;
constexpr uint8_t GTPU_VERSION_1 = 0x20;
constexpr uint8_t GTPU_PROTOCOL_TYPE = 0x10;  // GTP, not GTP'
constexpr uint8_t GTPU_EXTENSION = 0x04;
constexpr uint8_t GTPU_OPTIONAL_FIELDS = 0x07;  // extension, sequence and N-PDU flags
constexpr uint8_t GTPU_USER_PLANE = 255;        // G-PDU: a user's packet

// Where a tunnel holds no packet that can be read. The header around it then
// holds, with its pair, so why plays no part.
constexpr layer NO_INNER_PACKET = stop(unplaced_cause::not_ip);

// GRE and GENEVE name what they carry alike: an Ethernet frame, or an Ethernet type.
layer carried_layer(uint16_t type, uint32_t offset) {
    if (type == TRANSPARENT_ETHERNET) {
        return layer_at(layer_kind::ethernet, offset);
    }
    return ethertype_at(type, offset);
}

// The platform-specific subheader follows the fixed header when its flag is set.
layer erspan_iii_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, ERSPAN_III_HEADER_LEN)) {
        return NO_INNER_PACKET;
    }
    uint32_t length = ERSPAN_III_HEADER_LEN;
    if ((packet[offset + ERSPAN_III_HEADER_LEN - 1] & ERSPAN_III_PLATFORM_FLAG) != 0) {
        length += ERSPAN_III_PLATFORM_LEN;
    }
    return layer_at(layer_kind::ethernet, offset + length);
}

// Version 0 only: version 1 is PPTP's, whose payload is PPP with no frame of its own.
layer gre_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, GRE_HEADER_MIN)) {
        return NO_INNER_PACKET;
    }
    const uint8_t flags = packet[offset];
    if ((flags & GRE_ROUTING) != 0 || (packet[offset + 1] & GRE_VERSION_MASK) != 0) {
        return NO_INNER_PACKET;
    }
    uint32_t length = GRE_HEADER_MIN;
    for (const uint8_t option : {GRE_CHECKSUM, GRE_KEY, GRE_SEQUENCE}) {
        if ((flags & option) != 0) {
            length += GRE_OPTION_LEN;
        }
    }
    if (!captured(packet, offset, length)) {
        return NO_INNER_PACKET;
    }
    const uint16_t type = read_be16(packet, offset + 2);
    const uint32_t payload = offset + length;
    switch (type) {
    case ERSPAN_I_II:  // type II numbers its packets, type I has no header of its own
        return layer_at(layer_kind::ethernet, (flags & GRE_SEQUENCE) != 0 ? payload + ERSPAN_II_HEADER_LEN : payload);
    case ERSPAN_III:
        return erspan_iii_layer(packet, payload);
    default:
        return carried_layer(type, payload);
    }
}

layer geneve_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, GENEVE_HEADER_LEN) || (packet[offset] & GENEVE_VERSION_MASK) != 0) {
        return NO_INNER_PACKET;
    }
    const uint32_t length = GENEVE_HEADER_LEN + 4u * (packet[offset] & GENEVE_OPTIONS_MASK);
    return carried_layer(read_be16(packet, offset + 2), offset + length);
}

// Extension headers: a length in 4-byte units first, the next type last.
layer gtpu_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, GTPU_HEADER_LEN)) {
        return NO_INNER_PACKET;
    }
    const uint8_t flags = packet[offset];
    if ((flags & (GTPU_VERSION_MASK | GTPU_PROTOCOL_TYPE)) != (GTPU_VERSION_1 | GTPU_PROTOCOL_TYPE) ||
        packet[offset + 1] != GTPU_USER_PLANE) {
        return NO_INNER_PACKET;
    }
    uint32_t at = offset + GTPU_HEADER_LEN;
    if ((flags & GTPU_OPTIONAL_FIELDS) == 0) {
        return layer_at(layer_kind::ip_version, at);
    }
    if (!captured(packet, at, GTPU_OPTIONAL_LEN)) {
        return NO_INNER_PACKET;
    }
    at += GTPU_OPTIONAL_LEN;
    uint8_t next = (flags & GTPU_EXTENSION) != 0 ? packet[at - 1] : 0;
    while (next != 0) {
        if (!captured(packet, at, 1) || packet[at] == 0) {
            return NO_INNER_PACKET;
        }
        const uint32_t length = 4u * packet[at];
        if (!captured(packet, at, length)) {
            return NO_INNER_PACKET;
        }
        at += length;
        next = packet[at - 1];
    }
    return layer_at(layer_kind::ip_version, at);
}

layer udp_tunnel_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, UDP_HEADER_LEN)) {
        return NO_INNER_PACKET;
    }
    const uint32_t payload = offset + UDP_HEADER_LEN;
    switch (read_be16(packet, offset + 2)) {
    case VXLAN_PORT:
    case VXLAN_LINUX_PORT:
        return layer_at(layer_kind::ethernet, payload + VXLAN_HEADER_LEN);
    case GENEVE_PORT:
        return geneve_layer(packet, payload);
    case GTPU_PORT:
        return gtpu_layer(packet, payload);
    default:
        return NO_INNER_PACKET;
    }
}

}  // namespace

layer tunnel_layer(packet_bytes packet, network_header network, const ip_payload &payload) {
    // Its payload would start inside it; with 0 the header would hold itself.
    if (network.protocol == ETHERTYPE_IPV4 && (packet[network.offset] & 0x0F) < 5) {
        return NO_INNER_PACKET;
    }
    if (payload.fragment == fragment_kind::later) {  // no header of the packet inside
        return NO_INNER_PACKET;
    }
    switch (payload.protocol) {
    case IPPROTO_IPV4_IN_IP:
        return layer_at(layer_kind::ipv4, payload.offset);
    case IPPROTO_IPV6_IN_IP:
        return layer_at(layer_kind::ipv6, payload.offset);
    case IPPROTO_GRE_NUMBER:
        return gre_layer(packet, payload.offset);
    case IPPROTO_UDP_NUMBER:
        return udp_tunnel_layer(packet, payload.offset);
    default:
        return NO_INNER_PACKET;
    }
}
