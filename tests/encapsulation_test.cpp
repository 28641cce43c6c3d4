// The walk through label stacks, PPPoE, Arista timestamps, MACsec and NSH,
// and the link layouts of IP over InfiniBand, 802.11, radiotap, NFLOG, PKTAP,
// pflog, Frame Relay, Solaris ipnet, SLIP and Linux DSA switch tags, on crafted bytes.
#include "dissect/ip.h"
#include "support/header_walk.h"
#include "support/settings.h"
#include "support/traces.h"

#include <gtest/gtest.h>

#include <random>

namespace {

// Truncates a built frame to `caplen` bytes, standing for a capture whose snapshot stopped early.
// A `caplen` above the size pads with zero bytes instead, since `resize` fills.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t caplen) {
    bytes.resize(caplen);
    return bytes;
}

// Low byte first, as the pseudo-header fields read by NFLOG, radiotap and PKTAP are laid out; for
// example 0x1234 gives {0x34, 0x12}.
std::vector<uint8_t> le16(uint16_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
}

// Four bytes, least significant first: 108 gives {108, 0, 0, 0}, and 0xFFFFFFF0 gives {0xF0, 0xFF,
// 0xFF, 0xFF}.
std::vector<uint8_t> le32(uint32_t v) {
    return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
            static_cast<uint8_t>(v >> 24)};
}

// An IPv4 header with protocol 6 followed by a TCP header. Every expected offset below counts up
// to the first byte of the IP header, not of TCP; the cases elsewhere treat the IPv4 header as 20
// bytes.
const std::vector<uint8_t> V4 = concat({ipv4_header("10.0.0.1", "10.0.0.2", 6), tcp_header(1, 2)});
// The IPv6 counterpart of V4; the cases elsewhere treat its fixed header as 40 bytes.
const std::vector<uint8_t> V6 = concat({ipv6_header("2001:db8::1", "2001:db8::2", 6), tcp_header(1, 2)});

// Six bytes, so with Ethernet's 14 and the 2-byte PPP protocol that callers append, IP starts at
// 14 + 6 + 2 = 22.
const std::vector<uint8_t> PPPOE = {0x11, 0x00, 0x00, 0x01, 0x00, 0x40};  // version and type, code, session, length

// A 4-byte 802.1Q tag body, a TCI of 5 and then `next` as the inner Ethernet type; behind an outer
// 0x8100 it moves IP from 14 to 18.
std::vector<uint8_t> vlan(uint16_t next) {
    return concat({{0x00, 0x05}, be16(next)});
}

// An 802.11 frame: frame control, 22 bytes to the end of the basic header,
// then `extra` header bytes (fourth address, QoS and HT control), LLC/SNAP and the type.
std::vector<uint8_t> wlan(uint8_t control, uint8_t flags, std::vector<uint8_t> extra, uint16_t type,
                          const std::vector<uint8_t> &payload) {
    // Frame control and flags are the first two bytes. Resizing to 24 fills duration and the three
    // addresses with 0x5a, so no address byte is zero or has a bit the walk might mistake for a
    // flag. With no `extra` bytes, IP starts at 24 + 6 + 2 = 32.
    std::vector<uint8_t> f = {control, flags};
    f.resize(24, 0x5a);
    return concat({f, extra, {0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00}, be16(type), payload});
}

// Version and pad bytes are zero, then the little-endian length. The header is padded to `length`
// but never below 4 bytes, so lengths 0 and 7 still carry their length field; radiotap(8, ...)
// puts an 802.11 frame at 8, so IP lands at 40.
std::vector<uint8_t> radiotap(uint16_t length, const std::vector<uint8_t> &frame) {
    std::vector<uint8_t> h = concat({{0x00, 0x00}, le16(length)});
    h.resize(std::max<size_t>(length, 4), 0x00);
    return concat({h, frame});
}

// A TLV whose value is padded to the next multiple of 4 after the 4-byte TLV header, with 0x77
// filler: length 5 gives (1 + 3) & ~3 = 4 value bytes (an 8-byte record), length 9 gives 8 (12
// bytes), and lengths 0 to 4 give none. A longer `value` is cut to that size.
std::vector<uint8_t> nflog_record(uint16_t length, uint16_t type, std::vector<uint8_t> value = {}) {
    value.resize((std::max<size_t>(length, 4) - 4 + 3) & ~size_t{3}, 0x77);
    return concat({le16(length), le16(type), value});
}

// The 4-byte header ahead of the first record, so the first TLV is at 4 and a payload TLV right
// after it puts the packet at 8.
const std::vector<uint8_t> NFLOG_HEADER = {2, 0, 0, 0};

// The first word is the header length, the third the link type of the inner frame. The header is
// zero-padded to `length`, at least 12 bytes, so pktap(108, 1, ethernet(...)) puts IP at 108 + 14
// = 122.
std::vector<uint8_t> pktap(uint32_t length, uint32_t inner, const std::vector<uint8_t> &frame) {
    std::vector<uint8_t> h = concat({le32(length), le32(1), le32(inner)});
    h.resize(std::max<size_t>(length, 12), 0x00);
    return concat({h, frame});
}

// The first byte is the header length and the second the address family. The header is padded to
// the length rounded up to 4, and to 2 bytes at least: 61 gives 64, 255 gives 256, 4 and 3 both
// give 4, and 0 gives 2.
std::vector<uint8_t> pflog(uint8_t length, uint8_t family, const std::vector<uint8_t> &ip) {
    std::vector<uint8_t> h = {length, family};
    h.resize(std::max<size_t>((length + 3u) & ~3u, 2), 0x00);
    return concat({h, ip});
}

// The Ethernet types of IPv4 and IPv6, also the values every case expects as the type of the
// header found.
constexpr uint16_t IPV4 = 0x0800;
constexpr uint16_t IPV6 = 0x86DD;

// The layouts other than those of dissect_test.cpp, by libpcap's DLT_ value.
constexpr int NEW_LAYOUTS[] = {DLT_EN10MB,
                               DLT_PPP,
                               DLT_IPOIB,
                               DLT_IEEE802_11,
                               DLT_IEEE802_11_RADIO,
                               DLT_NFLOG,
                               DLT_PKTAP,
                               DLT_PFLOG,
                               DLT_FRELAY,
                               DLT_IPNET,
                               DLT_SLIP,
                               DLT_DSA_TAG_BRCM,
                               DLT_DSA_TAG_BRCM_PREPEND,
                               DLT_DSA_TAG_DSA,
                               DLT_DSA_TAG_EDSA};

// Arista's header after its type: subtype, version, a timestamp of the
// format's length, the type of what follows.
std::vector<uint8_t> arista(uint16_t subtype, uint16_t version, size_t timestamp, uint16_t next) {
    // With an Ethernet header this gives 14 + 2 + 2 + 8 + 2 = 28 for an 8-byte timestamp and 26
    // for a 6-byte one. The timestamp filler 0x5c is not a value any case reads.
    return concat({be16(subtype), be16(version), std::vector<uint8_t>(timestamp, 0x5c), be16(next)});
}

// MACsec's SecTAG after its type, an SCI when the TCI asks for one, then the type of what follows.
std::vector<uint8_t> sectag(uint8_t tci, uint16_t next) {
    // TCI with association number, a zero short length, then a 4-byte packet number. Bit 0x20 of
    // the TCI adds the 8-byte SCI, so IP lands at 14 + 6 + 8 + 2 = 30, or 22 without it.
    std::vector<uint8_t> t = {tci, 0x00, 0x00, 0x00, 0x01, 0x02};
    if ((tci & 0x20) != 0) {
        t.insert(t.end(), {0x2e, 0xb7, 0x3f, 0x39, 0x95, 0xc3, 0x00, 0x01});
    }
    return concat({t, be16(next)});
}

