// The link layouts: the run's first layer, chosen once from the capture's link
// type, and the header of each. A layout may start past offset 0, as inside PKTAP.
#include "dissect/setup.h"
#include "dissect/walk.h"

#include <pcap/dlt.h>

layer_kind link_layout = layer_kind::ethernet;

void choose_link_layout(int datalink) {
    switch (datalink) {
    case DLT_LINUX_SLL2:
        link_layout = layer_kind::linux_sll2;
        break;
    case DLT_LINUX_SLL:
        link_layout = layer_kind::linux_sll;
        break;
    case DLT_C_HDLC:
        link_layout = layer_kind::cisco_hdlc;
        break;
    case DLT_IPOIB:
        link_layout = layer_kind::ipoib;
        break;
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
        link_layout = layer_kind::ip_version;
        break;
    case DLT_NULL:
        link_layout = layer_kind::bsd_loopback;
        break;
    case DLT_LOOP:
        link_layout = layer_kind::openbsd_loopback;
        break;
    case DLT_PPP:
    case DLT_PPP_SERIAL:
        link_layout = layer_kind::ppp;
        break;
    case DLT_IEEE802_11:
        link_layout = layer_kind::ieee802_11;
        break;
    case DLT_IEEE802_11_RADIO:
        link_layout = layer_kind::radiotap;
        break;
    case DLT_NFLOG:
        link_layout = layer_kind::nflog;
        break;
    case DLT_USER2:         // macOS's own libpcap writes PKTAP under this number
#if DLT_PKTAP != DLT_USER2  // the same on macOS
    case DLT_PKTAP:
#endif
        link_layout = layer_kind::pktap;
        break;
    case DLT_PFLOG:
        link_layout = layer_kind::pflog;
        break;
    case DLT_FRELAY:
        link_layout = layer_kind::frame_relay;
        break;
    case DLT_IPNET:
        link_layout = layer_kind::ipnet;
        break;
    case DLT_SLIP:
        link_layout = layer_kind::slip;
        break;
    case DLT_DSA_TAG_BRCM:          // the tag after the source address
    case DLT_DSA_TAG_BRCM_PREPEND:  // the tag before the destination address: the type is as far in
    case DLT_DSA_TAG_DSA:
        link_layout = layer_kind::switch_tag;
        break;
    case DLT_DSA_TAG_EDSA:
        link_layout = layer_kind::edsa_tag;
        break;
    default:  // Ethernet, and every link type not named above
        link_layout = layer_kind::ethernet;
        break;
    }
}

