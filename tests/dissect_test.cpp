// The header walk and pair key on crafted packet bytes.
#include "dissect/ip.h"
#include "support/header_walk.h"
#include "support/settings.h"
#include "support/traces.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>

namespace {

// Each packet is copied into a buffer of exactly its size, so that a read past
// caplen is caught by the sanitizer build.
network_header walk(const std::vector<uint8_t> &bytes) {
    // The copy holds exactly the packet's bytes and nothing past them, and it lives until
    // find_network_header returns, so the returned header never refers to a buffer that is already
    // gone.
    const std::vector<uint8_t> exact(bytes);
    return find_network_header(packet_bytes(exact.data(), exact.size()));
}

// Lays each 16-bit value out big-endian, two bytes apiece, in the order given; for example
// {0x8100, 0x8100} gives 81 00 81 00, which is one whole four-byte tag in the test that fills a
// frame with tags.
std::vector<uint8_t> tags(std::initializer_list<uint16_t> types) {
    std::vector<uint8_t> out;
    for (const uint16_t t : types) {
        const auto b = be16(t);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

// The vector is taken by value, so the caller's packet is left whole; resize truncates to caplen,
// or pads with zero bytes if caplen is longer than the packet.
std::vector<uint8_t> cut(std::vector<uint8_t> bytes, size_t caplen) {
    bytes.resize(caplen);
    return bytes;
}

// Ethernet: the first type at 12, each tag's next type in its last two bytes.
std::vector<uint8_t> frame(std::vector<uint16_t> chain, size_t caplen) {
    // The twelve 0xAA bytes fill the address bytes before the first type; for example
    // frame({0x8100, 0x0800}, 60) is 12 x AA, 81 00, 55 55, 08 00, then zeros, so the IP header
    // starts at 18.
    std::vector<uint8_t> f(12, 0xAA);
    for (size_t i = 0; i < chain.size(); ++i) {
        const auto t = be16(chain[i]);
        f.insert(f.end(), t.begin(), t.end());
        // The last type in the chain gets no tag bytes after it, so whatever follows it is the
        // network header; a tag in the middle gets its body, and then the next loop pass writes
        // the next type.
        if (i + 1 < chain.size()) {
            const size_t body = chain[i] == 0x8926 ? 4 : 2;  // tag bytes before the next type
            f.insert(f.end(), body, 0x55);
        }
    }
    // Zero padding stands in for the network header; a caplen shorter than the chain cuts it, as
    // frame({0x0800}, 13) keeps only the 0x08 of the type.
    f.resize(caplen, 0);
    return f;
}

TEST_P(header_walk, finds_the_network_header_or_fails) {
    const walk_case &c = GetParam();
    // The case's link type is passed in before walking, so each case picks its own link layout;
    // protocol and offset are compared only for placed cases, and unplaced cases carry 0, 0 there.
    reset_settings(4, c.linktype);
    const network_header h = walk(c.bytes);
    EXPECT_EQ(h.cause, c.cause);
    if (c.cause == PLACED) {
        EXPECT_EQ(h.protocol, c.protocol);
        EXPECT_EQ(h.offset, c.offset);
    }
}

// Every case that is placed, cut at every byte: short of the IP header, a
// header before it is cut, and the walk stops there; with the IP header's
// first byte it stops at the IP header or finds it; with all of the IP header
// it finds the same header as the whole packet.
TEST_P(header_walk, cut_at_every_byte_stops_where_the_last_whole_header_ends) {
    const walk_case &c = GetParam();
    if (c.cause != PLACED) {
        return;
    }
    reset_settings(4, c.linktype);
    // A fixed IPv4 header is 20 bytes and a fixed IPv6 header 40; any placed protocol other than
    // 0x0800 is taken as IPv6.
    const size_t ip_header = c.protocol == 0x0800 ? 20 : 40;
    // Traced on vlan_ipv6 (offset 18, 60 bytes): caplen 0 to 17 must give LINK_CUT, 18 to 57
    // IP_CUT or PLACED at 18, and 58 and 59 PLACED at 18.
    for (size_t caplen = 0; caplen < c.bytes.size(); ++caplen) {
        SCOPED_TRACE(caplen);
        const network_header h = walk(cut(c.bytes, caplen));
        if (caplen < c.offset) {
            EXPECT_EQ(h.cause, LINK_CUT);
        } else if (caplen < c.offset + ip_header) {
            // Both outcomes are accepted because a layout may place the header from its first byte
            // alone, as raw_one_byte does, while another reports the IP header as cut.
            EXPECT_TRUE(h.cause == IP_CUT || (h.cause == PLACED && h.offset == c.offset));
        } else {
            EXPECT_EQ(h.cause, PLACED);
            EXPECT_EQ(h.offset, c.offset);
        }
    }
}

// The type goes in bytes 0 and 1 and 0x11 pads to 20 bytes, so with no tags the network header
// starts at 20; after holds the tag bytes. For example, {0x00, 0x64, 0x08, 0x00} is a two-byte
// control field and then type 0x0800, so IP starts at 24.
std::vector<uint8_t> sll2(uint16_t type, size_t caplen, std::vector<uint8_t> after = {}) {
    std::vector<uint8_t> f = be16(type);
    f.resize(20, 0x11);
    f.insert(f.end(), after.begin(), after.end());
    f.resize(caplen, 0);
    return f;
}

// Link type 1 cases are built with frame and link type 276 cases with sll2. Worked offsets: qinq
// is 12 + 4 + 4 + 2 = 22, vntag is 12 + 6 + 2 = 20, and tag_9300_vntag_vlan is 12 + 4 + 6 + 4 + 2
// = 28. A capture one byte short of the last type field gives LINK_CUT, as at 17 and 19.
INSTANTIATE_TEST_SUITE_P(
    cases, header_walk,
    testing::Values(
        walk_case{"empty", 1, {}, LINK_CUT, 0, 0},
        walk_case{"ethernet_13_bytes", 1, frame({0x0800}, 13), LINK_CUT, 0, 0},
        walk_case{"ethernet_14_bytes_ipv4", 1, frame({0x0800}, 14), PLACED, 0x0800, 14},
        walk_case{"ethernet_ipv6", 1, frame({0x86DD}, 60), PLACED, 0x86DD, 14},
        walk_case{"vlan_ipv6", 1, frame({0x8100, 0x86DD}, 60), PLACED, 0x86DD, 18},
        walk_case{"qinq_vlan_ipv4", 1, frame({0x88A8, 0x8100, 0x0800}, 60), PLACED, 0x0800, 22},
        walk_case{"vntag_ipv4", 1, frame({0x8926, 0x0800}, 60), PLACED, 0x0800, 20},
        walk_case{"tag_9100", 1, frame({0x9100, 0x0800}, 60), PLACED, 0x0800, 18},
        walk_case{"tag_9200", 1, frame({0x9200, 0x0800}, 60), PLACED, 0x0800, 18},
        walk_case{"tag_9300_vntag_vlan", 1, frame({0x9300, 0x8926, 0x8100, 0x86DD}, 60), PLACED, 0x86DD, 28},
        walk_case{"arp", 1, frame({0x0806}, 60), NOT_IP, 0, 0},
        walk_case{"mpls", 1, frame({0x8847}, 60), LINK_CUT, 0, 0},
        walk_case{"vlan_then_arp", 1, frame({0x8100, 0x0806}, 60), NOT_IP, 0, 0},
        walk_case{"vlan_cut_at_17", 1, frame({0x8100, 0x0800}, 17), LINK_CUT, 0, 0},
        walk_case{"vlan_exactly_18", 1, frame({0x8100, 0x0800}, 18), PLACED, 0x0800, 18},
        walk_case{"vntag_cut_at_19", 1, frame({0x8926, 0x0800}, 19), LINK_CUT, 0, 0},
        walk_case{"sll2_19_bytes", 276, sll2(0x0800, 19), LINK_CUT, 0, 0},
        walk_case{"sll2_ipv4", 276, sll2(0x0800, 40), PLACED, 0x0800, 20},
        walk_case{"sll2_ipv6", 276, sll2(0x86DD, 60), PLACED, 0x86DD, 20},
        walk_case{"sll2_arp", 276, sll2(0x0806, 60), NOT_IP, 0, 0},
        // Under the cooked header a tag's next type follows its control field.
        walk_case{"sll2_vlan_ipv4", 276, sll2(0x8100, 60, {0x00, 0x64, 0x08, 0x00}), PLACED, 0x0800, 24},
        walk_case{"sll2_vlan_cut_at_23", 276, sll2(0x8100, 23, {0x00, 0x64, 0x08}), LINK_CUT, 0, 0},
        walk_case{"sll2_vntag_vlan_ipv6", 276, sll2(0x8926, 60, {0, 0, 0, 0, 0x81, 0x00, 0, 0, 0x86, 0xDD}), PLACED,
                  0x86DD, 30},
        // Link types without a layout of their own are read as Ethernet, whatever their bytes mean.
        walk_case{"user0_read_as_ethernet", DLT_USER0, ipv4_header("10.0.0.1", "10.0.0.2", 6), NOT_IP, 0, 0},
        walk_case{"arcnet_with_0800_at_12", DLT_ARCNET, frame({0x0800}, 40), PLACED, 0x0800, 14}));

// The link layouts other than Ethernet: each family, each header one byte short.
std::vector<uint8_t> v4_bytes(size_t caplen = 40) {
    // The IPv4 header plus the TCP header come to 40 bytes by default; a smaller caplen cuts them
    // through cut.
    return cut(concat({ipv4_header("10.0.0.1", "10.0.0.2", 6), tcp_header(1, 2)}), caplen);
}
std::vector<uint8_t> v6_bytes(size_t caplen = 60) {
    // The IPv6 header plus the TCP header come to 60 bytes by default.
    return cut(concat({ipv6_header("2001:db8::1", "2001:db8::2", 6), tcp_header(1, 2)}), caplen);
}
// Puts the link-layer bytes given inline in front of the IP bytes, so the network header's offset
// equals the size of header.
std::vector<uint8_t> family(std::initializer_list<uint8_t> header, const std::vector<uint8_t> &ip) {
    return concat({std::vector<uint8_t>(header), ip});
}
std::vector<uint8_t> sll(std::vector<uint16_t> chain, size_t caplen) {
    // The frame is built two bytes longer than asked, because the two bytes added in front would
    // otherwise leave the Ethernet walk two bytes short after the resize below.
    auto f = frame(std::move(chain), caplen + 2);  // Ethernet's 12 address bytes, then the walk
    f.insert(f.begin(), {0x00, 0x04});             // 16 bytes up to the first type
    // Traced: sll({0x0800}, 16) builds 18 bytes, grows to 20 with 00 04 in front, and is cut to
    // 16, ending right after the type, so IP is placed at 16.
    f.resize(caplen);
    return f;
}

// Offsets equal the link header's size. For the null layouts the family value is accepted in
// either byte order, but not in both halves at once. PPP takes 2 bytes, or 4 with FF 03 in front.
// Cisco HDLC takes 4, plus 4 for a VLAN tag. SLL takes 16, plus 4 per VLAN tag and 6 for a 0x8926
// tag.
INSTANTIATE_TEST_SUITE_P(
    layouts, header_walk,
    testing::Values(
        walk_case{"raw_ipv4", DLT_RAW, v4_bytes(), PLACED, 0x0800, 0},
        walk_case{"raw_ipv6", DLT_RAW, v6_bytes(), PLACED, 0x86DD, 0},
        walk_case{"raw_one_byte", DLT_RAW, {0x45}, PLACED, 0x0800, 0},
        walk_case{"raw_empty", DLT_RAW, {}, IP_CUT, 0, 0},
        walk_case{"raw_version_5", DLT_RAW, {0x55, 0, 0, 0}, NOT_IP, 0, 0},
        walk_case{"raw_version_0", DLT_RAW, {0x00, 0, 0, 0}, NOT_IP, 0, 0},
        walk_case{"ipv4_link_type", DLT_IPV4, v4_bytes(), PLACED, 0x0800, 0},
        walk_case{"ipv6_link_type", DLT_IPV6, v6_bytes(), PLACED, 0x86DD, 0},
        walk_case{"null_le_inet", DLT_NULL, family({2, 0, 0, 0}, v4_bytes()), PLACED, 0x0800, 4},
        walk_case{"null_be_inet", DLT_NULL, family({0, 0, 0, 2}, v4_bytes()), PLACED, 0x0800, 4},
        walk_case{"null_le_inet6_24", DLT_NULL, family({24, 0, 0, 0}, v6_bytes()), PLACED, 0x86DD, 4},
        walk_case{"null_le_inet6_28", DLT_NULL, family({28, 0, 0, 0}, v6_bytes()), PLACED, 0x86DD, 4},
        walk_case{"null_le_inet6_30", DLT_NULL, family({30, 0, 0, 0}, v6_bytes()), PLACED, 0x86DD, 4},
        walk_case{"null_be_inet6_24", DLT_NULL, family({0, 0, 0, 24}, v6_bytes()), PLACED, 0x86DD, 4},
        walk_case{"null_be_inet6_28", DLT_NULL, family({0, 0, 0, 28}, v6_bytes()), PLACED, 0x86DD, 4},
        walk_case{"null_be_inet6_30", DLT_NULL, family({0, 0, 0, 30}, v6_bytes()), PLACED, 0x86DD, 4},
        walk_case{"null_other_family", DLT_NULL, family({7, 0, 0, 0}, v4_bytes()), NOT_IP, 0, 0},
        walk_case{"null_two_families_at_once", DLT_NULL, family({2, 0, 2, 0}, v4_bytes()), NOT_IP, 0, 0},
        walk_case{"null_3_bytes", DLT_NULL, {2, 0, 0}, LINK_CUT, 0, 0},
        walk_case{"null_header_only", DLT_NULL, {2, 0, 0, 0}, PLACED, 0x0800, 4},
        walk_case{"loop_inet", DLT_LOOP, family({0, 0, 0, 2}, v4_bytes()), PLACED, 0x0800, 4},
        walk_case{"loop_inet6", DLT_LOOP, family({0, 0, 0, 24}, v6_bytes()), PLACED, 0x86DD, 4},
        walk_case{"loop_is_never_little_endian", DLT_LOOP, family({2, 0, 0, 0}, v4_bytes()), NOT_IP, 0, 0},
        walk_case{"loop_3_bytes", DLT_LOOP, {0, 0, 0}, LINK_CUT, 0, 0},
        walk_case{"ppp_ipv4", DLT_PPP, family({0x00, 0x21}, v4_bytes()), PLACED, 0x0800, 2},
        walk_case{"ppp_ipv6", DLT_PPP, family({0x00, 0x57}, v6_bytes()), PLACED, 0x86DD, 2},
        walk_case{"ppp_hdlc_ipv4", DLT_PPP, family({0xFF, 0x03, 0x00, 0x21}, v4_bytes()), PLACED, 0x0800, 4},
        walk_case{"ppp_serial_hdlc_ipv6", DLT_PPP_SERIAL, family({0xFF, 0x03, 0x00, 0x57}, v6_bytes()), PLACED, 0x86DD,
                  4},
        walk_case{"ppp_serial_ipv4", DLT_PPP_SERIAL, family({0x00, 0x21}, v4_bytes()), PLACED, 0x0800, 2},
        walk_case{"ppp_lcp", DLT_PPP, family({0xFF, 0x03, 0xC0, 0x21}, v4_bytes()), NOT_IP, 0, 0},
        walk_case{"ppp_1_byte", DLT_PPP, {0x00}, LINK_CUT, 0, 0},
        walk_case{"ppp_hdlc_3_bytes", DLT_PPP, {0xFF, 0x03, 0x00}, LINK_CUT, 0, 0},
        walk_case{"ppp_hdlc_header_only", DLT_PPP, {0xFF, 0x03, 0x00, 0x21}, PLACED, 0x0800, 4},
        walk_case{"sll_ipv4", DLT_LINUX_SLL, sll({0x0800}, 60), PLACED, 0x0800, 16},
        walk_case{"sll_15_bytes", DLT_LINUX_SLL, sll({0x0800}, 15), LINK_CUT, 0, 0},
        walk_case{"sll_16_bytes", DLT_LINUX_SLL, sll({0x0800}, 16), PLACED, 0x0800, 16},
        walk_case{"sll_stacked_tags", DLT_LINUX_SLL, sll({0x88A8, 0x8100, 0x86DD}, 80), PLACED, 0x86DD, 24},
        walk_case{"sll_vntag_vlan", DLT_LINUX_SLL, sll({0x8926, 0x8100, 0x0800}, 80), PLACED, 0x0800, 26},
        walk_case{"sll_tag_cut_at_19", DLT_LINUX_SLL, sll({0x8100, 0x0800}, 19), LINK_CUT, 0, 0},
        walk_case{"sll_arp", DLT_LINUX_SLL, sll({0x0806}, 60), NOT_IP, 0, 0},
        walk_case{"chdlc_ipv4", DLT_C_HDLC, family({0x0F, 0x00, 0x08, 0x00}, v4_bytes()), PLACED, 0x0800, 4},
        walk_case{"chdlc_ipv6", DLT_C_HDLC, family({0x8F, 0x00, 0x86, 0xDD}, v6_bytes()), PLACED, 0x86DD, 4},
        walk_case{"chdlc_vlan_ipv4", DLT_C_HDLC, family({0x0F, 0x00, 0x81, 0x00, 0x00, 0x05, 0x08, 0x00}, v4_bytes()),
                  PLACED, 0x0800, 8},
        walk_case{"chdlc_3_bytes", DLT_C_HDLC, {0x0F, 0x00, 0x08}, LINK_CUT, 0, 0},
        walk_case{"chdlc_slarp", DLT_C_HDLC, family({0x8F, 0x00, 0x80, 0x35}, v4_bytes()), NOT_IP, 0, 0}));

TEST(header_walk, tags_up_to_the_end_of_the_capture_fail) {
    reset_settings();
    // Twelve zero address bytes, then four-byte groups of 81 00 81 00 until 12 + 4 x 247 = 1000
    // bytes; every tag names another tag, so the walk reaches the end of the capture without
    // finding a network header.
    std::vector<uint8_t> f(12, 0);
    while (f.size() < 1000) {
        const auto t = tags({0x8100, 0x8100});
        f.insert(f.end(), t.begin(), t.end());
    }
    EXPECT_EQ(walk(f).cause, LINK_CUT);
}

TEST(header_walk, offsets_past_65535_fail_and_stay_inside_the_capture) {
    reset_settings();
    // 0x8100 in every pair of bytes: each tag's last two bytes name another tag.
    std::vector<uint8_t> f;
    // 35000 pairs of 81 00; the walk passes offset 65535 well before it would reach the 70000th
    // byte, so the cause must be OFFSET_LIMIT, not LINK_CUT.
    while (f.size() < 70000) {
        f.push_back(0x81);
        f.push_back(0x00);
    }
    EXPECT_EQ(walk(f).cause, OFFSET_LIMIT);
    // The deepest header the 16-bit offset can name is still found.
    const size_t tag_count = (65534 - 14) / 4;
    // 65534 plus 40 bytes keeps a whole IPv6-sized header captured after the placed offset, so the
    // result cannot come from a cut.
    f.resize(14 + tag_count * 4 + 40);
    // The two bytes at 65532 and 65533 become 0x0800, the last tag's next type, which ends the
    // chain of 0x8100 tags.
    f[14 + tag_count * 4 - 2] = 0x08;
    f[14 + tag_count * 4 - 1] = 0x00;
    const network_header h = walk(f);
    EXPECT_EQ(h.cause, PLACED);
    EXPECT_EQ(h.offset, 65534);
}

// Key extraction through the whole walk.
struct key_case {
    const char *name;
    std::vector<uint8_t> bytes;
    unplaced_cause cause;
    // These are the expected address bytes after the walk; for unplaced cases they are empty and
    // go unchecked.
    std::vector<uint8_t> source_address;  // the bytes that lead the 16; the rest are 0
    uint16_t source_port;
    std::vector<uint8_t> destination_address;
    uint16_t destination_port;
};

// GoogleTest calls this to name a parameter in its output, so a failing case shows its name
// instead of a dump of every field.
void PrintTo(const key_case &c, std::ostream *os) {
    *os << c.name;
}

// The endpoint starts zeroed, so only the leading bytes given are set and the rest of the address
// stays zero; leading must not be longer than the address.
endpoint make_endpoint(const std::vector<uint8_t> &leading, uint16_t port) {
    endpoint e{};
    std::copy(leading.begin(), leading.end(), e.address.begin());
    e.port = port;
    return e;
}

class pair_key : public testing::TestWithParam<key_case> {};

// "--inner" takes its own road to the key: without a tunnel it ends where the
// common one does, with the same cause when the packet is not placed.
TEST_P(pair_key, is_taken_from_the_captured_bytes) {
    const key_case &c = GetParam();
    // Both modes run against each case, and the settings are reset inside the loop, so the
    // innermost flag set in one pass cannot carry into the next.
    for (const bool innermost : {false, true}) {
        SCOPED_TRACE(innermost ? "--inner" : "");
        reset_settings();
        pairing.innermost = innermost;
        const std::vector<uint8_t> exact(c.bytes);
        endpoint source{};
        endpoint destination{};
        // ASSERT rather than EXPECT, so a wrong cause ends this case before the endpoint checks,
        // which assume that cause.
        ASSERT_EQ(get_pair_key(packet_bytes(exact.data(), exact.size()), source, destination), c.cause);
        if (c.cause == PLACED) {
            EXPECT_EQ(source, make_endpoint(c.source_address, c.source_port));
            EXPECT_EQ(destination, make_endpoint(c.destination_address, c.destination_port));
        } else {
            // The endpoints start zeroed, so this requires get_pair_key to leave them zero when it
            // does not place the packet.
            EXPECT_EQ(source, endpoint{});
            EXPECT_EQ(destination, endpoint{});
        }
    }
}

// The names go into the manual and into machine-read summaries: short,
// lowercase, one word of letters and hyphens each, no two alike.
TEST(unplaced_cause, every_cause_has_its_own_short_name) {
    std::set<std::string> names;
    // The cast from index to enum assumes the causes are numbered 0 to UNPLACED_CAUSES - 1 with no
    // gaps.
    for (size_t i = 0; i < UNPLACED_CAUSES; ++i) {
        const std::string name = unplaced_cause_name(static_cast<unplaced_cause>(i));
        SCOPED_TRACE(name);
        EXPECT_TRUE(!name.empty() && name.size() <= 16);
        EXPECT_EQ(name.find_first_not_of("abcdefghijklmnopqrstuvwxyz-"), std::string::npos);
        // insert returns false in .second when the name is already in the set, so a duplicate name
        // fails here.
        EXPECT_TRUE(names.insert(name).second);
    }
    EXPECT_STREQ(unplaced_cause_name(PLACED), "none");
    EXPECT_STREQ(unplaced_cause_name(NOT_IP), "not-ip");
}

const std::vector<uint8_t> A1 = {10, 0, 0, 1};
const std::vector<uint8_t> A2 = {10, 0, 0, 2};
const std::vector<uint8_t> V6_1 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
const std::vector<uint8_t> V6_2 = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};

// ihl is passed to the header builder as given and the option bytes are added separately, so the
// declared header length and the bytes present can differ; ihl 15 with 40 option bytes makes a
// 60-byte header, and the TCP ports start at 14 + 60.
std::vector<uint8_t> ipv4_tcp(uint8_t ihl, size_t options, size_t caplen) {
    auto ip = ipv4_header("10.0.0.1", "10.0.0.2", 6, ihl);
    ip.insert(ip.end(), options, 0xEE);
    return cut(ethernet(0x0800, concat({ip, tcp_header(21, 25)})), caplen);
}

// An IPv6 extension header of the size its length field declares, naming the header after it.
struct extension_header {
    uint8_t type;
    std::vector<uint8_t> bytes;
};

extension_header extension(uint8_t type, uint8_t next, uint8_t length_field) {
    // Authentication headers (51) count their length in 4-byte words plus 2, and the rest count it
    // in 8-byte units plus 1; for example extension(51, 44, 3) is 20 bytes, extension(60, 43, 1)
    // is 16, and a length field of 255 gives 2048.
    const size_t size = type == 51 ? (length_field + 2u) * 4 : (length_field + 1u) * 8;
    std::vector<uint8_t> h(size, 0x33);
    // Byte 0 names the header after this one and byte 1 holds the length field; the header's own
    // type is named by whatever precedes it, not by these bytes.
    h[0] = next;
    h[1] = length_field;
    return {type, h};
}

extension_header fragment(uint8_t next, uint16_t offset_units, bool more) {
    // The offset in 8-byte units fills the upper 13 bits and the more-fragments flag fills the
    // lowest bit; for example 185 gives 185 << 3 = 0x05C8, and a nonzero offset means the TCP
    // header is not in this fragment.
    const auto field = be16(static_cast<uint16_t>(offset_units << 3 | (more ? 1 : 0)));
    return {44, {next, 0, field[0], field[1], 0xDE, 0xAD, 0xBE, 0xEF}};
}

// An Ethernet IPv6 TCP packet (ports 1 and 2) behind the given headers.
std::vector<uint8_t> v6_chain(const std::vector<extension_header> &headers) {
    // The headers are laid out in order, so each header's next field must name the type of the
    // header after it, and the last must name the transport, for the chain to read as intended.
    std::vector<uint8_t> payload;
    for (const auto &h : headers) {
        payload.insert(payload.end(), h.bytes.begin(), h.bytes.end());
    }
    payload = concat({payload, tcp_header(1, 2)});
    // With no extension headers the IPv6 next header names TCP (6) directly.
    const uint8_t first = headers.empty() ? 6 : headers.front().type;
    return ethernet(0x86DD, concat({ipv6_header("2001:db8::1", "2001:db8::2", first), payload}));
}

std::vector<extension_header> full_chain() {
    // Sizes 8 + 16 + 8 + 20 + 8 + 8 = 68 bytes, with a first fragment (offset 0, more set) in the
    // middle, so the whole packet is 14 + 40 + 68 + 20 = 142 bytes and TCP is still readable.
    return {extension(0, 60, 0),  extension(60, 43, 1),  extension(43, 51, 0),
            extension(51, 44, 3), fragment(60, 0, true), extension(60, 6, 0)};
}

std::vector<uint8_t> ipv4_fragment(uint16_t flags_and_offset) {
    auto ip = ipv4_header("10.0.0.1", "10.0.0.2", 6);
    const auto field = be16(flags_and_offset);
    // Bytes 6 and 7 of the IPv4 header hold the flags and the 13-bit fragment offset: 0x2000 is
    // more-fragments, 0x4000 is don't-fragment, and a nonzero low 13 bits marks a later fragment.
    ip[6] = field[0];
    ip[7] = field[1];
    return ethernet(0x0800, concat({ip, tcp_header(21, 25)}));
}

// The n_plus cases count bytes after the 14-byte Ethernet header. The fixed IPv4 header needs 20
// bytes and IPv6 40 to be placed, and ports need the whole 20-byte TCP header, so 14 + 33 and 14 +
// 59 still give 0. ipv6_behind_vlan pads frame to 16 bytes with zeros for the tag, so IPv6 starts
// at 18.
INSTANTIATE_TEST_SUITE_P(
    cases, pair_key,
    testing::Values(
        key_case{"ipv4_tcp", tcp4("10.0.0.1", 21, "10.0.0.2", 25).bytes, PLACED, A1, 21, A2, 25},
        key_case{"ipv4_tcp_reply", tcp4("10.0.0.2", 25, "10.0.0.1", 21).bytes, PLACED, A2, 25, A1, 21},
        key_case{"ipv4_udp_has_no_ports", udp4("10.0.0.1", "10.0.0.2").bytes, PLACED, A1, 0, A2, 0},
        key_case{"ipv6_tcp", tcp6("2001:db8::1", 80, "2001:db8::2", 4000).bytes, PLACED, V6_1, 80, V6_2, 4000},
        key_case{
            "ipv6_behind_vlan",
            concat({frame({0x8100}, 16), be16(0x86DD), ipv6_header("2001:db8::1", "2001:db8::2", 6), tcp_header(1, 2)}),
            PLACED, V6_1, 1, V6_2, 2},
        key_case{"ipv4_n_plus_19", cut(tcp4("10.0.0.1", 21, "10.0.0.2", 25).bytes, 14 + 19), IP_CUT, {}, 0, {}, 0},
        key_case{"ipv4_n_plus_20", cut(tcp4("10.0.0.1", 21, "10.0.0.2", 25).bytes, 14 + 20), PLACED, A1, 0, A2, 0},
        key_case{"ipv4_n_plus_33", ipv4_tcp(5, 0, 14 + 33), PLACED, A1, 0, A2, 0},
        key_case{"ipv4_tcp_exactly_captured", ipv4_tcp(5, 0, 14 + 40), PLACED, A1, 21, A2, 25},
        key_case{"ipv4_options_skipped", ipv4_tcp(6, 4, 14 + 44), PLACED, A1, 21, A2, 25},
        key_case{"ipv4_ihl_15_short", ipv4_tcp(15, 40, 14 + 59), PLACED, A1, 0, A2, 0},
        key_case{"ipv4_ihl_15", ipv4_tcp(15, 40, 14 + 80), PLACED, A1, 21, A2, 25},
        // Header length 0: the "ports" are the first four bytes of the IPv4 header.
        key_case{"ipv4_ihl_0", ipv4_tcp(0, 0, 14 + 40), PLACED, A1, 0x4000, A2, 0x0000},
        key_case{
            "ipv6_n_plus_39", cut(tcp6("2001:db8::1", 80, "2001:db8::2", 4000).bytes, 14 + 39), IP_CUT, {}, 0, {}, 0},
        key_case{"ipv6_n_plus_40", cut(tcp6("2001:db8::1", 80, "2001:db8::2", 4000).bytes, 14 + 40), PLACED, V6_1, 0,
                 V6_2, 0},
        key_case{"ipv6_tcp_one_byte_short", cut(tcp6("2001:db8::1", 80, "2001:db8::2", 4000).bytes, 14 + 59), PLACED,
                 V6_1, 0, V6_2, 0},
        // Extension headers between the fixed header and TCP are followed.
        key_case{"ipv6_hop_by_hop", v6_chain({extension(0, 6, 0)}), PLACED, V6_1, 1, V6_2, 2},
        key_case{"ipv6_routing", v6_chain({extension(43, 6, 2)}), PLACED, V6_1, 1, V6_2, 2},
        key_case{"ipv6_destination_options", v6_chain({extension(60, 6, 1)}), PLACED, V6_1, 1, V6_2, 2},
        key_case{"ipv6_authentication", v6_chain({extension(51, 6, 4)}), PLACED, V6_1, 1, V6_2, 2},
        key_case{"ipv6_first_fragment", v6_chain({fragment(6, 0, true)}), PLACED, V6_1, 1, V6_2, 2},
        key_case{"ipv6_later_fragment", v6_chain({fragment(6, 185, false)}), PLACED, V6_1, 0, V6_2, 0},
        key_case{"ipv6_chain", v6_chain(full_chain()), PLACED, V6_1, 1, V6_2, 2},
        key_case{"ipv6_chain_to_udp", v6_chain({extension(0, 60, 0), extension(60, 17, 0)}), PLACED, V6_1, 0, V6_2, 0},
        key_case{"ipv6_esp", v6_chain({extension(50, 6, 0)}), PLACED, V6_1, 0, V6_2, 0},
        key_case{"ipv6_no_next_header", v6_chain({extension(60, 59, 0)}), PLACED, V6_1, 0, V6_2, 0},
        // IPv4: only the first fragment holds the TCP header.
        key_case{"ipv4_first_fragment", ipv4_fragment(0x2000), PLACED, A1, 21, A2, 25},
        key_case{"ipv4_dont_fragment", ipv4_fragment(0x4000), PLACED, A1, 21, A2, 25},
        key_case{"ipv4_later_fragment", ipv4_fragment(0x2000 | 185), PLACED, A1, 0, A2, 0},
        key_case{"ipv4_last_fragment", ipv4_fragment(1), PLACED, A1, 0, A2, 0},
        key_case{"arp", arp_frame().bytes, NOT_IP, {}, 0, {}, 0},
        key_case{"runt", {0x00, 0x01}, LINK_CUT, {}, 0, {}, 0}));

// Cut anywhere, the chain is read safely and gives ports only with the whole TCP header.
TEST(pair_key, ipv6_chain_cut_short_at_each_byte) {
    reset_settings();
    const auto whole = v6_chain(full_chain());
    // From 14 + 40, where the fixed IPv6 header is whole, up to all 142 bytes; only the last
    // length holds all 20 TCP bytes after the 68 bytes of extension headers.
    for (size_t caplen = 14 + 40; caplen <= whole.size(); ++caplen) {
        // A copy of exactly caplen bytes, for the same reason walk copies: a read past caplen
        // would fall outside the buffer.
        const std::vector<uint8_t> exact(whole.begin(), whole.begin() + static_cast<long>(caplen));
        endpoint s{}, d{};
        ASSERT_EQ(get_pair_key(packet_bytes(exact.data(), exact.size()), s, d), PLACED) << caplen;
        const uint16_t expected = caplen == whole.size() ? 1 : 0;
        EXPECT_EQ(s.port, expected) << caplen;
        EXPECT_EQ(d.port, expected ? 2 : 0) << caplen;
    }
}

// Headers of the largest size chained past the 16-bit offsets: the walk ends, inside the capture.
TEST(pair_key, ipv6_chain_past_65535_takes_no_ports) {
    reset_settings();
    std::vector<extension_header> chain;
    // Each header is (255 + 1) x 8 = 2048 bytes; the first 32 name another destination-options
    // header and the 33rd names TCP. 33 x 2048 + 54 puts TCP at 67638, past 65535.
    for (int i = 0; i < 33; ++i) {  // 33 * 2048 bytes
        chain.push_back(extension(60, i < 32 ? 60 : 6, 255));
    }
    const auto bytes = v6_chain(chain);
    ASSERT_GT(bytes.size(), 65536u);
    endpoint s{}, d{};
    ASSERT_EQ(get_pair_key(packet_bytes(bytes.data(), bytes.size()), s, d), PLACED);
    EXPECT_EQ(s.port, 0);
    // 31 of them still end below the limit, and the TCP header after them is read.
    chain.resize(31);
    // The 31st header named another extension header, so it is replaced by one that names TCP to
    // end the chain there.
    chain.back() = extension(60, 6, 255);
    const auto shorter = v6_chain(chain);
    s = d = endpoint{};
    ASSERT_EQ(get_pair_key(packet_bytes(shorter.data(), shorter.size()), s, d), PLACED);
    EXPECT_EQ(s.port, 1);
}

// "--ports": UDP, UDP-Lite, SCTP and DCCP lead with the two ports as TCP
// does. Over IPv4 (with and without options) and IPv6 (bare and behind
// extension headers), cut at every byte up to the end of the ports: the ports
// are taken once their four bytes are captured, only where ports are taken at
// all, and the reply's key is the same pair.
TEST(pair_key, ports_asked_are_taken_from_every_carrier_once_captured) {
    struct family_case {
        const char *name;
        // Each builder takes the transport's protocol number, its bytes, and whether to swap the
        // addresses for the reply direction.
        std::vector<uint8_t> (*packet)(uint8_t protocol, const std::vector<uint8_t> &transport, bool reply);
    };
    const std::vector<family_case> families = {
        {"ipv4",
         [](uint8_t protocol, const std::vector<uint8_t> &transport, bool reply) {
             return ethernet(
                 0x0800,
                 concat({ipv4_header(reply ? "10.0.0.2" : "10.0.0.1", reply ? "10.0.0.1" : "10.0.0.2", protocol),
                         transport}));
         }},
        {"ipv4_options",
         [](uint8_t protocol, const std::vector<uint8_t> &transport, bool reply) {
             return ethernet(
                 0x0800,
                 concat({ipv4_header(reply ? "10.0.0.2" : "10.0.0.1", reply ? "10.0.0.1" : "10.0.0.2", protocol, 7),
                         std::vector<uint8_t>(8, 0x01), transport}));
         }},
        {"ipv6",
         [](uint8_t protocol, const std::vector<uint8_t> &transport, bool reply) {
             return ethernet(0x86DD, concat({ipv6_header(reply ? "2001:db8::2" : "2001:db8::1",
                                                         reply ? "2001:db8::1" : "2001:db8::2", protocol),
                                             transport}));
         }},
        {"ipv6_extensions",
         [](uint8_t protocol, const std::vector<uint8_t> &transport, bool reply) {
             const std::vector<extension_header> chain = {extension(0, 60, 0), extension(60, 43, 1),
                                                          extension(43, 44, 0), fragment(protocol, 0, false)};
             std::vector<uint8_t> headers;
             for (const extension_header &h : chain) {
                 headers.insert(headers.end(), h.bytes.begin(), h.bytes.end());
             }
             return ethernet(
                 0x86DD,
                 concat({ipv6_header(reply ? "2001:db8::2" : "2001:db8::1", reply ? "2001:db8::1" : "2001:db8::2", 0),
                         headers, transport}));
         }},
    };
    const std::vector<std::pair<const char *, uint8_t>> carriers = {
        {"udp", 17}, {"udp-lite", 136}, {"sctp", 132}, {"dccp", 33}};
    struct setting {
        const char *name;
        pairing_settings pairing;
        bool ports;  // whether the ports are taken
    };
    // Fields left out of each designated initializer keep their defaults. Ports are expected only
    // when udp_like_ports is on and use_ports is not turned off, so the three rows with use_ports
    // false expect none even though --ports is given.
    const std::vector<setting> settings = {
        {"default", {}, false},
        {"--ports", {.udp_like_ports = true}, true},
        {"--ports --notcp", {.use_ports = false, .udp_like_ports = true}, false},
        {"--ports --p4 24", {.use_ports = false, .udp_like_ports = true, .v4_prefix_bytes = 3}, false},
        {"--ports --p6 64", {.use_ports = false, .udp_like_ports = true, .v6_prefix_bytes = 8}, false},
        {"--ports --inner", {.udp_like_ports = true, .innermost = true}, true},
    };
    for (const family_case &f : families) {
        for (const auto &[carrier, protocol] : carriers) {
            // The ports, then bytes of each transport's header that play no part.
            const auto transport = [&](bool reply) {
                // The forward packet goes from port 50123 to 443 and the reply from 443 to 50123;
                // the twelve 0xC3 bytes fill out a 16-byte transport header.
                return concat({be16(reply ? 443 : 50123), be16(reply ? 50123 : 443), std::vector<uint8_t>(12, 0xC3)});
            };
            const std::vector<uint8_t> forward = f.packet(protocol, transport(false), false);
            const std::vector<uint8_t> reply = f.packet(protocol, transport(true), true);
            // The transport comes last in every packet, so its size from the end gives the offset
            // of the first port byte.
            const size_t ports_at = forward.size() - transport(false).size();
            for (const setting &set : settings) {
                // Five lengths, from no port bytes through all four.
                for (size_t caplen = ports_at; caplen <= ports_at + 4; ++caplen) {
                    SCOPED_TRACE(std::string(f.name) + " " + carrier + " " + set.name + ", " +
                                 std::to_string(caplen - ports_at) + " bytes of the ports");
                    const bool taken = set.ports && caplen == ports_at + 4;
                    reset_settings();
                    pairing = set.pairing;
                    endpoint s{}, d{}, reply_s{}, reply_d{};
                    // packet_bytes takes caplen as the length, so only that many bytes of the full
                    // packet are offered to get_pair_key.
                    ASSERT_EQ(get_pair_key(packet_bytes(forward.data(), caplen), s, d), PLACED);
                    ASSERT_EQ(get_pair_key(packet_bytes(reply.data(), caplen), reply_s, reply_d), PLACED);
                    EXPECT_EQ(s.port, taken ? 50123 : 0);
                    EXPECT_EQ(d.port, taken ? 443 : 0);
                    // The reply's source must equal the forward destination, and the other way
                    // round, in every setting row, including those where no ports are taken.
                    EXPECT_EQ(reply_s, d);
                    EXPECT_EQ(reply_d, s);
                }
            }
        }
    }
}

// TCP is taken as it always was, whatever "--ports" says: its whole 20-byte
// header, or no ports.
TEST(pair_key, ports_asked_leave_tcp_as_it_was) {
    const auto bytes = tcp4("10.0.0.1", 21, "10.0.0.2", 25).bytes;
    for (const bool udp_like_ports : {false, true}) {
        reset_settings();
        pairing.udp_like_ports = udp_like_ports;
        // tcp4 gives 14 + 20 + 20 = 54 bytes; from 34 to 53 the TCP header is partial, so the
        // source port is 21 only at 54, with udp_like_ports on or off.
        for (size_t caplen = 14 + 20; caplen <= bytes.size(); ++caplen) {
            endpoint s{}, d{};
            ASSERT_EQ(get_pair_key(packet_bytes(bytes.data(), caplen), s, d), PLACED);
            EXPECT_EQ(s.port, caplen == bytes.size() ? 21 : 0) << caplen;
        }
    }
}

TEST(pair_key, notcp_leaves_ports_zero) {
    reset_settings();
    pairing.use_ports = false;
    const auto bytes = tcp4("10.0.0.1", 21, "10.0.0.2", 25).bytes;
    endpoint s{}, d{};
    // With use_ports off, the addresses are still taken and both ports stay 0.
    ASSERT_EQ(get_pair_key(packet_bytes(bytes), s, d), PLACED);
    EXPECT_EQ(s, make_endpoint(A1, 0));
    EXPECT_EQ(d, make_endpoint(A2, 0));
}

TEST(pair_key, prefixes_mask_only_their_own_family) {
    reset_settings();
    pairing.use_ports = false;
    pairing.v4_prefix_bytes = 3;
    pairing.v6_prefix_bytes = 2;
    // Three prefix bytes keep 10.1.2 and zero the last byte, so both hosts become the same
    // endpoint 10.1.2.0.
    const auto v4a = tcp4("10.1.2.3", 1, "10.1.2.200", 2).bytes;
    endpoint s{}, d{};
    ASSERT_EQ(get_pair_key(packet_bytes(v4a), s, d), PLACED);
    EXPECT_EQ(s, make_endpoint({10, 1, 2, 0}, 0));
    EXPECT_EQ(d, make_endpoint({10, 1, 2, 0}, 0));
    // Two prefix bytes keep 20 01 and fe 80 and zero the other fourteen; the IPv4 setting of 3
    // does not change IPv6 addresses.
    const auto v6 = tcp6("2001:db8::1", 80, "fe80::2", 4000).bytes;
    s = d = endpoint{};
    ASSERT_EQ(get_pair_key(packet_bytes(v6), s, d), PLACED);
    EXPECT_EQ(s, make_endpoint({0x20, 0x01}, 0));
    EXPECT_EQ(d, make_endpoint({0xfe, 0x80}, 0));
    // A prefix of 0 bytes zeroes the whole IPv4 address; with ports off, the key equals a zeroed
    // endpoint.
    pairing.v4_prefix_bytes = 0;
    s = d = endpoint{};
    ASSERT_EQ(get_pair_key(packet_bytes(v4a), s, d), PLACED);
    EXPECT_EQ(s, endpoint{});
    EXPECT_EQ(d, endpoint{});
}

TEST(pair_key, ipv6_address_equal_to_an_ipv4_one_is_the_same_endpoint) {
    reset_settings();
    const auto v4 = tcp4("10.0.0.1", 80, "10.0.0.2", 90).bytes;
    const auto v6 = tcp6("a00:1::", 80, "a00:2::", 90).bytes;
    endpoint s4{}, d4{}, s6{}, d6{};
    ASSERT_EQ(get_pair_key(packet_bytes(v4), s4, d4), PLACED);
    ASSERT_EQ(get_pair_key(packet_bytes(v6), s6, d6), PLACED);
    EXPECT_EQ(s4, s6);
    EXPECT_EQ(d4, d6);
}

TEST(mask_address, zeroes_from_the_first_byte_not_kept_to_the_family_length) {
    std::array<uint8_t, 16> a;
    a.fill(0xFF);
    // As the checks show, the second argument is how many leading bytes are kept and the third the
    // family's length; here bytes 1 to 3 are zeroed and byte 4 onward is not touched.
    mask_address(a, 1, 4);
    EXPECT_EQ(a[0], 0xFF);
    EXPECT_EQ(a[1] | a[2] | a[3], 0);
    EXPECT_EQ(a[4], 0xFF);  // past the IPv4 length: untouched
    a.fill(0xFF);
    // Keeping as many bytes as the family length is a no-op, so after both calls all 16 bytes are
    // still 0xFF.
    mask_address(a, 16, 16);
    mask_address(a, 4, 4);
    EXPECT_EQ(std::count(a.begin(), a.end(), 0xFF), 16);
}

TEST(pair_key, arbitrary_bytes_of_any_length_are_read_safely) {
    // A fixed seed makes each run draw the same packets, so a failure repeats.
    std::mt19937 random(12345);
    for (const int linktype : {1, 276}) {
        reset_settings(4, linktype);
        for (int round = 0; round < 20000; ++round) {
            // Lengths from 0 to 119 bytes, so very short and empty captures are covered too.
            std::vector<uint8_t> bytes(random() % 120);
            for (auto &b : bytes) {
                b = static_cast<uint8_t>(random());
            }
            // Bias the type fields towards the ones the walk acts on.
            static constexpr uint16_t types[] = {0x0800, 0x86DD, 0x8100, 0x88A8, 0x8926, 0x9100};
            // Type fields start at 12 after the Ethernet addresses and at 0 for link type 276;
            // steps of 4 to 6 bytes line up with tag sizes, and at + 1 < size keeps both written
            // bytes inside the packet.
            for (size_t at = linktype == 276 ? 0 : 12; at + 1 < bytes.size(); at += 4 + random() % 3) {
                if (random() % 2) {
                    const auto t = be16(types[random() % std::size(types)]);
                    bytes[at] = t[0];
                    bytes[at + 1] = t[1];
                }
            }
            endpoint s{}, d{};
            if (get_pair_key(packet_bytes(bytes.data(), bytes.size()), s, d) == PLACED) {
                // Every placed key must classify to an index below placement.num_outputs; unplaced
                // packets are not classified.
                EXPECT_LT(classify_pair(s, d), placement.num_outputs);
            }
        }
    }
}

}  // namespace