// An NSH header of `words` 4-byte words (its length field), MD type 2, naming `next`.
std::vector<uint8_t> nsh(uint8_t words, uint8_t next) {
    // Byte 1 holds the length in words and byte 3 the next protocol; the next four bytes complete
    // the 8-byte fixed part. The header is padded with 0x0c to 4 * words bytes, never below 8, so
    // nsh(6, 1) takes 24 bytes and nsh(0, 1) and nsh(1, 1) still take 8 while claiming less.
    std::vector<uint8_t> h = {0x00, words, 0x02, next, 0x00, 0x00, 0x2a, 0xff};
    h.resize(std::max<size_t>(4u * words, 8), 0x0c);
    return h;
}

// Ethernet with a switch tag of `tag` bytes after the source address.
std::vector<uint8_t> tagged_frame(std::vector<uint8_t> tag, uint16_t type, const std::vector<uint8_t> &payload) {
    // Offset 12 is past the two 6-byte addresses, so the tag sits just before the Ethernet type
    // and pushes the type and payload back by its size.
    auto f = ethernet(type, payload);
    f.insert(f.begin() + 12, tag.begin(), tag.end());
    return f;
}

// Four bytes, so a Broadcom-tagged frame puts IP at 14 + 4 = 18.
const std::vector<uint8_t> BRCM_TAG = {0x20, 0x00, 0x00, 0x01};
// Four bytes, giving the same offset of 18 as the Broadcom tag.
const std::vector<uint8_t> DSA_TAG = {0xc0, 0x0a, 0x00, 0x00};
// Eight bytes, so an EDSA-tagged frame puts IP at 14 + 8 = 22.
const std::vector<uint8_t> EDSA_TAG = {0xda, 0xda, 0x00, 0x00, 0xc0, 0x0a, 0x00, 0x00};

// A 24-byte header with the address family in byte 1; the cases place IP at 24 for families 2 and
// 26 and reject 10.
std::vector<uint8_t> ipnet(uint8_t family, const std::vector<uint8_t> &ip) {
    std::vector<uint8_t> h = {1, family, 0, 0, 0, 0, 0, 0x54};
    h.resize(24, 0);
    return concat({h, ip});
}

// A fixed 16-byte header before the IP packet. Because the filler equals an IPv4 first byte, the
// expected offset of 16 holds only if the walk skips exactly 16 bytes rather than stopping at the
// first byte that looks like IP.
std::vector<uint8_t> slip(const std::vector<uint8_t> &ip) {
    return concat({{0x00}, std::vector<uint8_t>(15, 0x45), ip});
}

// Each case gives a name, link type, bytes, expected cause, expected type and expected offset, the
// last two 0 when nothing is placed. With one 4-byte label IP lands at 18, with two at 22. Cut at
// 17 the first entry is incomplete (LINK_CUT). Cut at 18 the stack is whole but no IP byte follows
// (IP_CUT), while one byte after the stack suffices to place the header. Zero bytes or an Ethernet
// frame after the stack give NOT_IP. The PPP cases put the stack after a 4-byte or, without
// address and control, 2-byte protocol field: 4 + 4 = 8 and 2 + 8 = 10.
INSTANTIATE_TEST_SUITE_P(
    mpls_and_pppoe, header_walk,
    testing::Values(
        walk_case{"mpls_ipv4", DLT_EN10MB, ethernet(0x8847, concat({mpls_labels({16}), V4})), PLACED, IPV4, 18},
        walk_case{"mpls_two_labels_ipv6", DLT_EN10MB, ethernet(0x8847, concat({mpls_labels({16, 17}), V6})), PLACED,
                  IPV6, 22},
        walk_case{"mpls_multicast", DLT_EN10MB, ethernet(0x8848, concat({mpls_labels({16}), V4})), PLACED, IPV4, 18},
        walk_case{"vlan_then_mpls", DLT_EN10MB, ethernet(0x8100, concat({vlan(0x8847), mpls_labels({3, 4}), V6})),
                  PLACED, IPV6, 26},
        walk_case{"mpls_control_word", DLT_EN10MB, ethernet(0x8847, concat({mpls_labels({16}), {0, 0, 0, 0}, V4})),
                  NOT_IP, 0, 0},
        walk_case{"mpls_ethernet_inside", DLT_EN10MB, ethernet(0x8847, concat({mpls_labels({16}), ethernet(IPV4, V4)})),
                  NOT_IP, 0, 0},
        walk_case{"mpls_first_entry_cut", DLT_EN10MB, cut(ethernet(0x8847, concat({mpls_labels({16}), V4})), 17),
                  LINK_CUT, 0, 0},
        walk_case{"mpls_second_entry_cut", DLT_EN10MB, cut(ethernet(0x8847, concat({mpls_labels({16, 17}), V4})), 21),
                  LINK_CUT, 0, 0},
        walk_case{"mpls_nothing_after_stack", DLT_EN10MB, cut(ethernet(0x8847, concat({mpls_labels({16}), V4})), 18),
                  IP_CUT, 0, 0},
        walk_case{"mpls_one_byte_after_stack", DLT_EN10MB, cut(ethernet(0x8847, concat({mpls_labels({16}), V4})), 19),
                  PLACED, IPV4, 18},
        walk_case{"pppoe_ipv4", DLT_EN10MB, ethernet(0x8864, concat({PPPOE, be16(0x0021), V4})), PLACED, IPV4, 22},
        walk_case{"pppoe_ipv6", DLT_EN10MB, ethernet(0x8864, concat({PPPOE, be16(0x0057), V6})), PLACED, IPV6, 22},
        walk_case{"pppoe_mpls", DLT_EN10MB, ethernet(0x8864, concat({PPPOE, be16(0x0281), mpls_labels({16}), V4})),
                  PLACED, IPV4, 26},
        walk_case{"pppoe_mpls_multicast", DLT_EN10MB,
                  ethernet(0x8864, concat({PPPOE, be16(0x0283), mpls_labels({16, 17}), V6})), PLACED, IPV6, 30},
        walk_case{"vlan_then_pppoe", DLT_EN10MB, ethernet(0x8100, concat({vlan(0x8864), PPPOE, be16(0x0021), V4})),
                  PLACED, IPV4, 26},
        walk_case{"pppoe_lcp", DLT_EN10MB, ethernet(0x8864, concat({PPPOE, be16(0xC021), V4})), NOT_IP, 0, 0},
        walk_case{"pppoe_discovery", DLT_EN10MB, ethernet(0x8863, concat({PPPOE, be16(0x0021), V4})), NOT_IP, 0, 0},
        walk_case{"pppoe_protocol_cut", DLT_EN10MB, cut(ethernet(0x8864, concat({PPPOE, be16(0x0021), V4})), 21),
                  LINK_CUT, 0, 0},
        walk_case{"pppoe_header_whole", DLT_EN10MB, cut(ethernet(0x8864, concat({PPPOE, be16(0x0021), V4})), 22),
                  PLACED, IPV4, 22},
        walk_case{"cooked_v2_pppoe", DLT_LINUX_SLL2, link_frame(DLT_LINUX_SLL2, V4, carried::pppoe), PLACED, IPV4, 28},
        walk_case{"hdlc_mpls", DLT_C_HDLC, link_frame(DLT_C_HDLC, V6, carried::mpls), PLACED, IPV6, 12},
        walk_case{"ppp_mpls", DLT_PPP, concat({{0xFF, 0x03, 0x02, 0x81}, mpls_labels({16}), V4}), PLACED, IPV4, 8},
        walk_case{"ppp_mpls_multicast_no_hdlc", DLT_PPP, concat({{0x02, 0x83}, mpls_labels({16, 17}), V6}), PLACED,
                  IPV6, 10},
        walk_case{"ppp_serial_mpls", DLT_PPP_SERIAL, concat({{0xFF, 0x03, 0x02, 0x81}, mpls_labels({16}), V6}), PLACED,
                  IPV6, 8},
        walk_case{"ppp_mpls_entry_cut", DLT_PPP, cut(concat({{0xFF, 0x03, 0x02, 0x81}, mpls_labels({16}), V4}), 7),
                  LINK_CUT, 0, 0}));