namespace {

// A link header of fixed length that names its payload by an Ethernet type.
inline layer fixed_link_layer(packet_bytes packet, uint32_t offset, uint32_t type_at, uint32_t length) {
    if (!captured(packet, offset, length)) {
        return not_captured(offset);
    }
    return ethertype_at(read_be16(packet, offset + type_at), offset + length);
}

// BSD address families: AF_INET is 2 everywhere, AF_INET6 is 24, 28 or 30
// depending on the system that captured.
layer address_family_layer(uint32_t family, uint32_t offset) {
    switch (family) {
    case 2:
        return layer_at(layer_kind::ipv4, offset);
    case 24:
    case 28:
    case 30:
        return layer_at(layer_kind::ipv6, offset);
    default:
        return stop(unplaced_cause::not_ip);
    }
}

constexpr uint32_t LOOPBACK_HEADER_LEN = 4;

// 802.11 frame control, first byte: the frame type in bits 2-3, the subtype above.
constexpr uint8_t WLAN_TYPE_MASK = 0x0C;
constexpr uint8_t WLAN_TYPE_DATA = 0x08;
constexpr uint8_t WLAN_SUBTYPE_NO_DATA = 0x40;
constexpr uint8_t WLAN_SUBTYPE_QOS = 0x80;
// Second byte: the flags.
constexpr uint8_t WLAN_TO_AND_FROM_DS = 0x03;
constexpr uint8_t WLAN_PROTECTED = 0x40;
constexpr uint8_t WLAN_ORDER = 0x80;
constexpr uint8_t WLAN_QOS_AMSDU = 0x80;  // in the QoS control's first byte
constexpr uint32_t WLAN_HEADER_LEN = 24;
constexpr uint32_t WLAN_FOURTH_ADDRESS_LEN = 6;
constexpr uint32_t WLAN_QOS_CONTROL_LEN = 2;
constexpr uint32_t WLAN_HT_CONTROL_LEN = 4;
constexpr uint32_t SNAP_HEADER_LEN = 8;  // AA AA 03, an organisation code, the Ethernet type

constexpr uint32_t RADIOTAP_HEADER_MIN = 8;

constexpr uint32_t NFLOG_HEADER_LEN = 4;
constexpr uint32_t NFLOG_RECORD_HEADER_LEN = 4;
constexpr uint16_t NFLOG_PAYLOAD = 9;

constexpr uint8_t PFLOG_HEADER_MIN = 4;

// Frame Relay: a Q.922 address of 2 to 4 bytes, its last with the EA bit set;
// then a UI control byte and an NLPID, or in Cisco's framing an Ethernet type.
constexpr uint32_t Q922_ADDRESS_MIN = 2;
constexpr uint32_t Q922_ADDRESS_MAX = 4;
constexpr uint8_t Q922_ADDRESS_LAST = 0x01;
constexpr uint8_t FRAME_RELAY_UI = 0x03;
constexpr uint8_t NLPID_PADDING = 0x00;
constexpr uint8_t NLPID_SNAP = 0x80;
constexpr uint8_t NLPID_IPV4 = 0xCC;
constexpr uint8_t NLPID_IPV6 = 0x8E;
constexpr uint32_t NLPID_SNAP_LEN = 5;  // an organisation code, then the Ethernet type

// Solaris ipnet: version, family, then lengths and zone and interface numbers.
constexpr uint32_t IPNET_HEADER_LEN = 24;
constexpr uint8_t IPNET_INET = 2;
constexpr uint8_t IPNET_INET6 = 26;

constexpr uint32_t SLIP_HEADER_LEN = 16;  // the direction, then a compressed header's bytes

constexpr uint32_t PKTAP_HEADER_MIN = 12;  // as far as the inner link type
// The inner link types PKTAP carries, as Darwin numbers them.
constexpr uint32_t PKTAP_INNER_NULL = 0;
constexpr uint32_t PKTAP_INNER_ETHERNET = 1;
constexpr uint32_t PKTAP_INNER_PPP = 9;
constexpr uint32_t PKTAP_INNER_RAW = 12;
constexpr uint32_t PKTAP_INNER_LOOP = 108;

layer_kind pktap_inner_layout(uint32_t inner_type) {
    switch (inner_type) {
    case PKTAP_INNER_ETHERNET:
        return layer_kind::ethernet;
    case PKTAP_INNER_NULL:
        return layer_kind::bsd_loopback;
    case PKTAP_INNER_RAW:
        return layer_kind::ip_version;
    case PKTAP_INNER_PPP:
        return layer_kind::ppp;
    case PKTAP_INNER_LOOP:
        return layer_kind::openbsd_loopback;
    default:  // PKTAP inside PKTAP among them
        return layer_kind::unplaced;
    }
}

}  // namespace

layer ethernet_layer(packet_bytes packet, uint32_t offset) {
    return fixed_link_layer(packet, offset, 12, 14);
}

layer linux_sll_layer(packet_bytes packet, uint32_t offset) {
    return fixed_link_layer(packet, offset, 14, 16);
}

layer linux_sll2_layer(packet_bytes packet, uint32_t offset) {
    return fixed_link_layer(packet, offset, 0, 20);
}

layer cisco_hdlc_layer(packet_bytes packet, uint32_t offset) {
    return fixed_link_layer(packet, offset, 2, 4);
}

// Two 20-byte hardware addresses, the type, and 2 reserved bytes.
layer ipoib_layer(packet_bytes packet, uint32_t offset) {
    return fixed_link_layer(packet, offset, 40, 44);
}

