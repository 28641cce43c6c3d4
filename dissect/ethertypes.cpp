// What an Ethernet type leads to, wherever it was read: VLAN-style tags,
// Arista timestamps, MACsec in the clear, NSH, MPLS label stacks, PPPoE
// sessions and their PPP protocols, and the IP headers.
#include "dissect/walk.h"

namespace {

constexpr uint16_t ETHERTYPE_MPLS_UNICAST = 0x8847;
constexpr uint16_t ETHERTYPE_MPLS_MULTICAST = 0x8848;
constexpr uint16_t ETHERTYPE_PPPOE_SESSION = 0x8864;
constexpr uint32_t PPPOE_HEADER_LEN = 6;
constexpr uint32_t MPLS_ENTRY_LEN = 4;

constexpr uint16_t PPP_IPV4 = 0x0021;
constexpr uint16_t PPP_IPV6 = 0x0057;
constexpr uint16_t PPP_MPLS_UNICAST = 0x0281;
constexpr uint16_t PPP_MPLS_MULTICAST = 0x0283;

constexpr uint16_t ETHERTYPE_ARISTA = 0xD28B;
constexpr uint16_t ARISTA_TIMESTAMP_SUBTYPE = 0x0001;
constexpr uint32_t ARISTA_HEADER_MIN = 4;  // the subtype and the version
// Timestamp formats, the high nibble of the version's second byte: 64 or 48 bits.
constexpr uint8_t ARISTA_TIMESTAMP_64 = 1;
constexpr uint8_t ARISTA_TIMESTAMP_48 = 2;

constexpr uint16_t ETHERTYPE_MACSEC = 0x88E5;
constexpr uint32_t MACSEC_TAG_LEN = 6;  // after its type: TCI and AN, short length, packet number
constexpr uint32_t MACSEC_SCI_LEN = 8;
constexpr uint8_t MACSEC_SCI_PRESENT = 0x20;  // the SC bit of the TCI
constexpr uint8_t MACSEC_ENCRYPTED = 0x08;    // the E bit

constexpr uint32_t NSH_HEADER_MIN = 8;     // the base header and the service path header
constexpr uint8_t NSH_LENGTH_MASK = 0x3F;  // of the second byte, in 4-byte words

// Next protocol numbers, as NSH and VXLAN-GPE both number them.
constexpr uint8_t NEXT_IPV4 = 1;
constexpr uint8_t NEXT_IPV6 = 2;
constexpr uint8_t NEXT_ETHERNET = 3;
constexpr uint8_t NEXT_MPLS = 5;

// Bytes stepped over for a tag type, or 0 when the type is not a tag.
uint32_t tag_length(uint16_t type) {
    switch (type) {
    case 0x8100:  // IEEE 802.1Q
    case 0x88A8:  // IEEE 802.1ad
    case 0x9100:
    case 0x9200:
    case 0x9300:  // pre-standard double tagging
        return 4;
    case 0x8926:  // VN-Tag
        return 6;
    default:
        return 0;
    }
}

// The PPPoE header's fields play no part in placement: only the PPP protocol after it.
layer pppoe_session_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, PPPOE_HEADER_LEN + 2)) {
        return not_captured(offset);
    }
    const uint32_t protocol_at = offset + PPPOE_HEADER_LEN;
    return ppp_protocol_layer(read_be16(packet, protocol_at), protocol_at + 2);
}

// A header whose last two bytes name what follows, as a tag's do, when its
// `length` bytes at `offset` are captured.
layer typed_header_layer(packet_bytes packet, uint32_t offset, uint32_t length) {
    if (!captured(packet, offset, length)) {
        return not_captured(offset);
    }
    return ethertype_at(read_be16(packet, offset + length - 2), offset + length);
}

// A switch's timestamp: only the timestamp subtype and the two formats whose
// lengths are known are stepped over.
layer arista_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, ARISTA_HEADER_MIN)) {
        return not_captured(offset);
    }
    if (read_be16(packet, offset) != ARISTA_TIMESTAMP_SUBTYPE) {
        return stop(unplaced_cause::not_ip);
    }
    switch (packet[offset + 3] >> 4) {
    case ARISTA_TIMESTAMP_64:
        return typed_header_layer(packet, offset, ARISTA_HEADER_MIN + 8 + 2);  // the timestamp, the type
    case ARISTA_TIMESTAMP_48:
        return typed_header_layer(packet, offset, ARISTA_HEADER_MIN + 6 + 2);
    default:
        return stop(unplaced_cause::not_ip);
    }
}