// IP over InfiniBand uses a 44-byte header, as `ipoib_arp` spells out: 40 bytes, the Ethernet
// type, then 2 more. So 43 captured bytes are LINK_CUT and 44 are placed. For 802.11, the fourth
// address adds 6, QoS control adds 2, and HT control adds 4 only with QoS: 24 + 6 + 2 + 4 + 8 =
// 44, while the order flag alone leaves 32. Bit 0x80 of the QoS control gives AGGREGATED and the
// protected flag 0x40 gives ENCRYPTED. With a fourth address starting with 0x80 and zero QoS bytes
// the frame is placed at 40, showing the A-MSDU bit is taken from the QoS field. Radiotap adds its
// own length: 36 + 24 + 2 + 8 = 70.
INSTANTIATE_TEST_SUITE_P(
    ipoib_and_wlan, header_walk,
    testing::Values(
        walk_case{"ipoib_ipv4", DLT_IPOIB, link_frame(DLT_IPOIB, V4), PLACED, IPV4, 44},
        walk_case{"ipoib_ipv6", DLT_IPOIB, link_frame(DLT_IPOIB, V6), PLACED, IPV6, 44},
        walk_case{"ipoib_43_bytes", DLT_IPOIB, cut(link_frame(DLT_IPOIB, V4), 43), LINK_CUT, 0, 0},
        walk_case{"ipoib_44_bytes", DLT_IPOIB, cut(link_frame(DLT_IPOIB, V4), 44), PLACED, IPV4, 44},
        walk_case{"ipoib_vlan", DLT_IPOIB, link_frame(DLT_IPOIB, V4, carried::vlan), PLACED, IPV4, 48},
        walk_case{"ipoib_mpls", DLT_IPOIB, link_frame(DLT_IPOIB, V6, carried::mpls), PLACED, IPV6, 52},
        walk_case{"ipoib_arp", DLT_IPOIB, concat({std::vector<uint8_t>(40, 0), be16(0x0806), {0, 0}, V4}), NOT_IP, 0,
                  0},
        walk_case{"wlan_to_ds", DLT_IEEE802_11, wlan(0x08, 0x01, {}, IPV4, V4), PLACED, IPV4, 32},
        walk_case{"wlan_from_ds", DLT_IEEE802_11, wlan(0x08, 0x02, {}, IPV6, V6), PLACED, IPV6, 32},
        walk_case{"wlan_four_addresses", DLT_IEEE802_11, wlan(0x08, 0x03, std::vector<uint8_t>(6), IPV4, V4), PLACED,
                  IPV4, 38},
        walk_case{"wlan_order_without_qos", DLT_IEEE802_11, wlan(0x08, 0x81, {}, IPV4, V4), PLACED, IPV4, 32},
        walk_case{"wlan_qos", DLT_IEEE802_11, wlan(0x88, 0x01, {0x05, 0x00}, IPV4, V4), PLACED, IPV4, 34},
        walk_case{"wlan_qos_order", DLT_IEEE802_11, wlan(0x88, 0x81, {0x05, 0x00, 1, 2, 3, 4}, IPV6, V6), PLACED, IPV6,
                  38},
        walk_case{"wlan_qos_four_addresses_order", DLT_IEEE802_11,
                  wlan(0x88, 0x83, concat({std::vector<uint8_t>(6), {0x00, 0x00, 1, 2, 3, 4}}), IPV4, V4), PLACED, IPV4,
                  44},
        walk_case{"wlan_amsdu", DLT_IEEE802_11, wlan(0x88, 0x01, {0x80, 0x00}, IPV4, V4), AGGREGATED, 0, 0},
        // With four addresses the QoS control, and its A-MSDU bit, follow the fourth.
        walk_case{"wlan_four_addresses_amsdu", DLT_IEEE802_11,
                  wlan(0x88, 0x03, concat({std::vector<uint8_t>(6), {0x80, 0x00}}), IPV4, V4), AGGREGATED, 0, 0},
        walk_case{"wlan_four_addresses_qos_fourth_address_0x80", DLT_IEEE802_11,
                  wlan(0x88, 0x03, concat({{0x80, 0, 0, 0, 0, 0}, {0x00, 0x00}}), IPV4, V4), PLACED, IPV4, 40},
        walk_case{"wlan_null", DLT_IEEE802_11, wlan(0x48, 0x01, {}, IPV4, V4), NOT_IP, 0, 0},
        walk_case{"wlan_qos_null", DLT_IEEE802_11, wlan(0xC8, 0x01, {0x00, 0x00}, IPV4, V4), NOT_IP, 0, 0},
        walk_case{"wlan_protected", DLT_IEEE802_11, wlan(0x08, 0x41, {}, IPV4, V4), ENCRYPTED, 0, 0},
        walk_case{"wlan_beacon", DLT_IEEE802_11, wlan(0x80, 0x00, {}, IPV4, V4), NOT_IP, 0, 0},
        walk_case{"wlan_ack", DLT_IEEE802_11, wlan(0xD4, 0x00, {}, IPV4, V4), NOT_IP, 0, 0},
        walk_case{"wlan_llc_not_snap", DLT_IEEE802_11,
                  concat({{0x08, 0x01}, std::vector<uint8_t>(22), {0x42, 0x42, 0x03, 0, 0, 0}, be16(IPV4), V4}), NOT_IP,
                  0, 0},
        walk_case{"wlan_snap_vlan", DLT_IEEE802_11, wlan(0x08, 0x01, {}, 0x8100, concat({vlan(IPV6), V6})), PLACED,
                  IPV6, 36},
        walk_case{"wlan_snap_pppoe", DLT_IEEE802_11, wlan(0x08, 0x01, {}, 0x8864, concat({PPPOE, be16(0x0021), V4})),
                  PLACED, IPV4, 40},
        walk_case{"wlan_snap_arp", DLT_IEEE802_11, wlan(0x08, 0x01, {}, 0x0806, V4), NOT_IP, 0, 0},
        walk_case{"wlan_1_byte", DLT_IEEE802_11, {0x08}, LINK_CUT, 0, 0},
        walk_case{"wlan_qos_control_cut", DLT_IEEE802_11, cut(wlan(0x88, 0x01, {0x00, 0x00}, IPV4, V4), 24), LINK_CUT,
                  0, 0},
        walk_case{"wlan_snap_cut", DLT_IEEE802_11, cut(wlan(0x08, 0x01, {}, IPV4, V4), 31), LINK_CUT, 0, 0},
        walk_case{"wlan_snap_whole", DLT_IEEE802_11, cut(wlan(0x08, 0x01, {}, IPV4, V4), 32), PLACED, IPV4, 32},
        walk_case{"radiotap_8", DLT_IEEE802_11_RADIO, radiotap(8, wlan(0x08, 0x01, {}, IPV4, V4)), PLACED, IPV4, 40},
        walk_case{"radiotap_36_qos", DLT_IEEE802_11_RADIO, radiotap(36, wlan(0x88, 0x01, {0, 0}, IPV6, V6)), PLACED,
                  IPV6, 70},
        walk_case{"radiotap_length_7", DLT_IEEE802_11_RADIO, radiotap(7, wlan(0x08, 0x01, {}, IPV4, V4)), LINK_BAD, 0,
                  0},
        walk_case{"radiotap_length_0", DLT_IEEE802_11_RADIO, radiotap(0, wlan(0x08, 0x01, {}, IPV4, V4)), LINK_BAD, 0,
                  0},
        walk_case{"radiotap_length_past_caplen", DLT_IEEE802_11_RADIO,
                  cut(radiotap(200, wlan(0x08, 0x01, {}, IPV4, V4)), 150), LINK_CUT, 0, 0},
        walk_case{"radiotap_header_only", DLT_IEEE802_11_RADIO, radiotap(12, {}), LINK_CUT, 0, 0},
        walk_case{"radiotap_3_bytes", DLT_IEEE802_11_RADIO, {0, 0, 8}, LINK_CUT, 0, 0},
        walk_case{"radiotap_beacon", DLT_IEEE802_11_RADIO, radiotap(8, wlan(0x80, 0x00, {}, IPV4, V4)), NOT_IP, 0, 0}));