layer bsd_loopback_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, LOOPBACK_HEADER_LEN)) {
        return not_captured(offset);
    }
    const uint32_t big = read_be32(packet, offset);
    // A family is small, so a little-endian one leaves the upper 16 bits clear.
    const uint32_t little = read_le32(packet, offset);
    return address_family_layer((little >> 16) == 0 ? little : big, offset + LOOPBACK_HEADER_LEN);
}

layer openbsd_loopback_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, LOOPBACK_HEADER_LEN)) {
        return not_captured(offset);
    }
    return address_family_layer(read_be32(packet, offset), offset + LOOPBACK_HEADER_LEN);
}

layer ppp_layer(packet_bytes packet, uint32_t offset) {
    uint32_t at = offset;
    if (captured(packet, at, 2) && packet[at] == 0xFF && packet[at + 1] == 0x03) {
        at += 2;  // HDLC-like address and control bytes
    }
    if (!captured(packet, at, 2)) {
        return not_captured(at);
    }
    return ppp_protocol_layer(read_be16(packet, at), at + 2);
}

// Only data frames that carry data in the clear, one MSDU each, through LLC/SNAP.
layer ieee802_11_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, 2)) {
        return not_captured(offset);
    }
    const uint8_t control = packet[offset];
    const uint8_t flags = packet[offset + 1];
    if ((control & WLAN_TYPE_MASK) != WLAN_TYPE_DATA || (control & WLAN_SUBTYPE_NO_DATA) != 0) {
        return stop(unplaced_cause::not_ip);
    }
    if ((flags & WLAN_PROTECTED) != 0) {
        return stop(unplaced_cause::encrypted);
    }
    uint32_t length = WLAN_HEADER_LEN;
    if ((flags & WLAN_TO_AND_FROM_DS) == WLAN_TO_AND_FROM_DS) {
        length += WLAN_FOURTH_ADDRESS_LEN;
    }
    if ((control & WLAN_SUBTYPE_QOS) != 0) {
        if (!captured(packet, offset + length, 1)) {
            return not_captured(offset + length);
        }
        if ((packet[offset + length] & WLAN_QOS_AMSDU) != 0) {
            return stop(unplaced_cause::aggregated);
        }
        length += WLAN_QOS_CONTROL_LEN;
        if ((flags & WLAN_ORDER) != 0) {
            length += WLAN_HT_CONTROL_LEN;
        }
    }
    const uint32_t snap = offset + length;
    if (!captured(packet, snap, SNAP_HEADER_LEN)) {
        return not_captured(snap);
    }
    if (packet[snap] != 0xAA || packet[snap + 1] != 0xAA || packet[snap + 2] != 0x03) {
        return stop(unplaced_cause::not_ip);
    }
    return ethertype_at(read_be16(packet, snap + 6), snap + SNAP_HEADER_LEN);
}

layer radiotap_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, 4)) {
        return not_captured(offset);
    }
    const uint32_t length = read_le16(packet, offset + 2);
    if (length < RADIOTAP_HEADER_MIN) {
        return stop(unplaced_cause::link_header_bad);
    }
    if (!captured(packet, offset, length)) {
        return not_captured(offset);
    }
    return layer_at(layer_kind::ieee802_11, offset + length);
}

// Records of a 16-bit length and type, each starting on a 4-byte boundary;
// the payload record holds the packet. libpcap hands the records' headers over
// in this host's byte order, swapping those of a capture from the other order.
// The payload's own length plays no part: a snapshot length usually cuts it,
// and the packet's bytes are read as far as they are captured.
layer nflog_layer(packet_bytes packet, uint32_t offset) {
    uint32_t at = offset + NFLOG_HEADER_LEN;
    for (;;) {
        if (!captured(packet, at, NFLOG_RECORD_HEADER_LEN)) {
            return not_captured(at);
        }
        const uint16_t length = read_host16(packet, at);
        const uint16_t type = read_host16(packet, at + 2);
        if (length < NFLOG_RECORD_HEADER_LEN) {
            return stop(unplaced_cause::link_header_bad);
        }
        if (type == NFLOG_PAYLOAD) {
            return layer_at(layer_kind::ip_version, at + NFLOG_RECORD_HEADER_LEN);
        }
        at += (length + 3u) & ~3u;
    }
}

