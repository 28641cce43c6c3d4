// What an Ethernet type leads to, wherever it was read: VLAN-style tags, MPLS
// label stacks, PPPoE sessions and their PPP protocols, and the IP headers.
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