// The NFLOG cases build the header (4 bytes) plus TLVs and expect the packet in the record of type
// 9, at 4 + 4 = 8 when that record comes first; records of 8 and 12 bytes before it move it to 28.
// A record length of 0 or 3 is below its own 4-byte header and gives LINK_BAD. Running out of
// records, or cutting at 15 inside the next TLV header (4 + 8 + 3), gives LINK_CUT. A payload
// record of length 4 holds no bytes and gives IP_CUT. PKTAP places IP at header length plus the
// inner link header: 108 + 14 = 122, 108 + 4 = 112, or 108 for raw IP. A header length of 11 is
// LINK_BAD, a length past the capture or 0xFFFFFFF0 is LINK_CUT. Pflog places IP at the rounded
// header size: 64, 256 or 4.
INSTANTIATE_TEST_SUITE_P(
    pseudo_headers, header_walk,
    testing::Values(
        walk_case{"nflog_ipv4", DLT_NFLOG, link_frame(DLT_NFLOG, V4), PLACED, IPV4, 24},
        walk_case{"nflog_ipv6", DLT_NFLOG, link_frame(DLT_NFLOG, V6), PLACED, IPV6, 24},
        walk_case{"nflog_payload_first", DLT_NFLOG, concat({NFLOG_HEADER, le16(44), le16(9), V4}), PLACED, IPV4, 8},
        // The length says more than the snapshot kept: the packet is read as far as it is captured.
        walk_case{"nflog_payload_cut_by_snaplen", DLT_NFLOG, concat({NFLOG_HEADER, le16(1504), le16(9), V4}), PLACED,
                  IPV4, 8},
        walk_case{"nflog_odd_lengths", DLT_NFLOG,
                  concat({NFLOG_HEADER, nflog_record(5, 10), nflog_record(9, 11), le16(44), le16(9), V6}), PLACED, IPV6,
                  28},
        walk_case{"nflog_length_0", DLT_NFLOG, concat({NFLOG_HEADER, le16(0), le16(1), le16(44), le16(9), V4}),
                  LINK_BAD, 0, 0},
        walk_case{"nflog_length_3", DLT_NFLOG, concat({NFLOG_HEADER, le16(3), le16(1), le16(44), le16(9), V4}),
                  LINK_BAD, 0, 0},
        walk_case{"nflog_no_payload", DLT_NFLOG, concat({NFLOG_HEADER, nflog_record(8, 1), nflog_record(8, 2)}),
                  LINK_CUT, 0, 0},
        walk_case{"nflog_record_header_cut", DLT_NFLOG,
                  cut(concat({NFLOG_HEADER, nflog_record(8, 1), le16(44), le16(9), V4}), 15), LINK_CUT, 0, 0},
        walk_case{"nflog_empty_payload", DLT_NFLOG, concat({NFLOG_HEADER, le16(4), le16(9)}), IP_CUT, 0, 0},
        walk_case{"nflog_payload_not_ip", DLT_NFLOG, concat({NFLOG_HEADER, le16(8), le16(9), {0x00, 1, 2, 3}}), NOT_IP,
                  0, 0},
        walk_case{"nflog_3_bytes", DLT_NFLOG, {2, 0, 0}, LINK_CUT, 0, 0},
        walk_case{"pktap_ethernet", DLT_PKTAP, pktap(108, 1, ethernet(IPV4, V4)), PLACED, IPV4, 122},
        walk_case{"pktap_as_user2", DLT_USER2, pktap(108, 1, ethernet(IPV6, V6)), PLACED, IPV6, 122},
        walk_case{"pktap_null", DLT_PKTAP, pktap(108, 0, concat({{2, 0, 0, 0}, V4})), PLACED, IPV4, 112},
        walk_case{"pktap_raw", DLT_PKTAP, pktap(108, 12, V6), PLACED, IPV6, 108},
        walk_case{"pktap_ppp", DLT_PKTAP, pktap(108, 9, concat({{0xFF, 0x03, 0x00, 0x21}, V4})), PLACED, IPV4, 112},
        walk_case{"pktap_loop", DLT_PKTAP, pktap(108, 108, concat({{0, 0, 0, 24}, V6})), PLACED, IPV6, 112},
        walk_case{"pktap_ethernet_mpls", DLT_PKTAP, pktap(108, 1, ethernet(0x8847, concat({mpls_labels({1}), V4}))),
                  PLACED, IPV4, 126},
        walk_case{"pktap_in_pktap", DLT_PKTAP, pktap(108, 258, pktap(108, 1, ethernet(IPV4, V4))), NOT_IP, 0, 0},
        walk_case{"pktap_in_pktap_as_user2", DLT_USER2, pktap(108, 149, pktap(108, 1, ethernet(IPV4, V4))), NOT_IP, 0,
                  0},
        walk_case{"pktap_wlan_inside", DLT_PKTAP, pktap(108, 105, wlan(0x08, 0x01, {}, IPV4, V4)), NOT_IP, 0, 0},
        walk_case{"pktap_header_12", DLT_PKTAP, pktap(12, 1, ethernet(IPV4, V4)), PLACED, IPV4, 26},
        walk_case{"pktap_header_11", DLT_PKTAP, pktap(11, 1, ethernet(IPV4, V4)), LINK_BAD, 0, 0},
        walk_case{"pktap_11_bytes", DLT_PKTAP, cut(pktap(108, 1, ethernet(IPV4, V4)), 11), LINK_CUT, 0, 0},
        walk_case{"pktap_header_past_caplen", DLT_PKTAP, cut(pktap(108, 1, ethernet(IPV4, V4)), 107), LINK_CUT, 0, 0},
        walk_case{"pktap_header_length_huge", DLT_PKTAP,
                  concat({le32(0xFFFFFFF0), le32(1), le32(1), ethernet(IPV4, V4)}), LINK_CUT, 0, 0},
        walk_case{"pflog_ipv4", DLT_PFLOG, pflog(61, 2, V4), PLACED, IPV4, 64},
        walk_case{"pflog_ipv6_24", DLT_PFLOG, pflog(61, 24, V6), PLACED, IPV6, 64},
        walk_case{"pflog_ipv6_28", DLT_PFLOG, pflog(61, 28, V6), PLACED, IPV6, 64},
        walk_case{"pflog_ipv6_30", DLT_PFLOG, pflog(61, 30, V6), PLACED, IPV6, 64},
        walk_case{"pflog_linux_inet6", DLT_PFLOG, pflog(61, 10, V6), NOT_IP, 0, 0},
        walk_case{"pflog_family_0", DLT_PFLOG, pflog(61, 0, V4), NOT_IP, 0, 0},
        walk_case{"pflog_length_255", DLT_PFLOG, pflog(255, 2, V4), PLACED, IPV4, 256},
        walk_case{"pflog_length_4", DLT_PFLOG, pflog(4, 2, V4), PLACED, IPV4, 4},
        walk_case{"pflog_length_3", DLT_PFLOG, pflog(3, 2, V4), LINK_BAD, 0, 0},
        walk_case{"pflog_length_0", DLT_PFLOG, pflog(0, 2, V4), LINK_BAD, 0, 0},
        walk_case{"pflog_1_byte", DLT_PFLOG, {61}, LINK_CUT, 0, 0}));

