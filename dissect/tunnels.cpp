// Tunnels: what an IP header carries when its payload is another packet.
// IP in IP, Ethernet in IP (bare or EtherIP), PIM registers, GRE (with
// ERSPAN, Cisco metadata and WCCP), and over UDP VXLAN, VXLAN-GPE, GENEVE,
// GTP-U, MPLS, L2TP and Teredo each lead to the layer of the packet inside,
// which the one walk over layers then reads.
#include "dissect/ip.h"

namespace {

constexpr uint8_t IPPROTO_IPV4_IN_IP = 4;
constexpr uint8_t IPPROTO_IPV6_IN_IP = 41;
constexpr uint8_t IPPROTO_GRE_NUMBER = 47;
constexpr uint8_t IPPROTO_ETHERIP = 97;
constexpr uint8_t IPPROTO_PIM = 103;
constexpr uint8_t IPPROTO_ETHERNET = 143;

constexpr uint32_t UDP_HEADER_LEN = 8;
constexpr uint16_t VXLAN_PORT = 4789;
constexpr uint16_t VXLAN_LINUX_PORT = 8472;  // the Linux kernel's default before the assigned port
constexpr uint16_t GENEVE_PORT = 6081;
constexpr uint16_t GTPU_PORT = 2152;
constexpr uint16_t MPLS_UDP_PORT = 6635;
constexpr uint16_t VXLAN_GPE_PORT = 4790;
constexpr uint16_t L2TP_PORT = 1701;
constexpr uint16_t TEREDO_PORT = 3544;

// Protocol types of GRE and GENEVE besides Ethernet types.
constexpr uint16_t TRANSPARENT_ETHERNET = 0x6558;
constexpr uint16_t ERSPAN_I_II = 0x88BE;
constexpr uint16_t ERSPAN_III = 0x22EB;
constexpr uint16_t CISCO_METADATA = 0x8909;
constexpr uint16_t WCCP_REDIRECT = 0x883E;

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

// Under GRE the metadata header names what follows first, then holds its
// version, length, an option and the group tag.
constexpr uint32_t CISCO_METADATA_LEN = 8;
constexpr uint32_t WCCP_REDIRECT_LEN = 4;

constexpr uint32_t ETHERIP_HEADER_LEN = 2;

constexpr uint8_t PIM_V2_REGISTER = 0x21;  // version 2, type 1, in the first byte
constexpr uint32_t PIM_REGISTER_LEN = 8;   // the PIM header, then the register's flags

constexpr uint32_t VXLAN_HEADER_LEN = 8;
constexpr uint32_t VXLAN_GPE_HEADER_LEN = 8;
constexpr uint8_t VXLAN_GPE_NSH = 4;  // the next protocol, beside those NSH shares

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

// L2TP, first byte: a control message, and the optional fields present.
constexpr uint8_t L2TP_CONTROL = 0x80;
constexpr uint8_t L2TP_LENGTH = 0x40;
constexpr uint8_t L2TP_SEQUENCE = 0x08;
constexpr uint8_t L2TP_OFFSET = 0x02;
constexpr uint8_t L2TP_VERSION_MASK = 0x0F;  // of the second byte
constexpr uint8_t L2TP_VERSION_2 = 2;
constexpr uint32_t L2TP_HEADER_MIN = 6;  // flags and version, tunnel and session
constexpr uint32_t L2TP_LENGTH_LEN = 2;
constexpr uint32_t L2TP_SEQUENCE_LEN = 4;  // Ns and Nr
constexpr uint32_t L2TP_OFFSET_SIZE_LEN = 2;

// Teredo's indications, each told by its first two bytes, which no IPv6 header has.
constexpr uint16_t TEREDO_AUTHENTICATION = 0x0001;
constexpr uint32_t TEREDO_AUTHENTICATION_MIN = 13;  // 4 bytes with two lengths, then the nonce and confirmation
constexpr uint16_t TEREDO_ORIGIN = 0x0000;
constexpr uint32_t TEREDO_ORIGIN_LEN = 8;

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

layer cisco_metadata_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, CISCO_METADATA_LEN)) {
        return NO_INNER_PACKET;
    }
    return ethertype_at(read_be16(packet, offset), offset + CISCO_METADATA_LEN);
}

