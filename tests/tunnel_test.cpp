// "--inner": the pair key of the innermost packet of tunnels, on crafted
// frames, on whole runs of the binary, and on real captures.
#include "support/pair_key.h"
#include "support/run.h"
#include "support/settings.h"
#include "support/traces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

namespace fs = std::filesystem;

namespace {

const std::string OUT_A = "10.0.0.1";
const std::string OUT_B = "10.0.0.2";
const std::string OUT6_A = "2001:db8::a";
const std::string OUT6_B = "2001:db8::b";
const std::string MID_A = "172.16.0.1";
const std::string MID_B = "172.16.0.2";
const std::string MID6_A = "fd01::1";
const std::string MID6_B = "fd01::2";
const std::string IN_A = "192.168.1.1";
const std::string IN_B = "192.168.1.2";
const std::string IN6_A = "fd00::1";
const std::string IN6_B = "fd00::2";

const std::vector<uint8_t> INNER4 = concat({ipv4_header(IN_A, IN_B, 6), tcp_header(1000, 80)});
const std::vector<uint8_t> INNER6 = concat({ipv6_header(IN6_A, IN6_B, 6), tcp_header(1000, 80)});

std::vector<uint8_t> over4(uint8_t protocol, const std::vector<uint8_t> &payload) {
    return ethernet(0x0800, concat({ipv4_header(OUT_A, OUT_B, protocol), payload}));
}

std::vector<uint8_t> over6(uint8_t next_header, const std::vector<uint8_t> &payload) {
    return ethernet(0x86DD, concat({ipv6_header(OUT6_A, OUT6_B, next_header), payload}));
}

std::vector<uint8_t> to_port(uint16_t port, const std::vector<uint8_t> &payload) {
    return concat({udp_header(40000, port), payload});
}

std::vector<uint8_t> cut_to(std::vector<uint8_t> bytes, size_t caplen) {
    bytes.resize(caplen);
    return bytes;
}

std::vector<uint8_t> vlan(uint16_t next) {
    return concat({{0x00, 0x05}, be16(next)});
}

// A GTP-U extension header of `words` 4-byte units naming the next one.
std::vector<uint8_t> gtpu_extension(uint8_t words, uint8_t next) {
    std::vector<uint8_t> e(4u * words, 0x00);
    e[0] = words;
    e.back() = next;
    return e;
}

// Cisco metadata as GRE carries it: the type of what follows first, then
// version 1, length 1, an option and the group tag.
std::vector<uint8_t> cisco_metadata(uint16_t next) {
    return concat({be16(next), {0x01, 0x01, 0x00, 0x01, 0x00, 0x2a}});
}

const std::vector<uint8_t> WCCP_REDIRECT = {0x00, 0x00, 0x00, 0x00};  // service 0, no alternate bucket

// PIM version 2, a Register, then its flags (border and null-register bits clear).
const std::vector<uint8_t> PIM_REGISTER = {0x21, 0x00, 0x12, 0x34, 0x00, 0x00, 0x00, 0x00};

const std::vector<uint8_t> ETHERIP = {0x30, 0x00};  // version 3

std::vector<uint8_t> vxlan_gpe(uint8_t next) {
    return {0x0c, 0x00, 0x00, next, 0x00, 0x00, 0x2a, 0x00};  // VNI and next protocol present
}

// NSH of `words` 4-byte words, MD type 2, naming `next`.
std::vector<uint8_t> nsh(uint8_t words, uint8_t next) {
    std::vector<uint8_t> h = {0x00, words, 0x02, next, 0x00, 0x00, 0x2a, 0xff};
    h.resize(std::max<size_t>(4u * words, 8), 0x0c);
    return h;
}

// An L2TP version 2 data message: the flags' optional fields, tunnel 7, session 9.
std::vector<uint8_t> l2tp(uint8_t flags, uint16_t offset_size = 0) {
    std::vector<uint8_t> h = {flags, 0x02};
    if ((flags & 0x40) != 0) {
        h.insert(h.end(), {0x00, 0x00});  // length
    }
    h.insert(h.end(), {0x00, 0x07, 0x00, 0x09});
    if ((flags & 0x08) != 0) {
        h.insert(h.end(), {0x00, 0x01, 0x00, 0x02});  // Ns, Nr
    }
    if ((flags & 0x02) != 0) {
        h = concat({h, be16(offset_size), std::vector<uint8_t>(offset_size, 0xEE)});
    }
    return h;
}

// PPP in HDLC-like framing, then the protocol: IPv4 or IPv6 by the packet.
std::vector<uint8_t> ppp_for(const std::vector<uint8_t> &ip) {
    return concat({{0xFF, 0x03}, be16(ip[0] >> 4 == 4 ? 0x0021 : 0x0057)});
}

// Teredo's indications: authentication with a client name and a value of the
// given lengths, and the origin's port and address (obscured).
std::vector<uint8_t> teredo_authentication(uint8_t name, uint8_t value) {
    return concat({{0x00, 0x01, name, value}, std::vector<uint8_t>(name + value, 0x61), std::vector<uint8_t>(9, 0x00)});
}

const std::vector<uint8_t> TEREDO_ORIGIN = {0x00, 0x00, 0xf2, 0x27, 0x3f, 0xff, 0xfe, 0xfd};

// An IPv4 header with its flags and fragment offset field set.
std::vector<uint8_t> fragment4(std::vector<uint8_t> header, uint16_t flags_and_offset) {
    header[6] = static_cast<uint8_t>(flags_and_offset >> 8);
    header[7] = static_cast<uint8_t>(flags_and_offset);
    return header;
}

// An IPv6 Fragment header: next header, offset in 8-byte units, more fragments.
std::vector<uint8_t> fragment6(uint8_t next, uint16_t offset, bool more) {
    const uint16_t field = static_cast<uint16_t>(offset << 3 | (more ? 1 : 0));
    return concat({{next, 0}, be16(field), {0x00, 0x00, 0x12, 0x34}});
}

endpoint end_of(const std::string &address, uint16_t port) {
    endpoint e{};
    if (address.find(':') != std::string::npos) {
        EXPECT_EQ(inet_pton(AF_INET6, address.c_str(), e.address.data()), 1);
    } else {
        EXPECT_EQ(inet_pton(AF_INET, address.c_str(), e.address.data()), 1);
    }
    e.port = port;
    return e;
}

struct pair_of_ends {
    bool found;
    endpoint source;
    endpoint destination;
};

bool operator==(const pair_of_ends &a, const pair_of_ends &b) {
    return a.found == b.found && (!a.found || (a.source == b.source && a.destination == b.destination));
}

std::ostream &operator<<(std::ostream &os, const pair_of_ends &p) {
    if (!p.found) {
        return os << "unplaced";
    }
    for (const endpoint *e : {&p.source, &p.destination}) {
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, e->address.data(), text, sizeof text);
        os << "[" << text << "]:" << e->port << " ";
    }
    return os;
}

// In a buffer of exactly its size, so that a read past caplen is caught by the sanitizer build.
pair_of_ends key_of(const std::vector<uint8_t> &bytes) {
    const std::vector<uint8_t> exact(bytes);
    pair_of_ends p{false, {}, {}};
    p.found = get_pair_key(packet_bytes(exact.data(), exact.size()), p.source, p.destination) == PLACED;
    return p;
}

pair_of_ends ends(const std::string &a, uint16_t a_port, const std::string &b, uint16_t b_port) {
    return {true, end_of(a, a_port), end_of(b, b_port)};
}

const pair_of_ends INNER4_KEY = ends(IN_A, 1000, IN_B, 80);
const pair_of_ends INNER6_KEY = ends(IN6_A, 1000, IN6_B, 80);
const pair_of_ends MIDDLE_KEY = ends(MID_A, 0, MID_B, 0);

// The outermost header's pair: none of the cases carries TCP outside.
pair_of_ends outer_key(const std::vector<uint8_t> &frame) {
    return frame[12] == 0x08 ? ends(OUT_A, 0, OUT_B, 0) : ends(OUT6_A, 0, OUT6_B, 0);
}

enum class holds { inner4, inner6, middle, outer };

struct tunnel_case {
    const char *name;
    std::vector<uint8_t> frame;
    holds expected;
};

void PrintTo(const tunnel_case &c, std::ostream *os) {
    *os << c.name;
}

pair_of_ends expected_key(const tunnel_case &c) {
    switch (c.expected) {
    case holds::inner4:
        return INNER4_KEY;
    case holds::inner6:
        return INNER6_KEY;
    case holds::middle:
        return MIDDLE_KEY;
    case holds::outer:
        break;
    }
    return outer_key(c.frame);
}