// Arista cases: a version of 0x0010 means an 8-byte timestamp (IP at 28), 0x0020 a 6-byte one (IP
// at 26), and 0x0000, 0x0030 or a subtype other than 1 give NOT_IP. Arista then VLAN then one
// label ends at 14 + 14 + 4 + 4 = 36. After a label stack the Arista type is not followed. MACsec:
// TCI 0x43 keeps the SecTAG at 6 bytes (IP at 22) and 0x24 still places at 30, while 0x2C and 0x0C
// both give ENCRYPTED. NSH: 63 words put IP at 14 + 252 = 266, which a capture of 200 cuts; next
// protocol 3 leads to an inner Ethernet frame (14 + 12 + 14 + 4 = 44), 4 to another NSH that is
// not followed, and 0 to NOT_IP.
INSTANTIATE_TEST_SUITE_P(
    ethernet_types, header_walk,
    testing::Values(
        walk_case{"arista_64_bit_ipv4", DLT_EN10MB, ethernet(0xD28B, concat({arista(1, 0x0010, 8, IPV4), V4})), PLACED,
                  IPV4, 28},
        walk_case{"arista_48_bit_ipv6", DLT_EN10MB, ethernet(0xD28B, concat({arista(1, 0x0020, 6, IPV6), V6})), PLACED,
                  IPV6, 26},
        // Only the second version byte's high nibble tells the format.
        walk_case{"arista_version_0111", DLT_EN10MB, ethernet(0xD28B, concat({arista(1, 0x0111, 8, IPV4), V4})), PLACED,
                  IPV4, 28},
        walk_case{"arista_version_0121", DLT_EN10MB, ethernet(0xD28B, concat({arista(1, 0x0121, 6, IPV4), V4})), PLACED,
                  IPV4, 26},
        walk_case{"arista_then_vlan_mpls", DLT_EN10MB,
                  ethernet(0xD28B, concat({arista(1, 0x0010, 8, 0x8100), vlan(0x8847), mpls_labels({4}), V4})), PLACED,
                  IPV4, 36},
        walk_case{"vlan_then_arista", DLT_EN10MB,
                  ethernet(0x8100, concat({vlan(0xD28B), arista(1, 0x0020, 6, IPV6), V6})), PLACED, IPV6, 30},
        walk_case{"mpls_is_not_followed_by_an_ethernet_type", DLT_EN10MB,
                  ethernet(0x8847, concat({mpls_labels({4}), arista(1, 0x0010, 8, IPV4), V4})), NOT_IP, 0, 0},
        walk_case{"arista_other_subtype", DLT_EN10MB, ethernet(0xD28B, concat({arista(2, 0x0010, 8, IPV4), V4})),
                  NOT_IP, 0, 0},
        walk_case{"arista_format_0", DLT_EN10MB, ethernet(0xD28B, concat({arista(1, 0x0000, 8, IPV4), V4})), NOT_IP, 0,
                  0},
        walk_case{"arista_format_3", DLT_EN10MB, ethernet(0xD28B, concat({arista(1, 0x0030, 8, IPV4), V4})), NOT_IP, 0,
                  0},
        walk_case{"arista_then_arp", DLT_EN10MB, ethernet(0xD28B, concat({arista(1, 0x0010, 8, 0x0806), V4})), NOT_IP,
                  0, 0},
        walk_case{"macsec_sci_ipv4", DLT_EN10MB, ethernet(0x88E5, concat({sectag(0x20, IPV4), V4})), PLACED, IPV4, 30},
        walk_case{"macsec_no_sci_ipv6", DLT_EN10MB, ethernet(0x88E5, concat({sectag(0x00, IPV6), V6})), PLACED, IPV6,
                  22},
        // The end-station bit and the association number leave the SecTAG at 6 bytes.
        walk_case{"macsec_end_station", DLT_EN10MB, ethernet(0x88E5, concat({sectag(0x43, IPV4), V4})), PLACED, IPV4,
                  22},
        walk_case{"macsec_changed_text_in_the_clear", DLT_EN10MB, ethernet(0x88E5, concat({sectag(0x24, IPV4), V4})),
                  PLACED, IPV4, 30},
        walk_case{"macsec_then_vlan", DLT_EN10MB, ethernet(0x88E5, concat({sectag(0x20, 0x8100), vlan(IPV6), V6})),
                  PLACED, IPV6, 34},
        walk_case{"vlan_then_macsec", DLT_EN10MB, ethernet(0x8100, concat({vlan(0x88E5), sectag(0x00, IPV4), V4})),
                  PLACED, IPV4, 26},
        walk_case{"macsec_encrypted", DLT_EN10MB, ethernet(0x88E5, concat({sectag(0x2C, IPV4), V4})), ENCRYPTED, 0, 0},
        walk_case{"macsec_encrypted_no_sci", DLT_EN10MB, ethernet(0x88E5, concat({sectag(0x0C, IPV4), V4})), ENCRYPTED,
                  0, 0},
        walk_case{"nsh_ipv4", DLT_EN10MB, ethernet(0x894F, concat({nsh(6, 1), V4})), PLACED, IPV4, 38},
        walk_case{"nsh_ipv6_no_metadata", DLT_EN10MB, ethernet(0x894F, concat({nsh(2, 2), V6})), PLACED, IPV6, 22},
        walk_case{"nsh_ethernet", DLT_EN10MB,
                  ethernet(0x894F, concat({nsh(3, 3), ethernet(0x8100, concat({vlan(IPV4), V4}))})), PLACED, IPV4, 44},
        walk_case{"nsh_mpls", DLT_EN10MB, ethernet(0x894F, concat({nsh(2, 5), mpls_labels({16, 17}), V6})), PLACED,
                  IPV6, 30},
        walk_case{"nsh_longest", DLT_EN10MB, ethernet(0x894F, concat({nsh(63, 1), V4})), PLACED, IPV4, 266},
        walk_case{"vlan_then_nsh", DLT_EN10MB, ethernet(0x8100, concat({vlan(0x894F), nsh(2, 1), V4})), PLACED, IPV4,
                  26},
        walk_case{"nsh_in_nsh_is_not_followed", DLT_EN10MB, ethernet(0x894F, concat({nsh(2, 4), nsh(2, 1), V4})),
                  NOT_IP, 0, 0},
        walk_case{"nsh_next_0", DLT_EN10MB, ethernet(0x894F, concat({nsh(2, 0), V4})), NOT_IP, 0, 0},
        walk_case{"nsh_length_1", DLT_EN10MB, ethernet(0x894F, concat({nsh(1, 1), V4})), LINK_BAD, 0, 0},
        walk_case{"nsh_length_0", DLT_EN10MB, ethernet(0x894F, concat({nsh(0, 1), V4})), LINK_BAD, 0, 0},
        walk_case{"nsh_length_past_caplen", DLT_EN10MB, cut(ethernet(0x894F, concat({nsh(63, 1), V4})), 200), LINK_CUT,
                  0, 0}));