// A frame only signed names its payload's type after the SecTAG; an encrypted
// one hides it.
layer macsec_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, 1)) {
        return not_captured(offset);
    }
    const uint8_t tci = packet[offset];
    if ((tci & MACSEC_ENCRYPTED) != 0) {
        return stop(unplaced_cause::encrypted);
    }
    const uint32_t sci = (tci & MACSEC_SCI_PRESENT) != 0 ? MACSEC_SCI_LEN : 0;
    return typed_header_layer(packet, offset, MACSEC_TAG_LEN + sci + 2);
}

// Its length counts its metadata too; less than the two fixed words is no NSH.
layer nsh_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, 4)) {
        return not_captured(offset);
    }
    const uint32_t length = 4u * (packet[offset + 1] & NSH_LENGTH_MASK);
    if (length < NSH_HEADER_MIN) {
        return stop(unplaced_cause::link_header_bad);
    }
    if (!captured(packet, offset, length)) {
        return not_captured(offset);
    }
    return next_protocol_layer(packet[offset + 3], offset + length);
}

}  // namespace

// After a tag the next type sits in the tag's last two bytes, whatever header
// the first type came from; the header it names follows the tag.
layer ethertype_layer(packet_bytes packet, uint16_t type, uint32_t offset) {
    for (;;) {
        switch (type) {
        case ETHERTYPE_IPV4:
            return layer_at(layer_kind::ipv4, offset);
        case ETHERTYPE_IPV6:
            return layer_at(layer_kind::ipv6, offset);
        case ETHERTYPE_MPLS_UNICAST:
        case ETHERTYPE_MPLS_MULTICAST:
            return layer_at(layer_kind::mpls, offset);
        case ETHERTYPE_PPPOE_SESSION:
            return pppoe_session_layer(packet, offset);
        case ETHERTYPE_ARISTA:
            return arista_layer(packet, offset);
        case ETHERTYPE_MACSEC:
            return macsec_layer(packet, offset);
        case ETHERTYPE_NSH:
            return nsh_layer(packet, offset);
        default:
            break;
        }
        const uint32_t length = tag_length(type);
        if (length == 0) {
            return stop(unplaced_cause::not_ip);
        }
        if (!captured(packet, offset, length)) {
            return not_captured(offset);
        }
        type = read_be16(packet, offset + length - 2);
        offset += length;
    }
}

layer ppp_protocol_layer(uint16_t protocol, uint32_t offset) {
    switch (protocol) {
    case PPP_IPV4:
        return layer_at(layer_kind::ipv4, offset);
    case PPP_IPV6:
        return layer_at(layer_kind::ipv6, offset);
    case PPP_MPLS_UNICAST:
    case PPP_MPLS_MULTICAST:
        return layer_at(layer_kind::mpls, offset);
    default:
        return stop(unplaced_cause::not_ip);
    }
}

layer next_protocol_layer(uint8_t protocol, uint32_t offset) {
    switch (protocol) {
    case NEXT_IPV4:
        return layer_at(layer_kind::ipv4, offset);
    case NEXT_IPV6:
        return layer_at(layer_kind::ipv6, offset);
    case NEXT_ETHERNET:
        return layer_at(layer_kind::ethernet, offset);
    case NEXT_MPLS:
        return layer_at(layer_kind::mpls, offset);
    default:
        return stop(unplaced_cause::not_ip);
    }
}

// Label entries up to the bottom of the stack; what follows is told by its
// first nibble, as MPLS itself names no payload.
layer mpls_layer(packet_bytes packet, uint32_t offset) {
    for (;;) {
        if (!captured(packet, offset, MPLS_ENTRY_LEN)) {
            return not_captured(offset);
        }
        const bool bottom_of_stack = (packet[offset + 2] & 0x01) != 0;
        offset += MPLS_ENTRY_LEN;
        if (bottom_of_stack) {
            return layer_at(layer_kind::ip_version, offset);
        }
    }
}