class tunnel : public testing::TestWithParam<tunnel_case> {
protected:
    void TearDown() override { reset_settings(); }
};

TEST_P(tunnel, inner_pairs_by_the_innermost_packet) {
    reset_settings();
    pairing.innermost = true;
    EXPECT_EQ(key_of(GetParam().frame), expected_key(GetParam()));
}

TEST_P(tunnel, without_inner_pairs_by_the_outer_header) {
    reset_settings();
    EXPECT_EQ(key_of(GetParam().frame), outer_key(GetParam().frame));
}

// An IP header of a case's frame, by where its addresses end.
struct level {
    size_t addresses_end;  // its first 20 (IPv4) or 40 (IPv6) bytes
    pair_of_ends key;      // its addresses, no ports
};

// The IP headers of a frame, outermost first, found by the addresses that the
// cases give each level.
std::vector<level> levels_of(const std::vector<uint8_t> &frame) {
    std::vector<std::pair<size_t, level>> found;
    for (const auto &[a, b] :
         {std::pair{OUT_A, OUT_B}, {OUT6_A, OUT6_B}, {MID_A, MID_B}, {MID6_A, MID6_B}, {IN_A, IN_B}, {IN6_A, IN6_B}}) {
        const bool v6 = a.find(':') != std::string::npos;
        const size_t length = v6 ? 16 : 4;
        const pair_of_ends key = ends(a, 0, b, 0);
        std::vector<uint8_t> addresses(key.source.address.begin(), key.source.address.begin() + length);
        addresses.insert(addresses.end(), key.destination.address.begin(), key.destination.address.begin() + length);
        const auto at = std::search(frame.begin(), frame.end(), addresses.begin(), addresses.end());
        if (at != frame.end()) {
            const size_t header = static_cast<size_t>(at - frame.begin()) - (v6 ? 8 : 12);
            found.push_back({header, {header + (v6 ? 40 : 20), key}});
        }
    }
    std::sort(found.begin(), found.end(), [](const auto &x, const auto &y) { return x.first < y.first; });
    std::vector<level> levels;
    for (const auto &f : found) {
        levels.push_back(f.second);
    }
    return levels;
}

// Cut at every length: the walk goes from the outer header to each header
// inside exactly when that header's addresses are captured, as far as the
// whole frame's walk goes (the innermost packet ends the frame, its TCP header
// last), and takes the innermost packet's ports when its TCP header is
// captured. The packet is never unplaced once the outer addresses are captured.
TEST_P(tunnel, each_header_cut_short_leaves_the_header_reached_so_far) {
    const tunnel_case &c = GetParam();
    reset_settings();
    pairing.innermost = true;
    const pair_of_ends whole = expected_key(c);
    pair_of_ends whole_addresses = whole;
    whole_addresses.source.port = whole_addresses.destination.port = 0;
    std::vector<level> path = levels_of(c.frame);
    const auto last = std::find_if(path.begin(), path.end(), [&](const level &l) { return l.key == whole_addresses; });
    ASSERT_NE(last, path.end());
    path.erase(last + 1, path.end());
    for (size_t caplen = 0; caplen <= c.frame.size(); ++caplen) {
        SCOPED_TRACE(caplen);
        pair_of_ends expected{false, {}, {}};
        for (const level &l : path) {
            if (caplen >= l.addresses_end) {
                expected = l.key;
            }
        }
        if (caplen >= path.back().addresses_end + 20) {
            expected = whole;
        }
        EXPECT_EQ(key_of(std::vector<uint8_t>(c.frame.begin(), c.frame.begin() + caplen)), expected);
    }
}

// Arbitrary bytes in place of any of the frame's: every read stays in the captured bytes.
TEST_P(tunnel, damaged_frames_are_read_safely) {
    reset_settings();
    pairing.innermost = true;
    std::mt19937 random(24);
    const std::vector<uint8_t> &frame = GetParam().frame;
    for (int round = 0; round < 300; ++round) {
        std::vector<uint8_t> bytes = frame;
        for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
            bytes[14 + random() % (bytes.size() - 14)] = static_cast<uint8_t>(random());
        }
        bytes.resize(14 + random() % (bytes.size() - 13));
        const pair_of_ends p = key_of(bytes);
        if (p.found) {
            EXPECT_LT(classify_pair(p.source, p.destination), placement.num_outputs);
        }
    }
}

const std::vector<uint8_t> ETHERNET4 = ethernet(0x0800, INNER4);
const std::vector<uint8_t> ETHERNET6 = ethernet(0x86DD, INNER6);
const std::vector<uint8_t> TAGGED4 = ethernet(0x8100, concat({vlan(0x0800), INNER4}));
const std::vector<uint8_t> TAGGED6 = ethernet(0x88A8, concat({vlan(0x8100), vlan(0x86DD), INNER6}));

INSTANTIATE_TEST_SUITE_P(
    ip_in_ip, tunnel,
    testing::Values(tunnel_case{"ipv4_in_ipv4", over4(4, INNER4), holds::inner4},
                    tunnel_case{"ipv6_in_ipv4", over4(41, INNER6), holds::inner6},
                    tunnel_case{"ipv4_in_ipv6", over6(4, INNER4), holds::inner4},
                    tunnel_case{"ipv6_in_ipv6", over6(41, INNER6), holds::inner6},
                    tunnel_case{"ipv6_after_extension_headers",
                                over6(0, concat({{60, 0, 1, 4, 0, 0, 0, 0}, {41, 0, 1, 4, 0, 0, 0, 0}, INNER6})),
                                holds::inner6},
                    tunnel_case{"outer_options_stepped_over",
                                ethernet(0x0800, concat({ipv4_header(OUT_A, OUT_B, 4, 6), {1, 1, 1, 0}, INNER4})),
                                holds::inner4},
                    tunnel_case{"esp_not_a_tunnel", over4(50, INNER4), holds::outer},
                    tunnel_case{"udp_to_another_port", over4(17, to_port(53, INNER4)), holds::outer}));

INSTANTIATE_TEST_SUITE_P(
    gre, tunnel,
    testing::Values(
        tunnel_case{"gre_ipv4", over4(47, concat({gre_header(0x0800), INNER4})), holds::inner4},
        tunnel_case{"gre_ipv6_over_ipv6", over6(47, concat({gre_header(0x86DD), INNER6})), holds::inner6},
        tunnel_case{"gre_checksum_key_sequence", over4(47, concat({gre_header(0x0800, 0xB0), INNER4})), holds::inner4},
        tunnel_case{"gre_key", over6(47, concat({gre_header(0x86DD, 0x20), INNER6})), holds::inner6},
        tunnel_case{"gre_checksum", over4(47, concat({gre_header(0x0800, 0x80), INNER4})), holds::inner4},
        tunnel_case{"gre_ethernet", over4(47, concat({gre_header(0x6558, 0x20), ETHERNET4})), holds::inner4},
        tunnel_case{"gre_ethernet_tagged", over6(47, concat({gre_header(0x6558), TAGGED6})), holds::inner6},
        tunnel_case{"gre_tag_type", over4(47, concat({gre_header(0x8100), vlan(0x0800), INNER4})), holds::inner4},
        tunnel_case{"gre_mpls", over4(47, concat({gre_header(0x8847), mpls_labels({16, 17}), INNER6})), holds::inner6},
        tunnel_case{"gre_routing_flag", over4(47, concat({gre_header(0x0800, 0x40), INNER4})), holds::outer},
        tunnel_case{"gre_version_1", over4(47, concat({{0x30, 0x01}, be16(0x0800), {0, 0, 0, 0, 0, 0, 0, 0}, INNER4})),
                    holds::outer},
        tunnel_case{"gre_unknown_type", over4(47, concat({gre_header(0x1234), INNER4})), holds::outer},
        tunnel_case{"gre_arp", over4(47, concat({gre_header(0x0806), INNER4})), holds::outer},
        tunnel_case{"erspan_i", over4(47, concat({gre_header(0x88BE), TAGGED4})), holds::inner4},
        tunnel_case{"erspan_ii", over4(47, concat({gre_header(0x88BE, 0x10), erspan_ii_header(), ETHERNET6})),
                    holds::inner6},
        tunnel_case{"erspan_ii_over_ipv6", over6(47, concat({gre_header(0x88BE, 0x10), erspan_ii_header(), TAGGED4})),
                    holds::inner4},
        tunnel_case{"erspan_iii", over4(47, concat({gre_header(0x22EB, 0x10), erspan_iii_header(false), ETHERNET4})),
                    holds::inner4},
        tunnel_case{"erspan_iii_platform_subheader",
                    over6(47, concat({gre_header(0x22EB, 0x10), erspan_iii_header(true), TAGGED6})), holds::inner6}));