// Frame relay addresses run until a byte with its low bit set: 0x00, 0x0c, 0x05 ends on the third
// byte, so the type follows at 3 and IP at 5. An address ending on its first byte, or none within
// four bytes, is LINK_BAD. After a 2-byte address and control 0x03, a one-byte protocol puts IP at
// 4, at 5 with a 0x00 pad, and a SNAP header at 10 padded or 9 unpadded. Ipnet places at 24 even
// with no IP bytes after it, while SLIP with no IP bytes gives IP_CUT. The switch-tag cases add
// the tag size to Ethernet's offsets; a plain Ethernet frame read as DSA-tagged is expected to
// give NOT_IP.
INSTANTIATE_TEST_SUITE_P(
    frame_relay_ipnet_slip_and_switch_tags, header_walk,
    testing::Values(
        // Cisco's framing: the Ethernet type right after the address.
        walk_case{"frame_relay_cisco_ipv6", DLT_FRELAY, concat({{0x48, 0xe1, 0x86, 0xdd}, V6}), PLACED, IPV6, 4},
        walk_case{"frame_relay_cisco_vlan_ipv4", DLT_FRELAY, concat({{0x48, 0xe1, 0x81, 0x00}, vlan(IPV4), V4}), PLACED,
                  IPV4, 8},
        walk_case{"frame_relay_3_byte_address", DLT_FRELAY, concat({{0x00, 0x0c, 0x05, 0x08, 0x00}, V4}), PLACED, IPV4,
                  5},
        walk_case{"frame_relay_4_byte_address", DLT_FRELAY, concat({{0x00, 0x0c, 0x04, 0x03, 0x86, 0xdd}, V6}), PLACED,
                  IPV6, 6},
        walk_case{"frame_relay_1_byte_address", DLT_FRELAY, concat({{0x01, 0x08, 0x00}, V4}), LINK_BAD, 0, 0},
        walk_case{"frame_relay_no_last_address_byte", DLT_FRELAY, concat({{0x00, 0x0c, 0x04, 0x02, 0x08, 0x00}, V4}),
                  LINK_BAD, 0, 0},
        walk_case{"frame_relay_nlpid_ipv4", DLT_FRELAY, concat({{0x18, 0x41, 0x03, 0xcc}, V4}), PLACED, IPV4, 4},
        walk_case{"frame_relay_nlpid_ipv6", DLT_FRELAY, concat({{0x18, 0x41, 0x03, 0x8e}, V6}), PLACED, IPV6, 4},
        walk_case{"frame_relay_padded_nlpid_ipv4", DLT_FRELAY, concat({{0x18, 0x41, 0x03, 0x00, 0xcc}, V4}), PLACED,
                  IPV4, 5},
        walk_case{"frame_relay_snap_ipv6", DLT_FRELAY,
                  concat({{0x18, 0x41, 0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x86, 0xdd}, V6}), PLACED, IPV6, 10},
        walk_case{"frame_relay_snap_unpadded_mpls", DLT_FRELAY,
                  concat({{0x18, 0x41, 0x03, 0x80, 0x00, 0x00, 0x00, 0x88, 0x47}, mpls_labels({16}), V4}), PLACED, IPV4,
                  13},
        walk_case{"frame_relay_snap_arp", DLT_FRELAY,
                  concat({{0x18, 0x41, 0x03, 0x00, 0x80, 0x00, 0x00, 0x00, 0x08, 0x06}, V4}), NOT_IP, 0, 0},
        walk_case{"frame_relay_nlpid_clnp", DLT_FRELAY, concat({{0x18, 0x41, 0x03, 0x81}, V4}), NOT_IP, 0, 0},
        walk_case{"frame_relay_i_frame", DLT_FRELAY, concat({{0x00, 0x0c, 0x05, 0x22, 0x00}, V4}), NOT_IP, 0, 0},
        walk_case{"ipnet_ipv4", DLT_IPNET, ipnet(2, V4), PLACED, IPV4, 24},
        walk_case{"ipnet_ipv6", DLT_IPNET, ipnet(26, V6), PLACED, IPV6, 24},
        walk_case{"ipnet_linux_inet6", DLT_IPNET, ipnet(10, V6), NOT_IP, 0, 0},
        walk_case{"ipnet_header_only", DLT_IPNET, ipnet(2, {}), PLACED, IPV4, 24},
        walk_case{"slip_ipv4", DLT_SLIP, slip(V4), PLACED, IPV4, 16},
        walk_case{"slip_ipv6", DLT_SLIP, slip(V6), PLACED, IPV6, 16},
        walk_case{"slip_compressed_tcp", DLT_SLIP, slip({0xf0, 0x00, 0x01, 0x02}), NOT_IP, 0, 0},
        walk_case{"slip_header_only", DLT_SLIP, slip({}), IP_CUT, 0, 0},
        walk_case{"brcm_tag_ipv4", DLT_DSA_TAG_BRCM, tagged_frame(BRCM_TAG, IPV4, V4), PLACED, IPV4, 18},
        walk_case{"brcm_tag_vlan_ipv6", DLT_DSA_TAG_BRCM, tagged_frame(BRCM_TAG, 0x8100, concat({vlan(IPV6), V6})),
                  PLACED, IPV6, 22},
        walk_case{"brcm_tag_arp", DLT_DSA_TAG_BRCM, tagged_frame(BRCM_TAG, 0x0806, V4), NOT_IP, 0, 0},
        walk_case{"brcm_prepended_tag_ipv6", DLT_DSA_TAG_BRCM_PREPEND, concat({BRCM_TAG, ethernet(IPV6, V6)}), PLACED,
                  IPV6, 18},
        walk_case{"dsa_tag_ipv4", DLT_DSA_TAG_DSA, tagged_frame(DSA_TAG, IPV4, V4), PLACED, IPV4, 18},
        walk_case{"dsa_tag_pppoe", DLT_DSA_TAG_DSA, tagged_frame(DSA_TAG, 0x8864, concat({PPPOE, be16(0x0057), V6})),
                  PLACED, IPV6, 26},
        walk_case{"dsa_tag_untagged_frame", DLT_DSA_TAG_DSA, ethernet(IPV4, V4), NOT_IP, 0, 0},
        walk_case{"edsa_tag_ipv6", DLT_DSA_TAG_EDSA, tagged_frame(EDSA_TAG, IPV6, V6), PLACED, IPV6, 22},
        walk_case{"edsa_tag_mpls", DLT_DSA_TAG_EDSA, tagged_frame(EDSA_TAG, 0x8847, concat({mpls_labels({3}), V4})),
                  PLACED, IPV4, 26}));