// The header's length and the inner link type, little-endian, at 0 and 8.
layer pktap_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, PKTAP_HEADER_MIN)) {
        return not_captured(offset);
    }
    const uint32_t length = read_le32(packet, offset);
    if (length < PKTAP_HEADER_MIN) {
        return stop(unplaced_cause::link_header_bad);
    }
    if (!captured(packet, offset, length)) {
        return not_captured(offset);
    }
    const layer_kind inner = pktap_inner_layout(read_le32(packet, offset + 8));
    if (inner == layer_kind::unplaced) {
        return stop(unplaced_cause::not_ip);
    }
    return layer_at(inner, offset + length);
}

// The header's length, then its address family; the capture pads the header
// to a multiple of 4 bytes.
layer pflog_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, 2)) {
        return not_captured(offset);
    }
    if (packet[offset] < PFLOG_HEADER_MIN) {
        return stop(unplaced_cause::link_header_bad);
    }
    const uint32_t length = (packet[offset] + 3u) & ~3u;
    if (!captured(packet, offset, length)) {
        return not_captured(offset);
    }
    return address_family_layer(packet[offset + 1], offset + length);
}

// The address's length is found by its EA bits; a UI frame holds an NLPID,
// after an optional padding byte.
layer frame_relay_layer(packet_bytes packet, uint32_t offset) {
    uint32_t at = offset;
    for (;;) {
        if (!captured(packet, at, 1)) {
            return not_captured(at);
        }
        const bool last = (packet[at] & Q922_ADDRESS_LAST) != 0;
        ++at;
        if (last) {
            break;
        }
        if (at - offset == Q922_ADDRESS_MAX) {
            return stop(unplaced_cause::link_header_bad);
        }
    }
    if (at - offset < Q922_ADDRESS_MIN) {
        return stop(unplaced_cause::link_header_bad);
    }
    if (!captured(packet, at, 2)) {
        return not_captured(at);
    }
    // No Ethernet type starts with the UI byte: Cisco's framing has the type at once.
    if (packet[at] != FRAME_RELAY_UI) {
        return ethertype_at(read_be16(packet, at), at + 2);
    }
    ++at;
    if (packet[at] == NLPID_PADDING) {
        ++at;
        if (!captured(packet, at, 1)) {
            return not_captured(at);
        }
    }
    switch (packet[at]) {
    case NLPID_IPV4:
        return layer_at(layer_kind::ipv4, at + 1);
    case NLPID_IPV6:
        return layer_at(layer_kind::ipv6, at + 1);
    case NLPID_SNAP:
        if (!captured(packet, at + 1, NLPID_SNAP_LEN)) {
            return not_captured(at + 1);
        }
        return ethertype_at(read_be16(packet, at + NLPID_SNAP_LEN - 1), at + 1 + NLPID_SNAP_LEN);
    default:
        return stop(unplaced_cause::not_ip);
    }
}

layer ipnet_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, IPNET_HEADER_LEN)) {
        return not_captured(offset);
    }
    switch (packet[offset + 1]) {
    case IPNET_INET:
        return layer_at(layer_kind::ipv4, offset + IPNET_HEADER_LEN);
    case IPNET_INET6:
        return layer_at(layer_kind::ipv6, offset + IPNET_HEADER_LEN);
    default:
        return stop(unplaced_cause::not_ip);
    }
}

layer slip_layer(packet_bytes packet, uint32_t offset) {
    if (!captured(packet, offset, SLIP_HEADER_LEN)) {
        return not_captured(offset);
    }
    return layer_at(layer_kind::ip_version, offset + SLIP_HEADER_LEN);
}

// Broadcom's tag and Marvell's DSA tag sit between the source address and the
// type; Broadcom's prepended tag comes before the addresses, which leaves the
// type as far in.
layer switch_tag_layer(packet_bytes packet, uint32_t offset) {
    return fixed_link_layer(packet, offset, 16, 18);
}

// Marvell's EDSA: an Ethernet type of its own and 2 reserved bytes, then a DSA tag.
layer edsa_tag_layer(packet_bytes packet, uint32_t offset) {
    return fixed_link_layer(packet, offset, 20, 22);
}