INSTANTIATE_TEST_SUITE_P(
    vxlan_and_geneve, tunnel,
    testing::Values(
        tunnel_case{"vxlan", over4(17, to_port(4789, concat({vxlan_header(), ETHERNET4}))), holds::inner4},
        tunnel_case{"vxlan_linux_port", over4(17, to_port(8472, concat({vxlan_header(), ETHERNET6}))), holds::inner6},
        tunnel_case{"vxlan_over_ipv6", over6(17, to_port(4789, concat({vxlan_header(), TAGGED6}))), holds::inner6},
        tunnel_case{"vxlan_tagged", over4(17, to_port(8472, concat({vxlan_header(), TAGGED4}))), holds::inner4},
        tunnel_case{"vxlan_arp_inside", over4(17, to_port(4789, concat({vxlan_header(), ethernet(0x0806, INNER4)}))),
                    holds::outer},
        tunnel_case{"vxlan_port_as_source_only",
                    over4(17, concat({udp_header(4789, 40000), vxlan_header(), ETHERNET4})), holds::outer},
        tunnel_case{"geneve_ethernet", over4(17, to_port(6081, concat({geneve_header(0x6558), ETHERNET4}))),
                    holds::inner4},
        tunnel_case{"geneve_ipv4", over6(17, to_port(6081, concat({geneve_header(0x0800), INNER4}))), holds::inner4},
        tunnel_case{"geneve_options", over4(17, to_port(6081, concat({geneve_header(0x86DD, 3), INNER6}))),
                    holds::inner6},
        tunnel_case{"geneve_options_ethernet", over4(17, to_port(6081, concat({geneve_header(0x6558, 63), TAGGED4}))),
                    holds::inner4},
        tunnel_case{"geneve_version_1",
                    over4(17, to_port(6081, concat({{0x40, 0x00}, be16(0x0800), {0, 0, 0, 0}, INNER4}))), holds::outer},
        tunnel_case{"geneve_unknown_type", over4(17, to_port(6081, concat({geneve_header(0x1234), INNER4}))),
                    holds::outer}));

INSTANTIATE_TEST_SUITE_P(
    gtpu, tunnel,
    testing::Values(
        tunnel_case{"gtpu_ipv4", over4(17, to_port(2152, concat({gtpu_header(), INNER4}))), holds::inner4},
        tunnel_case{"gtpu_ipv6_over_ipv6", over6(17, to_port(2152, concat({gtpu_header(), INNER6}))), holds::inner6},
        tunnel_case{"gtpu_sequence_number",
                    over4(17, to_port(2152, concat({{0x32, 0xFF, 0, 0, 0, 0, 0, 7, 0, 1, 0, 0}, INNER4}))),
                    holds::inner4},
        tunnel_case{"gtpu_n_pdu_number",
                    over4(17, to_port(2152, concat({{0x31, 0xFF, 0, 0, 0, 0, 0, 7, 0, 0, 9, 0}, INNER6}))),
                    holds::inner6},
        tunnel_case{"gtpu_one_extension",
                    over4(17, to_port(2152, concat({gtpu_header(255, gtpu_extension(1, 0)), INNER4}))), holds::inner4},
        tunnel_case{
            "gtpu_extension_chain",
            over4(17, to_port(2152, concat({gtpu_header(255, concat({gtpu_extension(2, 0x85), gtpu_extension(1, 0x40),
                                                                     gtpu_extension(3, 0)})),
                                            INNER6}))),
            holds::inner6},
        tunnel_case{"gtpu_extension_of_zero_length",
                    over4(17, to_port(2152, concat({gtpu_header(255, concat({gtpu_extension(1, 0x85), {0, 0, 0, 0}})),
                                                    INNER4}))),
                    holds::outer},
        tunnel_case{"gtpu_echo_request", over4(17, to_port(2152, concat({gtpu_header(1), INNER4}))), holds::outer},
        tunnel_case{"gtpu_end_marker", over4(17, to_port(2152, concat({gtpu_header(254), INNER4}))), holds::outer},
        tunnel_case{"gtpu_version_2", over4(17, to_port(2152, concat({{0x50, 0xFF, 0, 0, 0, 0, 0, 7}, INNER4}))),
                    holds::outer},
        tunnel_case{"gtp_prime", over4(17, to_port(2152, concat({{0x20, 0xFF, 0, 0, 0, 0, 0, 7}, INNER4}))),
                    holds::outer},
        tunnel_case{"gtpu_not_ip", over4(17, to_port(2152, concat({gtpu_header(), {0x50}, INNER4}))), holds::outer}));

INSTANTIATE_TEST_SUITE_P(
    gre_metadata_and_redirects, tunnel,
    testing::Values(
        tunnel_case{"cisco_metadata_ipv4",
                    over4(47, concat({gre_header(0x8909, 0x20), cisco_metadata(0x0800), INNER4})), holds::inner4},
        tunnel_case{"cisco_metadata_ipv6", over6(47, concat({gre_header(0x8909), cisco_metadata(0x86DD), INNER6})),
                    holds::inner6},
        tunnel_case{"cisco_metadata_tag",
                    over4(47, concat({gre_header(0x8909), cisco_metadata(0x8100), vlan(0x86DD), INNER6})),
                    holds::inner6},
        tunnel_case{"cisco_metadata_arp", over4(47, concat({gre_header(0x8909), cisco_metadata(0x0806), INNER4})),
                    holds::outer},
        tunnel_case{"wccp_redirect", over4(47, concat({gre_header(0x883E), WCCP_REDIRECT, INNER4})), holds::inner4},
        tunnel_case{"wccp_without_redirect_header", over4(47, concat({gre_header(0x883E), INNER4})), holds::outer},
        tunnel_case{"wccp_ipv6_inside", over4(47, concat({gre_header(0x883E), WCCP_REDIRECT, INNER6})), holds::outer}));

INSTANTIATE_TEST_SUITE_P(
    pim_and_ethernet_in_ip, tunnel,
    testing::Values(
        tunnel_case{"pim_register_ipv4", over4(103, concat({PIM_REGISTER, INNER4})), holds::inner4},
        tunnel_case{"pim_register_ipv6_over_ipv6", over6(103, concat({PIM_REGISTER, INNER6})), holds::inner6},
        tunnel_case{"pim_hello", over4(103, concat({{0x20, 0x00, 0x12, 0x34, 0x00, 0x01, 0x00, 0x02}, INNER4})),
                    holds::outer},
        tunnel_case{"pim_version_1_register", over4(103, concat({{0x11, 0x00, 0x12, 0x34, 0, 0, 0, 0}, INNER4})),
                    holds::outer},
        tunnel_case{"pim_register_not_ip", over4(103, concat({PIM_REGISTER, {0x00}, INNER4})), holds::outer},
        tunnel_case{"ethernet_over_ipv6", over6(143, ETHERNET4), holds::inner4},
        tunnel_case{"ethernet_over_ipv4_tagged", over4(143, TAGGED6), holds::inner6},
        tunnel_case{"ethernet_after_a_routing_header", over6(43, concat({{143, 0, 4, 0, 0, 0, 0, 0}, ETHERNET6})),
                    holds::inner6},
        tunnel_case{"ethernet_over_ip_arp", over6(143, ethernet(0x0806, INNER4)), holds::outer},
        tunnel_case{"etherip", over4(97, concat({ETHERIP, ETHERNET4})), holds::inner4},
        tunnel_case{"etherip_over_ipv6_tagged", over6(97, concat({ETHERIP, TAGGED6})), holds::inner6}));