// A label stack that never ends, within and past the 16-bit offsets.
TEST(encapsulation_walk, label_stacks_end_within_the_capture_and_the_offset_limit) {
    // Each entry appended has a clear bottom-of-stack bit (byte 2 is 0x00), so the stack runs to
    // the end of the frame. The frame stops at the first size of 14 + 4k at or past the target,
    // 1002 for 1000 and 70002 for 70000.
    reset_settings();
    for (const size_t caplen : {size_t{1000}, size_t{70000}}) {
        std::vector<uint8_t> f = ethernet(0x8847, {});
        while (f.size() < caplen) {
            f.insert(f.end(), {0x00, 0x01, 0x00, 0x40});
        }
        // Within 65536 bytes the stack runs off the capture (LINK_CUT); past that the offset limit
        // is met before the capture ends.
        EXPECT_EQ(find_network_header(packet_bytes(f.data(), f.size())).cause, caplen < 65536 ? LINK_CUT : OFFSET_LIMIT)
            << caplen;
        // The bottom of the stack where the network header starts at 65534 at most.
        const size_t bottom = 14 + (65534 - 14 - 4) / 4 * 4;
        // Only the larger frame reaches past 65530 plus room for an IPv4 header.
        if (f.size() > bottom + 40) {
            // Sets the bottom-of-stack bit of the entry at 65530 and writes an IPv4 first byte at
            // 65534, right after the stack.
            f[bottom + 2] = 0x01;
            f[bottom + 4] = 0x45;
            const network_header h = find_network_header(packet_bytes(f.data(), f.size()));
            EXPECT_EQ(h.cause, PLACED);
            EXPECT_EQ(h.offset, 65534);
            // Clears that bit and sets it on the following entry instead, at 65534, so the 0x45 at
            // 65534 becomes a label byte and the header would follow the new bottom.
            f[bottom + 2] = 0x00;
            f[bottom + 6] = 0x01;  // one entry more: the header would start at 65538
            f[bottom + 8] = 0x45;
            EXPECT_EQ(find_network_header(packet_bytes(f.data(), f.size())).cause, OFFSET_LIMIT);
        }
    }
}

TEST(encapsulation_walk, nflog_records_past_65535_stop) {
    // The 4-byte NFLOG header plus 4-byte records of type 1, each with an empty value, grow the
    // packet 4 bytes at a time to exactly 65532.
    reset_settings(4, DLT_NFLOG);
    std::vector<uint8_t> f = NFLOG_HEADER;
    while (f.size() < 65532) {
        const auto r = nflog_record(4, 1);
        f.insert(f.end(), r.begin(), r.end());
    }
    const auto tail = concat({le16(44), le16(9), V4});
    auto below = concat({f, tail});  // the payload record at 65532: the packet at 65536
    EXPECT_EQ(find_network_header(packet_bytes(below.data(), below.size())).cause, OFFSET_LIMIT);
    // Drops the last record so the payload TLV header sits at 65528 and IPv4 starts at 65532.
    f.resize(65528);
    below = concat({f, tail});
    const network_header h = find_network_header(packet_bytes(below.data(), below.size()));
    EXPECT_EQ(h.cause, PLACED);
    EXPECT_EQ(h.offset, 65532);
}

// Ethernet frames each holding NSH that holds the next frame, `levels` of them, the last NSH holding `ip`.
std::vector<uint8_t> nested_nsh(size_t levels, const std::vector<uint8_t> &ip) {
    // Each level is a 14-byte Ethernet header plus an 8-byte NSH header, 22 bytes; next protocol 3
    // leads into the next level's Ethernet frame and 1 in the last level leads to `ip`.
    std::vector<uint8_t> f;
    for (size_t i = 0; i < levels; ++i) {
        const auto level = ethernet(0x894F, nsh(2, i + 1 < levels ? 3 : 1));
        f.insert(f.end(), level.begin(), level.end());
    }
    return concat({f, ip});
}

// The limit counts from the packet's first byte, inside PKTAP, radiotap and NSH too.
TEST(encapsulation_walk, headers_inside_pseudo_headers_keep_the_offset_limit) {
    struct limit_case {
        int linktype;
        std::vector<uint8_t> bytes;
        unplaced_cause cause;
    };
    // PKTAP offsets are header length plus inner header: 65520 + 14 = 65534 and 65522 + 14 =
    // 65536; raw IP at 65535 is placed but 65536 is not. Radiotap adds the 32-byte 802.11 frame up
    // to IP: 65502 + 32 = 65534. Nested NSH: 2978 * 22 = 65516, while one more level gives 65538.
    const std::vector<limit_case> cases = {
        {DLT_PKTAP, pktap(65520, 1, ethernet(IPV4, V4)), PLACED},          // IPv4 at 65534
        {DLT_PKTAP, pktap(65522, 1, ethernet(IPV4, V4)), OFFSET_LIMIT},    // at 65536
        {DLT_PKTAP, pktap(65531, 9, concat({{0x00, 0x21}, V4})), PLACED},  // PPP inside: at 65533
        {DLT_PKTAP, pktap(65532, 9, concat({{0xFF, 0x03, 0x00, 0x21}, V4})), OFFSET_LIMIT},
        {DLT_PKTAP, pktap(65535, 12, V4), PLACED},
        {DLT_PKTAP, pktap(65536, 12, V4), OFFSET_LIMIT},
        {DLT_IEEE802_11_RADIO, radiotap(65502, wlan(0x08, 0x01, {}, IPV4, V4)), PLACED},  // at 65534
        {DLT_IEEE802_11_RADIO, radiotap(65504, wlan(0x08, 0x01, {}, IPV4, V4)), OFFSET_LIMIT},
        {DLT_IEEE802_11_RADIO, radiotap(65535, wlan(0x08, 0x01, {}, IPV4, V4)), OFFSET_LIMIT},
        {DLT_EN10MB, nested_nsh(2978, V4), PLACED},  // 22 bytes a level: at 65516
        {DLT_EN10MB, nested_nsh(2979, V4), OFFSET_LIMIT},
    };
    for (const limit_case &c : cases) {
        reset_settings(4, c.linktype);
        const network_header h = find_network_header(packet_bytes(c.bytes.data(), c.bytes.size()));
        EXPECT_EQ(h.cause, c.cause) << c.linktype << " " << c.bytes.size();
        if (c.cause == PLACED) {
            // Every case ends with V4, so a correctly placed header lies V4.size() bytes before
            // the end; this checks the offset without listing it per case.
            EXPECT_EQ(h.offset + V4.size(), c.bytes.size());
        }
    }
}

// Any layer may lead to an Ethernet frame or an Ethernet type at any offset,
// and the walk goes on from there as a link layer's would.
TEST(encapsulation_walk, starts_from_an_ethernet_frame_or_type_anywhere) {
    reset_settings();
    // Ten filler bytes then Ethernet at 10: the VLAN tag at 24, the one-label stack at 28 and IPv6
    // at 32.
    const auto framed =
        concat({std::vector<uint8_t>(10, 0xEE), ethernet(0x8100, concat({vlan(0x8847), mpls_labels({5}), V6}))});
    const packet_bytes p(framed.data(), framed.size());
    // Starting from the Ethernet frame at 10, the walk goes through VLAN and MPLS to IPv6 at 32.
    layer at = walk_layers(p, layer_at(layer_kind::ethernet, 10));
    EXPECT_EQ(at.kind, layer_kind::ipv6);
    EXPECT_EQ(at.offset, 32u);
    // Starting as if an MPLS type had just been read with its payload at 28 skips the frame and
    // VLAN and still reaches 32.
    at = walk_layers(p, ethertype_at(0x8847, 28));
    EXPECT_EQ(at.kind, layer_kind::ipv6);
    EXPECT_EQ(at.offset, 32u);
    // A type the walk does not follow gives no header, whatever bytes lie at 24.
    EXPECT_EQ(walk_layers(p, ethertype_at(0x0806, 24)).kind, layer_kind::unplaced);
}