// A redirected packet is IPv4 after the redirect header.
layer wccp_layer(packet_bytes packet, uint32_t offset) {
    const uint32_t inside = offset + WCCP_REDIRECT_LEN;
    if (!captured(packet, inside, 1) || (packet[inside] >> 4) != 4) {
        return NO_INNER_PACKET;
    }
    return layer_at(layer_kind::ipv4, inside);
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
    case CISCO_METADATA:
        return cisco_metadata_layer(packet, payload);
    case WCCP_REDIRECT:
        return wccp_layer(packet, payload);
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

layer vxlan_gpe_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, VXLAN_GPE_HEADER_LEN)) {
        return NO_INNER_PACKET;
    }
    const uint8_t next = packet[offset + 3];
    if (next == VXLAN_GPE_NSH) {
        return ethertype_at(ETHERTYPE_NSH, offset + VXLAN_GPE_HEADER_LEN);
    }
    return next_protocol_layer(next, offset + VXLAN_GPE_HEADER_LEN);
}

// Data messages of version 2 only; their PPP frame follows the optional fields.
layer l2tp_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, 2)) {
        return NO_INNER_PACKET;
    }
    const uint8_t flags = packet[offset];
    if ((flags & L2TP_CONTROL) != 0 || (packet[offset + 1] & L2TP_VERSION_MASK) != L2TP_VERSION_2) {
        return NO_INNER_PACKET;
    }
    uint32_t length = L2TP_HEADER_MIN;
    if ((flags & L2TP_LENGTH) != 0) {
        length += L2TP_LENGTH_LEN;
    }
    if ((flags & L2TP_SEQUENCE) != 0) {
        length += L2TP_SEQUENCE_LEN;
    }
    if ((flags & L2TP_OFFSET) != 0) {
        if (!captured(packet, offset, length + L2TP_OFFSET_SIZE_LEN)) {
            return NO_INNER_PACKET;
        }
        length += L2TP_OFFSET_SIZE_LEN + read_be16(packet, offset + length);
    }
    if (!captured(packet, offset, length)) {
        return NO_INNER_PACKET;
    }
    return layer_at(layer_kind::ppp, offset + length);
}

// The authentication indication comes first when both are there.
layer teredo_layer(packet_bytes packet, uint32_t offset) {
    uint32_t at = offset;
    if (!captured(packet, at, 2)) {
        return NO_INNER_PACKET;
    }
    if (read_be16(packet, at) == TEREDO_AUTHENTICATION) {
        if (!captured(packet, at, 4)) {
            return NO_INNER_PACKET;
        }
        at += TEREDO_AUTHENTICATION_MIN + packet[at + 2] + packet[at + 3];  // the client's name, the value
        if (!captured(packet, at, 2)) {
            return NO_INNER_PACKET;
        }
    }
    if (read_be16(packet, at) == TEREDO_ORIGIN) {
        at += TEREDO_ORIGIN_LEN;
    }
    if (!captured(packet, at, 1) || (packet[at] >> 4) != 6) {
        return NO_INNER_PACKET;
    }
    return layer_at(layer_kind::ipv6, at);
}

// Most tunnels are told by the destination port alone, as both ends send to
// it. L2TP and Teredo answer from their own port to whichever port the other
// end sent from, so their port is looked for on either side.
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
    case MPLS_UDP_PORT:
        return layer_at(layer_kind::mpls, payload);
    case VXLAN_GPE_PORT:
        return vxlan_gpe_layer(packet, payload);
    case L2TP_PORT:
        return l2tp_layer(packet, payload);
    case TEREDO_PORT:
        return teredo_layer(packet, payload);
    default:
        break;
    }
    switch (read_be16(packet, offset)) {
    case L2TP_PORT:
        return l2tp_layer(packet, payload);
    case TEREDO_PORT:
        return teredo_layer(packet, payload);
    default:
        return NO_INNER_PACKET;
    }
}

// A register carries a multicast source's packet to the rendezvous point.
layer pim_register_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, PIM_REGISTER_LEN) || packet[offset] != PIM_V2_REGISTER) {
        return NO_INNER_PACKET;
    }
    return layer_at(layer_kind::ip_version, offset + PIM_REGISTER_LEN);
}

layer etherip_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, ETHERIP_HEADER_LEN)) {
        return NO_INNER_PACKET;
    }
    return layer_at(layer_kind::ethernet, offset + ETHERIP_HEADER_LEN);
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
    case IPPROTO_ETHERNET:
        return layer_at(layer_kind::ethernet, payload.offset);
    case IPPROTO_ETHERIP:
        return etherip_layer(packet, payload.offset);
    case IPPROTO_PIM:
        return pim_register_layer(packet, payload.offset);
    default:
        return NO_INNER_PACKET;
    }
}