INSTANTIATE_TEST_SUITE_P(
    mpls_gpe_l2tp_teredo, tunnel,
    testing::Values(
        tunnel_case{"mpls_over_udp", over4(17, to_port(6635, concat({mpls_labels({16}), INNER4}))), holds::inner4},
        tunnel_case{"mpls_over_udp_two_labels", over6(17, to_port(6635, concat({mpls_labels({16, 17}), INNER6}))),
                    holds::inner6},
        tunnel_case{"mpls_over_udp_from_its_port_only",
                    over4(17, concat({udp_header(6635, 40000), mpls_labels({16}), INNER4})), holds::outer},
        tunnel_case{"vxlan_gpe_ipv4", over4(17, to_port(4790, concat({vxlan_gpe(1), INNER4}))), holds::inner4},
        tunnel_case{"vxlan_gpe_ipv6", over6(17, to_port(4790, concat({vxlan_gpe(2), INNER6}))), holds::inner6},
        tunnel_case{"vxlan_gpe_ethernet", over4(17, to_port(4790, concat({vxlan_gpe(3), TAGGED4}))), holds::inner4},
        tunnel_case{"vxlan_gpe_nsh_ipv4", over4(17, to_port(4790, concat({vxlan_gpe(4), nsh(6, 1), INNER4}))),
                    holds::inner4},
        tunnel_case{"vxlan_gpe_nsh_ethernet", over6(17, to_port(4790, concat({vxlan_gpe(4), nsh(2, 3), ETHERNET6}))),
                    holds::inner6},
        tunnel_case{"vxlan_gpe_mpls", over4(17, to_port(4790, concat({vxlan_gpe(5), mpls_labels({16}), INNER6}))),
                    holds::inner6},
        tunnel_case{"vxlan_gpe_unknown_next_protocol", over4(17, to_port(4790, concat({vxlan_gpe(0x7F), INNER4}))),
                    holds::outer},
        tunnel_case{"l2tp_ipv4", over4(17, to_port(1701, concat({l2tp(0x00), ppp_for(INNER4), INNER4}))),
                    holds::inner4},
        tunnel_case{"l2tp_every_optional_field",
                    over4(17, to_port(1701, concat({l2tp(0x4A, 3), ppp_for(INNER6), INNER6}))), holds::inner6},
        tunnel_case{"l2tp_priority_and_empty_offset",
                    over6(17, to_port(1701, concat({l2tp(0x03, 0), be16(0x0021), INNER4}))), holds::inner4},
        tunnel_case{"l2tp_from_its_port",
                    over4(17, concat({udp_header(1701, 40000), l2tp(0x40), ppp_for(INNER6), INNER6})), holds::inner6},
        tunnel_case{"l2tp_control_message",
                    over4(17, to_port(1701, concat({{0xC8, 0x02, 0, 12, 0, 7, 0, 9, 0, 0, 0, 0}, INNER4}))),
                    holds::outer},
        tunnel_case{"l2tp_version_3", over4(17, to_port(1701, concat({{0x00, 0x03, 0, 7, 0, 9}, INNER4}))),
                    holds::outer},
        tunnel_case{"l2tp_lcp", over4(17, to_port(1701, concat({l2tp(0x00), {0xFF, 0x03, 0xC0, 0x21}, INNER4}))),
                    holds::outer},
        tunnel_case{"teredo", over4(17, to_port(3544, INNER6)), holds::inner6},
        tunnel_case{"teredo_from_its_port", over4(17, concat({udp_header(3544, 40000), INNER6})), holds::inner6},
        tunnel_case{"teredo_origin", over4(17, concat({udp_header(3544, 40000), TEREDO_ORIGIN, INNER6})),
                    holds::inner6},
        tunnel_case{"teredo_authentication", over4(17, to_port(3544, concat({teredo_authentication(3, 2), INNER6}))),
                    holds::inner6},
        tunnel_case{"teredo_authentication_then_origin",
                    over4(17, to_port(3544, concat({teredo_authentication(0, 0), TEREDO_ORIGIN, INNER6}))),
                    holds::inner6},
        tunnel_case{"teredo_ipv4_inside", over4(17, to_port(3544, INNER4)), holds::outer}));

INSTANTIATE_TEST_SUITE_P(
    nested, tunnel,
    testing::Values(
        tunnel_case{"gre_in_vxlan_in_ipip",
                    over4(4, concat({ipv4_header(MID_A, MID_B, 17),
                                     to_port(4789, concat({vxlan_header(),
                                                           ethernet(0x86DD, concat({ipv6_header(MID6_A, MID6_B, 47),
                                                                                    gre_header(0x0800), INNER4}))}))})),
                    holds::inner4},
        tunnel_case{
            "gtpu_in_geneve",
            over6(17, to_port(6081, concat({geneve_header(0x6558),
                                            ethernet(0x0800, concat({ipv4_header(MID_A, MID_B, 17),
                                                                     to_port(2152, gtpu_header()), INNER6}))}))),
            holds::inner6},
        tunnel_case{
            "erspan_in_gre",
            over4(47, concat({gre_header(0x0800), ipv4_header(MID_A, MID_B, 47), gre_header(0x88BE), ETHERNET4})),
            holds::inner4},
        tunnel_case{"unknown_inside_holds_the_middle",
                    over4(47, concat({gre_header(0x0800), ipv4_header(MID_A, MID_B, 47), gre_header(0x1234), INNER4})),
                    holds::middle},
        tunnel_case{"middle_header_length_4_not_looked_into",
                    over4(4, concat({ipv4_header(MID_A, MID_B, 4, 4), INNER4})), holds::middle},
        tunnel_case{"middle_header_length_0_not_looked_into",
                    over4(4, concat({ipv4_header(MID_A, MID_B, 4, 0), INNER4})), holds::middle},
        tunnel_case{"outer_header_length_0_not_looked_into",
                    ethernet(0x0800, concat({ipv4_header(OUT_A, OUT_B, 4, 0), INNER4})), holds::outer},
        tunnel_case{"outer_header_length_4_not_looked_into",
                    ethernet(0x0800, concat({ipv4_header(OUT_A, OUT_B, 4, 4), INNER4})), holds::outer}));

// A later fragment holds no header of the packet inside; a first one does.
INSTANTIATE_TEST_SUITE_P(
    outer_fragments, tunnel,
    testing::Values(
        tunnel_case{
            "ipv4_first_fragment",
            ethernet(0x0800, concat({fragment4(ipv4_header(OUT_A, OUT_B, 47), 0x2000), gre_header(0x0800), INNER4})),
            holds::inner4},
        tunnel_case{
            "ipv4_later_fragment",
            ethernet(0x0800, concat({fragment4(ipv4_header(OUT_A, OUT_B, 47), 0x00B9), gre_header(0x0800), INNER4})),
            holds::outer},
        tunnel_case{"ipv4_last_fragment_of_many",
                    ethernet(0x0800, concat({fragment4(ipv4_header(OUT_A, OUT_B, 17), 0x2010),
                                             to_port(4789, concat({vxlan_header(), ETHERNET4}))})),
                    holds::outer},
        tunnel_case{"ipv6_first_fragment", over6(44, concat({fragment6(47, 0, true), gre_header(0x86DD), INNER6})),
                    holds::inner6},
        tunnel_case{"ipv6_later_fragment", over6(44, concat({fragment6(47, 185, false), gre_header(0x86DD), INNER6})),
                    holds::outer}));

TEST(tunnel_key, ports_of_a_later_inner_fragment_are_not_taken) {
    reset_settings();
    pairing.innermost = true;
    const auto frame =
        over4(47, concat({gre_header(0x0800), fragment4(ipv4_header(IN_A, IN_B, 6), 0x0010), tcp_header(1000, 80)}));
    EXPECT_EQ(key_of(frame), ends(IN_A, 0, IN_B, 0));
    reset_settings();
}

// An IPv4 header with its identification set.
std::vector<uint8_t> identified(std::vector<uint8_t> header, uint16_t identification) {
    header[4] = static_cast<uint8_t>(identification >> 8);
    header[5] = static_cast<uint8_t>(identification);
    return header;
}

// Fragments of a GRE packet between the outer hosts: the first holds GRE and
// what it carries, a later one only the rest of its bytes.
std::vector<uint8_t> outer_first(uint16_t identification, const std::vector<uint8_t> &carried,
                                 const std::string &from = OUT_A, const std::string &to = OUT_B) {
    return ethernet(0x0800, concat({identified(fragment4(ipv4_header(from, to, 47), 0x2000), identification),
                                    gre_header(carried[0] >> 4 == 4 ? 0x0800 : 0x86DD), carried}));
}

std::vector<uint8_t> outer_later(uint16_t identification, const std::string &from = OUT_A,
                                 const std::string &to = OUT_B) {
    return ethernet(0x0800, concat({identified(fragment4(ipv4_header(from, to, 47), 0x0006), identification),
                                    std::vector<uint8_t>(48, 0xAB)}));
}