// The pair key is read from the header found, whatever was stepped over.
TEST(encapsulation_walk, pair_keys_behind_every_layout_are_those_on_ethernet) {
    // Whole packets and packets cut to their IP header alone, so the key must come from the IP
    // header only.
    const std::vector<std::vector<uint8_t>> packets = {V4, V6, cut(V4, 20), cut(V6, 40)};
    for (const auto &ip : packets) {
        reset_settings();
        // Picks the Ethernet type from the version nibble of the packet's first byte.
        const auto plain = ethernet(ip[0] >> 4 == 4 ? IPV4 : IPV6, ip);
        endpoint want_source{}, want_destination{};
        // The key from plain Ethernet is the reference every other layout and carrier must match.
        ASSERT_EQ(get_pair_key(packet_bytes(plain), want_source, want_destination), PLACED);
        for (const int datalink : NEW_LAYOUTS) {
            for (const carried how : EVERY_CARRIER) {
                // Skips the pairs of layout and carrier that `link_carries` rejects.
                if (!link_carries(datalink, how)) {
                    continue;
                }
                reset_settings(4, datalink);
                const auto frame = link_frame(datalink, ip, how);
                endpoint source{}, destination{};
                ASSERT_EQ(get_pair_key(packet_bytes(frame), source, destination), PLACED)
                    << datalink << " " << static_cast<int>(how);
                EXPECT_EQ(source, want_source) << datalink << " " << static_cast<int>(how);
                EXPECT_EQ(destination, want_destination) << datalink << " " << static_cast<int>(how);
                // One byte short of the IP header: unplaced.
                const auto short_frame = cut(frame, frame.size() - ip.size() + (ip[0] >> 4 == 4 ? 19 : 39));
                source = destination = endpoint{};
                EXPECT_EQ(get_pair_key(packet_bytes(short_frame), source, destination), IP_CUT)
                    << datalink << " " << static_cast<int>(how);
            }
        }
    }
}

// What the IP layer tells of fragments: the kind, and the datagram's key parts.
TEST(ip_payload, tells_first_and_later_fragments_and_their_datagram) {
    // The packet and what is expected: fragment kind, protocol and offset of the payload, and the
    // protocol and identification of the datagram.
    struct fragment_case {
        const char *name;
        std::vector<uint8_t> ip;
        fragment_kind fragment;
        uint8_t protocol;
        uint32_t offset;
        uint8_t datagram_protocol;
        uint32_t identification;
    };
    // Bytes 4 and 5 are the IPv4 identification, 0xBEEF, and bytes 6 and 7 the flags and fragment
    // offset: 0x2000 is more-fragments, 0x4000 don't-fragment, and the low 13 bits the offset in
    // 8-byte units, so 185 is 1480 bytes.
    const auto v4 = [](uint16_t flags_and_offset) {
        auto h = concat({ipv4_header("10.0.0.1", "10.0.0.2", 6), tcp_header(1, 2)});
        h[4] = 0xBE, h[5] = 0xEF;
        h[6] = static_cast<uint8_t>(flags_and_offset >> 8), h[7] = static_cast<uint8_t>(flags_and_offset);
        return h;
    };
    // `first` is the IPv6 next-header value naming the first of `extensions`, or the TCP protocol
    // 6 when there are none.
    const auto v6 = [](std::vector<uint8_t> extensions, uint8_t first) {
        return concat({ipv6_header("2001:db8::1", "2001:db8::2", first), extensions, tcp_header(1, 2)});
    };
    // A hop-by-hop header naming the fragment header (44), of length 0 so 8 bytes, with a PadN
    // option filling its remaining 4 bytes.
    const std::vector<uint8_t> hop_by_hop_to_fragment = {44, 0, 1, 4, 0, 0, 0, 0};
    // A fragment header is next header, reserved, a 16-bit field with the offset in its top 13
    // bits and more-fragments in its lowest, then a 32-bit identification. Offset 0 with
    // more-fragments is the first fragment, payload at 40 + 8 = 48 or 56 after hop-by-hop. Offset
    // and flag both clear give none. 0x05C8 and 0x05C9 both hold offset 185, so both are later
    // fragments: the payload is reported at the fragment header (protocol 44, offset 40), while
    // the datagram protocol comes from that header's next-header field.
    const std::vector<fragment_case> cases = {
        {"ipv4_whole", v4(0x0000), fragment_kind::none, 6, 20, 6, 0xBEEF},
        {"ipv4_dont_fragment", v4(0x4000), fragment_kind::none, 6, 20, 6, 0xBEEF},
        {"ipv4_first", v4(0x2000), fragment_kind::first, 6, 20, 6, 0xBEEF},
        {"ipv4_middle", v4(0x2000 | 185), fragment_kind::later, 6, 20, 6, 0xBEEF},
        {"ipv4_last", v4(185), fragment_kind::later, 6, 20, 6, 0xBEEF},
        {"ipv6_whole", v6({}, 6), fragment_kind::none, 6, 40, 0, 0},
        {"ipv6_first", v6({6, 0, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78}, 44), fragment_kind::first, 6, 48, 6, 0x12345678},
        {"ipv6_first_after_hop_by_hop", v6(concat({hop_by_hop_to_fragment, {6, 0, 0x00, 0x01, 0, 0, 0, 9}}), 0),
         fragment_kind::first, 6, 56, 6, 9},
        {"ipv6_atomic", v6({6, 0, 0x00, 0x00, 0, 0, 0, 7}, 44), fragment_kind::none, 6, 48, 6, 7},
        {"ipv6_later", v6({6, 0, 0x05, 0xC8, 0xCA, 0xFE, 0, 1}, 44), fragment_kind::later, 44, 40, 6, 0xCAFE0001},
        {"ipv6_last", v6({17, 0, 0x05, 0xC9, 0, 0, 0, 2}, 44), fragment_kind::later, 44, 40, 17, 2},
    };
    for (const fragment_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Chooses the type by the version nibble and starts the IP header at offset 0.
        const ip_payload p = find_ip_payload(c.ip[0] >> 4 == 4 ? 0x0800 : 0x86DD, packet_bytes(c.ip), 0);
        EXPECT_EQ(p.fragment, c.fragment);
        EXPECT_EQ(p.protocol, c.protocol);
        EXPECT_EQ(p.offset, c.offset);
        // A whole IPv6 packet has no fragment header to take an identification from, so its
        // datagram fields are left unchecked.
        if (c.fragment != fragment_kind::none || c.ip[0] >> 4 == 4) {
            EXPECT_EQ(p.datagram_protocol, c.datagram_protocol);
            EXPECT_EQ(p.identification, c.identification);
        }
    }
}

// Arbitrary bytes under every new layout, biased towards the values the walk
// acts on, each in a buffer of exactly its size.
TEST(encapsulation_walk, arbitrary_bytes_are_read_safely) {
    // A fixed seed makes every run draw the same packets, so a failure can be repeated.
    std::mt19937 random(2201);
    // Values the walk branches on in the layouts above, drawn two times in three so that random
    // bytes reach deeper layers than uniform bytes would.
    static constexpr uint8_t biased[] = {0x00, 0x01, 0x02, 0x03, 0x04, 0x08, 0x09, 0x0C, 0x12, 0x18, 0x45,
                                         0x60, 0x6C, 0x80, 0x81, 0x86, 0x88, 0x47, 0x64, 0xAA, 0xDD, 0xFF};
    for (const int linktype : NEW_LAYOUTS) {
        reset_settings(4, linktype);
        for (int round = 0; round < 20000; ++round) {
            // Lengths from 0 to 199, including empty packets.
            std::vector<uint8_t> bytes(random() % 200);
            for (auto &b : bytes) {
                b = random() % 3 ? biased[random() % std::size(biased)] : static_cast<uint8_t>(random());
            }
            endpoint s{}, d{};
            // Only packets that produce a key are classified; any other cause is accepted here.
            if (get_pair_key(packet_bytes(bytes.data(), bytes.size()), s, d) == PLACED) {
                // The output chosen for a key must be a valid index among the configured outputs.
                EXPECT_LT(classify_pair(s, d), placement.num_outputs);
            }
        }
    }
}

}  // namespace