// A later fragment of an outer packet cannot be looked into: it takes the pair
// its first fragment was placed by (the inner addresses and ports) when that
// first fragment is remembered, and keeps its outer pair otherwise.
TEST(tunnel_key, later_outer_fragments_take_the_pair_of_their_first) {
    reset_settings();
    pairing.innermost = true;
    const pair_of_ends outer = ends(OUT_A, 0, OUT_B, 0);
    EXPECT_EQ(key_of(outer_later(7)), outer) << "before its first fragment";
    EXPECT_EQ(key_of(outer_first(7, INNER4)), INNER4_KEY);
    EXPECT_EQ(key_of(outer_later(7)), INNER4_KEY);
    EXPECT_EQ(key_of(outer_later(7)), INNER4_KEY) << "every later fragment";
    EXPECT_EQ(key_of(outer_later(8)), outer) << "another datagram";
    EXPECT_EQ(key_of(outer_later(7, OUT_B, OUT_A)), ends(OUT_B, 0, OUT_A, 0)) << "the other direction's datagram";
    EXPECT_EQ(key_of(outer_first(7, INNER6)), INNER6_KEY);
    EXPECT_EQ(key_of(outer_later(7)), INNER6_KEY) << "a reused identification: the newest first fragment";
    // A first fragment whose tunnel leads nowhere is remembered with its own pair.
    EXPECT_EQ(key_of(ethernet(0x0800, concat({identified(fragment4(ipv4_header(OUT_A, OUT_B, 47), 0x2000), 9),
                                              gre_header(0x1234), INNER4}))),
              outer);
    EXPECT_EQ(key_of(outer_later(9)), outer);

    // IPv6: the Fragment header's identification names the datagram.
    const auto first6 = over6(44, concat({fragment6(47, 0, true), gre_header(0x0800), INNER4}));
    const auto later6 = over6(44, concat({fragment6(47, 6, false), std::vector<uint8_t>(48, 0xAB)}));
    EXPECT_EQ(key_of(first6), INNER4_KEY);
    EXPECT_EQ(key_of(later6), INNER4_KEY);
    reset_settings();
}

// Without ports the memory is still used: the first fragment's pair is the
// inner addresses, which its later fragments do not hold.
TEST(tunnel_key, later_outer_fragments_follow_without_ports_too) {
    for (const bool ports : {false, true}) {
        SCOPED_TRACE(ports);
        reset_settings();
        pairing.innermost = true;
        pairing.use_ports = ports;
        pairing.v4_prefix_bytes = ports ? 4 : 3;
        const pair_of_ends inside = ports ? INNER4_KEY : ends("192.168.1.0", 0, "192.168.1.0", 0);
        EXPECT_EQ(key_of(outer_later(3)), ports ? ends(OUT_A, 0, OUT_B, 0) : ends("10.0.0.0", 0, "10.0.0.0", 0));
        EXPECT_EQ(key_of(outer_first(3, INNER4)), inside);
        EXPECT_EQ(key_of(outer_later(3)), inside);
    }
    reset_settings();
}

// An IP packet inside VXLAN between the outer hosts (from B to A for a reply).
std::vector<uint8_t> in_vxlan(const std::vector<uint8_t> &ip, bool reply = false) {
    return ethernet(0x0800,
                    concat({ipv4_header(reply ? OUT_B : OUT_A, reply ? OUT_A : OUT_B, 17),
                            to_port(4789, concat({vxlan_header(), ethernet(ip[0] >> 4 == 4 ? 0x0800 : 0x86DD, ip)}))}));
}

// Fragments of an IPv4-in-IPv4 packet between the middle hosts, each inside a
// VXLAN packet of its own, as a tunnel endpoint on an overlay network sends
// them: the first holds the packet inside, a later one only the rest of its bytes.
std::vector<uint8_t> middle_first(uint16_t identification, const std::vector<uint8_t> &carried, bool reply = false) {
    return in_vxlan(concat({identified(fragment4(ipv4_header(reply ? MID_B : MID_A, reply ? MID_A : MID_B, 4), 0x2000),
                                       identification),
                            carried}),
                    reply);
}

std::vector<uint8_t> middle_later(uint16_t identification, bool reply = false) {
    return in_vxlan(concat({identified(fragment4(ipv4_header(reply ? MID_B : MID_A, reply ? MID_A : MID_B, 4), 0x0006),
                                       identification),
                            std::vector<uint8_t>(48, 0xAB)}),
                    reply);
}

// A fragmented tunnel packet inside another tunnel: the walk stops at the
// middle header of a later fragment, which takes the pair its first fragment
// was placed by (the innermost packet's), with ports or without.
TEST(tunnel_key, later_middle_fragments_take_the_pair_of_their_first) {
    for (const bool ports : {true, false}) {
        SCOPED_TRACE(ports);
        reset_settings();
        pairing.innermost = true;
        pairing.use_ports = ports;
        const pair_of_ends inside = ports ? INNER4_KEY : ends(IN_A, 0, IN_B, 0);
        EXPECT_EQ(key_of(middle_later(7)), MIDDLE_KEY) << "before its first fragment";
        EXPECT_EQ(key_of(middle_first(7, INNER4)), inside);
        EXPECT_EQ(key_of(middle_later(7)), inside);
        EXPECT_EQ(key_of(middle_later(8)), MIDDLE_KEY) << "another datagram";
        EXPECT_EQ(key_of(middle_later(7, true)), ends(MID_B, 0, MID_A, 0)) << "the other direction's datagram";

        // An IPv6 middle header: its Fragment header names the datagram.
        const auto first6 = in_vxlan(concat({ipv6_header(MID6_A, MID6_B, 44), fragment6(4, 0, true), INNER4}));
        const auto later6 =
            in_vxlan(concat({ipv6_header(MID6_A, MID6_B, 44), fragment6(4, 6, false), std::vector<uint8_t>(48, 0xAB)}));
        EXPECT_EQ(key_of(later6), ends(MID6_A, 0, MID6_B, 0));
        EXPECT_EQ(key_of(first6), inside);
        EXPECT_EQ(key_of(later6), inside);

        // An outer first fragment holding a middle first fragment: the later
        // fragments of either take the innermost pair.
        const auto both_first = ethernet(
            0x0800,
            concat({identified(fragment4(ipv4_header(OUT_A, OUT_B, 17), 0x2000), 5),
                    to_port(
                        4789,
                        concat({vxlan_header(),
                                ethernet(0x0800, concat({identified(fragment4(ipv4_header(MID_A, MID_B, 4), 0x2000), 9),
                                                         INNER4}))}))}));
        const auto outer_rest = ethernet(
            0x0800,
            concat({identified(fragment4(ipv4_header(OUT_A, OUT_B, 17), 0x0006), 5), std::vector<uint8_t>(48, 0xAB)}));
        EXPECT_EQ(key_of(both_first), inside);
        EXPECT_EQ(key_of(outer_rest), inside);
        EXPECT_EQ(key_of(middle_later(9)), inside);
    }
    reset_settings();
}

// Level i of IPv4 in IPv4, every level the first fragment of its datagram:
// addresses 10.i.i.1 > 10.i.i.2, as in self_holding_gre.
std::string nested_address(int level, int host) {
    return "10." + std::to_string(level >> 8) + "." + std::to_string(level & 0xFF) + "." + std::to_string(host);
}

std::vector<uint8_t> nested_first_fragment_header(int level) {
    return identified(fragment4(ipv4_header(nested_address(level, 1), nested_address(level, 2), 4), 0x2000), 1);
}

// Thousands of levels, each a first fragment that is looked into: the walk
// ends at the offset limit as ever, the first levels' later fragments take the
// pair found there, and the deepest levels are not remembered, their later
// fragments paired by their own header.
TEST(tunnel_key, first_fragments_at_every_level_of_hostile_nesting) {
    reset_settings();
    pairing.innermost = true;
    std::vector<uint8_t> bytes = ethernet(0x0800, {});
    for (int i = 0; i < 4000; ++i) {
        const auto h = nested_first_fragment_header(i);
        bytes.insert(bytes.end(), h.begin(), h.end());
    }
    // 20-byte levels from 14: the last at or below 65535 is 3276, at 65534.
    const pair_of_ends deepest = ends(nested_address(3276, 1), 0, nested_address(3276, 2), 0);
    EXPECT_EQ(key_of(bytes), deepest);
    const auto later_at = [](int level) {
        std::vector<uint8_t> frame = ethernet(0x0800, {});
        for (int i = 0; i < level; ++i) {  // whole packets around it
            const auto h = ipv4_header(nested_address(i, 1), nested_address(i, 2), 4);
            frame.insert(frame.end(), h.begin(), h.end());
        }
        auto h = nested_first_fragment_header(level);
        h[6] = 0x00;
        h[7] = 0x06;
        return concat({frame, h, std::vector<uint8_t>(48, 0xAB)});
    };
    EXPECT_EQ(key_of(later_at(0)), deepest);
    EXPECT_EQ(key_of(later_at(1)), deepest);
    EXPECT_EQ(key_of(later_at(100)), ends(nested_address(100, 1), 0, nested_address(100, 2), 0));
    reset_settings();
}

// Without "--inner" a tunnel's fragments are paired by the outer header as before.
TEST(tunnel_key, without_inner_outer_fragments_keep_the_outer_pair) {
    reset_settings();
    EXPECT_EQ(key_of(outer_first(5, INNER4)), ends(OUT_A, 0, OUT_B, 0));
    EXPECT_EQ(key_of(outer_later(5)), ends(OUT_A, 0, OUT_B, 0));
    reset_settings();
}

// Fragments of the packet inside follow their own first fragment, by the inner header.
TEST(tunnel_key, inner_fragments_follow_their_first_fragment) {
    reset_settings();
    pairing.innermost = true;
    const auto first =
        over4(47, concat({gre_header(0x0800), identified(fragment4(ipv4_header(IN_A, IN_B, 6), 0x2000), 11),
                          tcp_header(1000, 80)}));
    const auto later =
        over4(47, concat({gre_header(0x0800), identified(fragment4(ipv4_header(IN_A, IN_B, 6), 0x0003), 11),
                          std::vector<uint8_t>(24, 0xAB)}));
    EXPECT_EQ(key_of(later), ends(IN_A, 0, IN_B, 0)) << "before its first fragment";
    EXPECT_EQ(key_of(first), INNER4_KEY);
    EXPECT_EQ(key_of(later), INNER4_KEY);
    reset_settings();
}

// Prefixes and "--notcp" apply to the innermost packet, whatever family carried it.
TEST(tunnel_key, prefixes_and_notcp_apply_to_the_innermost_packet) {
    const auto v4_in_v6 = over6(17, to_port(4789, concat({vxlan_header(), ethernet(0x0800, INNER4)})));
    const auto v6_in_v4 = over4(47, concat({gre_header(0x86DD), INNER6}));
    reset_settings();
    pairing.innermost = true;
    pairing.use_ports = false;
    EXPECT_EQ(key_of(v4_in_v6), ends(IN_A, 0, IN_B, 0));
    pairing.v4_prefix_bytes = 3;
    EXPECT_EQ(key_of(v4_in_v6), ends("192.168.1.0", 0, "192.168.1.0", 0));  // no byte of the outer IPv6 left
    EXPECT_EQ(key_of(v6_in_v4), ends(IN6_A, 0, IN6_B, 0));
    pairing.v6_prefix_bytes = 8;
    EXPECT_EQ(key_of(v6_in_v4), ends("fd00::", 0, "fd00::", 0));
    reset_settings();
}

// Level i of a GRE packet that holds itself over and over: addresses 10.i.i.1 > 10.i.i.2.
std::vector<uint8_t> self_holding_gre(int levels) {
    std::vector<uint8_t> bytes = ethernet(0x0800, {});
    for (int i = 0; i < levels; ++i) {
        const std::string level = std::to_string(i >> 8) + "." + std::to_string(i & 0xFF);
        const auto h = concat({ipv4_header("10." + level + ".1", "10." + level + ".2", 47), gre_header(0x0800)});
        bytes.insert(bytes.end(), h.begin(), h.end());
    }
    return bytes;
}

// IPv6 in IPv6 the same way, level i from fd00::i:1 to fd00::i:2.
std::vector<uint8_t> self_holding_ipv6(int levels) {
    std::vector<uint8_t> bytes = ethernet(0x86DD, {});
    for (int i = 0; i < levels; ++i) {
        const auto h = ipv6_header("fd00::" + std::to_string(i) + ":1", "fd00::" + std::to_string(i) + ":2", 41);
        bytes.insert(bytes.end(), h.begin(), h.end());
    }
    return bytes;
}

// Thousands of levels end at the offset limit: the last header starting at
// most 65535 bytes in holds, whatever lies beyond it.
TEST(tunnel_key, hostile_nesting_ends_at_the_offset_limit) {
    reset_settings();
    pairing.innermost = true;
    // GRE levels of 24 bytes from 14: the last at or below 65535 is 2730, at 65534.
    EXPECT_EQ(key_of(self_holding_gre(5000)), ends("10.10.170.1", 0, "10.10.170.2", 0));
    // Cut inside level 2730's addresses: level 2729 holds.
    EXPECT_EQ(key_of(cut_to(self_holding_gre(5000), 65534 + 19)), ends("10.10.169.1", 0, "10.10.169.2", 0));
    // IPv6 levels of 40 bytes: the last is 1638, at 65534.
    EXPECT_EQ(key_of(self_holding_ipv6(2000)), ends("fd00::1638:1", 0, "fd00::1638:2", 0));
    reset_settings();
}

}  // namespace

// Whole runs of the binary.
namespace {

// Tags each packet by its timestamp, splits, and reports each packet's output
// (-1 for the unclassified one), checking that every packet lands exactly once.
std::vector<int> split(std::vector<test_packet> packets, int files, std::vector<std::string> options) {
    scratch_dir dir;
    for (size_t i = 0; i < packets.size(); ++i) {
        packets[i].seconds = static_cast<uint32_t>(i);
    }
    write_trace(dir / "in.pcap", packets);
    options.insert(options.end(), {"in.pcap", "out%d", std::to_string(files)});
    const run_result r = run_flowdeal(options, in_dir(dir.path));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    std::vector<int> where(packets.size(), -2);
    for (int k = -1; k < files; ++k) {
        for (const test_packet &p : read_trace(dir / (k < 0 ? "outweird" : "out" + std::to_string(k))).packets) {
            EXPECT_TRUE(p.seconds < packets.size() && where[p.seconds] == -2 && p == packets[p.seconds]);
            where[p.seconds] = k;
        }
    }
    EXPECT_EQ(std::count(where.begin(), where.end(), -2), 0);
    return where;
}

enum class carrier {
    ip_in_ip,
    gre,
    erspan_ii,
    erspan_iii,
    vxlan,
    vxlan_linux,
    geneve,
    gtpu,
    cisco_metadata,
    wccp,  // IPv4 only
    pim_register,
    ethernet_over_ipv6,
    etherip,
    mpls_udp,
    vxlan_gpe_nsh,
    l2tp,
    teredo,  // IPv6 only
};

// An inner packet as one tunnel endpoint sends it to the other: the outer pair
// is the same for every inner connection, in both directions.
test_packet carried_by(carrier how, bool reply, const std::vector<uint8_t> &ip) {
    const std::string &from = reply ? OUT_B : OUT_A;
    const std::string &to = reply ? OUT_A : OUT_B;
    const uint16_t type = ip[0] >> 4 == 4 ? 0x0800 : 0x86DD;
    const auto outer4 = [&](uint8_t protocol, const std::vector<uint8_t> &payload) {
        return ethernet(0x0800, concat({ipv4_header(from, to, protocol), payload}));
    };
    const auto outer6 = [&](uint8_t next_header, const std::vector<uint8_t> &payload) {
        return ethernet(0x86DD,
                        concat({ipv6_header(reply ? OUT6_B : OUT6_A, reply ? OUT6_A : OUT6_B, next_header), payload}));
    };
    std::vector<uint8_t> frame;
    switch (how) {
    case carrier::ip_in_ip:
        frame = outer4(type == 0x0800 ? 4 : 41, ip);
        break;
    case carrier::gre:
        frame = outer4(47, concat({gre_header(type, 0x20), ip}));
        break;
    case carrier::erspan_ii:
        frame = outer4(
            47, concat({gre_header(0x88BE, 0x10), erspan_ii_header(), ethernet(0x8100, concat({vlan(type), ip}))}));
        break;
    case carrier::erspan_iii:
        frame = outer6(47, concat({gre_header(0x22EB, 0x10), erspan_iii_header(true), ethernet(type, ip)}));
        break;
    case carrier::vxlan:
        frame = outer4(17, to_port(4789, concat({vxlan_header(), ethernet(type, ip)})));
        break;
    case carrier::vxlan_linux:
        frame = outer6(17, to_port(8472, concat({vxlan_header(), ethernet(type, ip)})));
        break;
    case carrier::geneve:
        frame = outer4(17, to_port(6081, concat({geneve_header(0x6558, 2), ethernet(type, ip)})));
        break;
    case carrier::gtpu:
        frame = outer4(17, to_port(2152, concat({gtpu_header(255, gtpu_extension(1, 0)), ip})));
        break;
    case carrier::cisco_metadata:
        frame = outer4(47, concat({gre_header(0x8909, 0x20), cisco_metadata(type), ip}));
        break;
    case carrier::wccp:
        frame = outer4(47, concat({gre_header(0x883E), WCCP_REDIRECT, ip}));
        break;
    case carrier::pim_register:
        frame = outer4(103, concat({PIM_REGISTER, ip}));
        break;
    case carrier::ethernet_over_ipv6:
        frame = outer6(143, ethernet(type, ip));
        break;
    case carrier::etherip:
        frame = outer4(97, concat({ETHERIP, ethernet(type, ip)}));
        break;
    case carrier::mpls_udp:
        frame = outer4(17, to_port(6635, concat({mpls_labels({16}), ip})));
        break;
    case carrier::vxlan_gpe_nsh:
        frame = outer6(17, to_port(4790, concat({vxlan_gpe(4), nsh(3, type == 0x0800 ? 1 : 2), ip})));
        break;
    case carrier::l2tp:  // the far end answers from its port to whichever port the near end sent from
        frame = outer4(
            17, concat({reply ? udp_header(1701, 40000) : udp_header(40000, 1701), l2tp(0x4A, 2), ppp_for(ip), ip}));
        break;
    case carrier::teredo:  // a relay answers from its port, with the origin indication
        frame = outer4(17, concat({reply ? udp_header(3544, 40000) : udp_header(40000, 3544),
                                   reply ? TEREDO_ORIGIN : std::vector<uint8_t>{}, ip}));
        break;
    }
    return {0, 0, 0, frame};
}

constexpr int CONNECTIONS = 40;
constexpr int PACKETS_EACH = 5;

// CONNECTIONS inner TCP connections, a quarter of them over IPv6 (all or
// none where the tunnel carries one family), their packets interleaved:
// packet i of every connection, then packet i + 1.
std::vector<test_packet> many_inner_connections(carrier how, std::vector<int> &connection_of) {
    std::vector<test_packet> trace;
    for (int j = 0; j < PACKETS_EACH; ++j) {
        for (int c = 0; c < CONNECTIONS; ++c) {
            const bool reply = j % 2 == 1;
            const bool v6 = how == carrier::teredo || (how != carrier::wccp && c % 4 == 3);
            const uint16_t client_port = static_cast<uint16_t>(30000 + c);
            const std::string client = v6 ? "fd00::" + std::to_string(c) : "192.168.1." + std::to_string(c + 1);
            const std::string server = v6 ? IN6_B : IN_B;
            const auto header = v6 ? ipv6_header(reply ? server : client, reply ? client : server, 6)
                                   : ipv4_header(reply ? server : client, reply ? client : server, 6);
            const auto tcp = reply ? tcp_header(443, client_port) : tcp_header(client_port, 443);
            trace.push_back(carried_by(how, reply, concat({header, tcp})));
            connection_of.push_back(c);
        }
    }
    return trace;
}

class inner_run : public testing::TestWithParam<carrier> {};

// One outer pair: without "--inner" one output takes everything; with it each
// inner connection is whole in one output, and the outputs are balanced.
TEST_P(inner_run, many_inner_connections_in_one_outer_pair) {
    std::vector<int> connection_of;
    const std::vector<test_packet> trace = many_inner_connections(GetParam(), connection_of);
    const auto outputs_of_connections = [&](const std::vector<int> &where) {
        std::vector<std::set<int>> outputs(CONNECTIONS);
        for (size_t i = 0; i < where.size(); ++i) {
            outputs[connection_of[i]].insert(where[i]);
        }
        return outputs;
    };

    const std::vector<int> outer = split(trace, 4, {});
    EXPECT_EQ(std::set<int>(outer.begin(), outer.end()).size(), 1u);

    for (const std::vector<std::string> &mode :
         {std::vector<std::string>{"--inner"}, {"-D", "--inner"}, {"--inner", "-d"}}) {
        SCOPED_TRACE(mode[0] + " " + mode.back());
        const std::vector<int> where = split(trace, 4, mode);
        std::map<int, int> connections_in;
        for (const std::set<int> &outputs : outputs_of_connections(where)) {
            ASSERT_EQ(outputs.size(), 1u) << "a connection split";
            ++connections_in[*outputs.begin()];
        }
        EXPECT_EQ(connections_in.count(-1), 0u);
        if (mode.size() == 1) {  // least loaded, connections of equal length: exactly even
            EXPECT_EQ(connections_in, (std::map<int, int>{{0, 10}, {1, 10}, {2, 10}, {3, 10}}));
        } else {
            EXPECT_EQ(connections_in.size(), 4u) << "every output used";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(carriers, inner_run,
                         testing::Values(carrier::ip_in_ip, carrier::gre, carrier::erspan_ii, carrier::erspan_iii,
                                         carrier::vxlan, carrier::vxlan_linux, carrier::geneve, carrier::gtpu,
                                         carrier::cisco_metadata, carrier::wccp, carrier::pim_register,
                                         carrier::ethernet_over_ipv6, carrier::etherip, carrier::mpls_udp,
                                         carrier::vxlan_gpe_nsh, carrier::l2tp, carrier::teredo));

// Where a tunnel packet is cut into fragments: the outer packet (GRE), or the
// IPv4-in-IPv4 packet inside VXLAN.
enum class fragmented { outer, middle };

// Tunnel packets cut into fragments, as a tunnel endpoint does when the packet
// inside makes the tunnel packet too big for the path: every later fragment
// lands with the inner connection its first fragment carried, in every mode.
void expect_later_fragments_with_their_inner_connection(fragmented cut) {
    std::vector<test_packet> trace;
    std::vector<int> connection_of;
    uint16_t identification = 100;
    for (int j = 0; j < PACKETS_EACH; ++j) {
        for (int c = 0; c < CONNECTIONS; ++c) {
            const bool reply = j % 2 == 1;
            const std::string client = "192.168.1." + std::to_string(c + 1);
            const auto ip = concat({ipv4_header(reply ? IN_B : client, reply ? client : IN_B, 6),
                                    reply ? tcp_header(443, static_cast<uint16_t>(30000 + c))
                                          : tcp_header(static_cast<uint16_t>(30000 + c), 443)});
            const std::string &from = reply ? OUT_B : OUT_A;
            const std::string &to = reply ? OUT_A : OUT_B;
            if ((j + c) % 3 != 0) {
                trace.push_back(carried_by(cut == fragmented::outer ? carrier::gre : carrier::vxlan, reply, ip));
                connection_of.push_back(c);
                continue;
            }
            ++identification;
            trace.push_back({0, 0, 0,
                             cut == fragmented::outer ? outer_first(identification, ip, from, to)
                                                      : middle_first(identification, ip, reply)});
            connection_of.push_back(c);
            // The later fragments come after other connections' packets, as they may on the wire.
            trace.push_back(carried_by(carrier::vxlan, !reply, INNER6));
            connection_of.push_back(-1);
            for (int piece = 0; piece < 2; ++piece) {
                trace.push_back({0, 0, 0,
                                 cut == fragmented::outer ? outer_later(identification, from, to)
                                                          : middle_later(identification, reply)});
                connection_of.push_back(c);
            }
        }
    }
    for (const std::vector<std::string> &mode :
         {std::vector<std::string>{"--inner"}, {"--inner", "-d"}, {"--inner", "-D"}}) {
        SCOPED_TRACE(mode.back());
        const std::vector<int> where = split(trace, 4, mode);
        std::map<int, std::set<int>> outputs_of;
        for (size_t i = 0; i < where.size(); ++i) {
            outputs_of[connection_of[i]].insert(where[i]);
        }
        for (int c = 0; c < CONNECTIONS; ++c) {
            EXPECT_EQ(outputs_of[c].size(), 1u) << "connection " << c;
            EXPECT_EQ(outputs_of[c].count(-1), 0u);
        }
    }
}

TEST(inner_run_fragments, later_outer_fragments_land_with_their_inner_connection) {
    expect_later_fragments_with_their_inner_connection(fragmented::outer);
}

TEST(inner_run_fragments, later_middle_fragments_land_with_their_inner_connection) {
    expect_later_fragments_with_their_inner_connection(fragmented::middle);
}

// Real captures, with "-D" so that each packet's output is its key's alone:
// every packet lands where the key the library makes says, with and without
// "--inner", and the tunnelled captures are paired by what they carry.
TEST(tunnel_corpus, real_captures_go_where_their_keys_say) {
    const auto captures = corpus_captures();
    if (!captures) {
        GTEST_SKIP() << "no folder of real captures at " << CORPUS_DIR << " (the FLOWDEAL_CORPUS_DIR option)";
    }
    const std::set<std::string> tunnelled = {"various_gre.pcap",
                                             "mpls-over-udp.pcap",
                                             "nsh-over-vxlan-gpe.pcap",
                                             "ipv6-srh-ipproto-ether.pcap",
                                             "vxlan.pcap",
                                             "geneve.pcap",
                                             "erspan-type-i-2.pcap",
                                             "erspan-type-ii-1.pcap",
                                             "gso-ipv4-geneve-ipv4.pcap",
                                             "gso-ipv6-geneve-ipv4.pcap",
                                             "bigtcp-ipv4-geneve-ipv4.pcap",
                                             "bigtcp-ipv4-geneve-ipv6.pcap"};
    int checked = 0;
    for (const std::string &capture : *captures) {
        const std::string name = fs::path(capture).filename().string();
        SCOPED_TRACE(name);
        const read_result input = read_trace(capture);
        ASSERT_GE(input.linktype, 0);
        // Each pass makes every key in packet order from an empty fragment
        // memory, as a run does: the keys without "--inner" first, which
        // the keys with it are then compared with.
        std::vector<pair_of_ends> outer_keys;
        int looked_into = 0;
        for (const bool with_inner : {false, true}) {
            std::vector<int> expected;
            reset_settings(4, input.linktype);
            placement.mode = placement_mode::balanced_hash;
            pairing.innermost = with_inner;
            for (size_t i = 0; i < input.packets.size(); ++i) {
                const pair_of_ends key = key_of(input.packets[i].bytes);
                expected.push_back(key.found ? classify_pair(key.source, key.destination) : -1);
                if (with_inner) {
                    looked_into += !(key == outer_keys[i]);
                } else {
                    outer_keys.push_back(key);
                }
            }
            reset_settings();

            scratch_dir dir;
            std::vector<std::string> args = {"-D", capture, "out%d", "4"};
            if (with_inner) {
                args.insert(args.begin(), "--inner");
            }
            const run_result r = run_flowdeal(args, in_dir(dir.path));
            EXPECT_EQ(r.status, input.read_error ? 1 : 0) << r.err;
            for (int k = -1; k < 4; ++k) {
                std::vector<std::vector<uint8_t>> want;
                for (size_t i = 0; i < input.packets.size(); ++i) {
                    if (expected[i] == k) {
                        want.push_back(input.packets[i].bytes);
                    }
                }
                std::vector<std::vector<uint8_t>> got;
                for (const test_packet &p :
                     read_trace(dir / (k < 0 ? "outweird" : "out" + std::to_string(k))).packets) {
                    got.push_back(p.bytes);
                }
                EXPECT_TRUE(got == want) << "output " << k << (with_inner ? " with --inner" : "");
            }
        }
        if (tunnelled.count(name) != 0) {
            EXPECT_GT(looked_into, 0) << "no packet paired by what it carries";
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// The output each packet of `input` went to in `dir` (-1 for the unplaced
// one): outputs keep the input's order, so each packet is the next unread one
// of exactly one output.
std::vector<int> outputs_of_packets(const read_result &input, const scratch_dir &dir, int files) {
    std::vector<read_result> outputs;
    for (int k = -1; k < files; ++k) {
        outputs.push_back(read_trace(dir / (k < 0 ? "outweird" : "out" + std::to_string(k))));
    }
    std::vector<size_t> cursor(outputs.size(), 0);
    std::vector<int> where;
    for (const test_packet &p : input.packets) {
        where.push_back(-2);
        for (size_t k = 0; k < outputs.size() && where.back() == -2; ++k) {
            if (cursor[k] < outputs[k].packets.size() && outputs[k].packets[cursor[k]] == p) {
                ++cursor[k];
                where.back() = static_cast<int>(k) - 1;
            }
        }
        EXPECT_NE(where.back(), -2) << "packet " << where.size() << " in no output";
    }
    return where;
}

// The tunnelled captures under "--inner": each host pair of the innermost
// packets, as tshark reads them on its own, lands in one output, the one its
// own packets take on Ethernet with "-d". Without ports, so that a pair's
// several connections may not part it.
TEST(tunnel_corpus, no_inner_host_pair_is_split_by_tshark) {
    const auto captures = corpus_captures();
    if (!captures) {
        GTEST_SKIP() << "no corpus at " << CORPUS_DIR;
    }
    if (!have_tshark()) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const std::set<std::string> tunnelled = {
        "various_gre.pcap", "mpls-over-udp.pcap", "nsh-over-vxlan-gpe.pcap", "ipv6-srh-ipproto-ether.pcap",
        "vxlan.pcap",       "geneve.pcap",        "erspan-type-i-2.pcap",    "erspan-type-ii-1.pcap"};
    int checked = 0;
    for (const std::string &capture : *captures) {
        if (tunnelled.count(fs::path(capture).filename().string()) == 0) {
            continue;
        }
        SCOPED_TRACE(fs::path(capture).filename().string());
        scratch_dir dir;
        const run_result r = run_flowdeal({"--inner", "--notcp", "-d", capture, "out%d", "7"}, in_dir(dir.path));
        EXPECT_EQ(r.status, 0) << r.err;
        const std::vector<int> where = outputs_of_packets(read_trace(capture), dir, 7);
        std::map<std::string, std::set<int>> outputs_of;
        // The columns hold the addresses of the innermost IP header tshark
        // reads, or of a frame inside that is not IP (ARP in VXLAN), which
        // the outer header pairs.
        for (const std::string &line :
             tshark_fields(capture, "ip or ipv6", {"frame.number", "_ws.col.Source", "_ws.col.Destination"})) {
            const size_t first_tab = line.find('\t');
            const size_t second_tab = line.find('\t', first_tab + 1);
            const size_t frame = std::stoul(line.substr(0, first_tab));
            const std::string source = line.substr(first_tab + 1, second_tab - first_tab - 1);
            const std::string destination = line.substr(second_tab + 1);
            ASSERT_LE(frame, where.size());
            std::array<uint8_t, 16> address;
            if (inet_pton(AF_INET, source.c_str(), address.data()) != 1 &&
                inet_pton(AF_INET6, source.c_str(), address.data()) != 1) {
                continue;
            }
            outputs_of[std::min(source, destination) + " " + std::max(source, destination)].insert(where[frame - 1]);
        }
        ASSERT_FALSE(outputs_of.empty());
        std::vector<test_packet> plain;
        for (const auto &[pair, outputs] : outputs_of) {
            const std::string a = pair.substr(0, pair.find(' '));
            const std::string b = pair.substr(pair.find(' ') + 1);
            plain.push_back({0, 0, 0,
                             a.find(':') != std::string::npos ? ethernet(0x86DD, ipv6_header(a, b, 59))
                                                              : ethernet(0x0800, ipv4_header(a, b, 17))});
        }
        const std::vector<int> own = split(plain, 7, {"--notcp", "-d"});
        size_t i = 0;
        for (const auto &[pair, outputs] : outputs_of) {
            EXPECT_EQ(outputs, std::set<int>{own[i++]}) << pair;
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// Every real capture under "--ports": each UDP conversation tshark reads (the
// outermost addresses and UDP ports, as the walk takes them without
// "--inner") lands in one output, the unplaced one included. Quoted headers
// in ICMP errors are not the packet's own, so those are left out. (tshark
// reads some captures only in part, or not at all: what it reads counts.)
TEST(ports_corpus, no_udp_conversation_is_split_by_tshark) {
    const auto captures = corpus_captures();
    if (!captures) {
        GTEST_SKIP() << "no corpus at " << CORPUS_DIR;
    }
    if (!have_tshark()) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const auto first = [](const std::string &values) { return values.substr(0, values.find(',')); };
    size_t conversations = 0;
    for (const std::string &capture : *captures) {
        const read_result input = read_trace(capture);
        if (input.linktype < 0) {
            continue;  // not a capture the library reads
        }
        SCOPED_TRACE(fs::path(capture).filename().string());
        scratch_dir dir;
        const run_result r = run_flowdeal({"-D", "--ports", capture, "out%d", "4"}, in_dir(dir.path));
        EXPECT_EQ(r.status, input.read_error ? 1 : 0) << r.err;
        const std::vector<int> where = outputs_of_packets(input, dir, 4);
        std::map<std::string, std::set<int>> outputs_of;
        for (const std::string &line : tshark_fields(
                 capture, "udp && !icmp && !icmpv6",
                 {"frame.number", "ip.src", "ip.dst", "ipv6.src", "ipv6.dst", "udp.srcport", "udp.dstport"}, true)) {
            std::vector<std::string> field;
            for (size_t at = 0;;) {
                const size_t tab = line.find('\t', at);
                field.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
                if (tab == std::string::npos) {
                    break;
                }
                at = tab + 1;
            }
            ASSERT_EQ(field.size(), 7u) << line;
            const size_t frame = std::stoul(field[0]);
            const bool v4 = !field[1].empty(), v6 = !field[3].empty();
            if (v4 == v6 || frame > where.size()) {
                continue;  // IPv6 in IPv4 or the reverse: which header is outer is not in the fields
            }
            const std::string a = first(field[v4 ? 1 : 3]) + "/" + first(field[5]);
            const std::string b = first(field[v4 ? 2 : 4]) + "/" + first(field[6]);
            outputs_of[std::min(a, b) + " " + std::max(a, b)].insert(where[frame - 1]);
        }
        for (const auto &[conversation, outputs] : outputs_of) {
            EXPECT_EQ(outputs.size(), 1u) << conversation;
        }
        conversations += outputs_of.size();
    }
    EXPECT_GT(conversations, 0u);
}

}  // namespace
