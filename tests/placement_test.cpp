// Whole runs of the built binary: which output each packet of a trace lands in.
#include "support/run.h"
#include "support/traces.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>

namespace fs = std::filesystem;

namespace {

// Tags each packet by its timestamp, splits, and reports each packet's output
// (-1 for the unclassified one), checking that every packet lands exactly once.
std::vector<int> split(std::vector<test_packet> packets, int files, std::vector<std::string> options = {},
                       uint32_t linktype = 1, uint32_t snaplen = 65535) {
    scratch_dir dir;
    for (size_t i = 0; i < packets.size(); ++i) {
        packets[i].seconds = static_cast<uint32_t>(i);
    }
    write_file(dir / "in.pcap", savefile_bytes(packets, linktype, snaplen));
    options.insert(options.end(), {"in.pcap", "out%d", std::to_string(files)});
    const run_result r = run_flowdeal(options, in_dir(dir.path));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    std::vector<int> where(packets.size(), -2);
    const int datalink = read_trace(dir / "in.pcap").linktype;
    for (int k = -1; k < files; ++k) {
        const auto out = read_trace(dir / (k < 0 ? "outweird" : "out" + std::to_string(k)));
        EXPECT_EQ(out.linktype, datalink);
        uint32_t last = 0;
        for (const auto &p : out.packets) {
            EXPECT_TRUE(p.seconds < packets.size() && where[p.seconds] == -2) << "packet " << p.seconds;
            EXPECT_GE(p.seconds, last) << "order kept within an output";
            last = p.seconds;
            where[p.seconds] = k;
            EXPECT_EQ(p, packets[p.seconds]);
        }
    }
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_NE(where[i], -2) << "packet " << i << " missing";
    }
    return where;
}

const test_packet P = tcp4("10.0.0.1", 1000, "10.0.0.2", 80);
const test_packet P_REPLY = tcp4("10.0.0.2", 80, "10.0.0.1", 1000);
const test_packet Q = tcp4("10.0.0.3", 1001, "10.0.0.4", 80);
const test_packet R = udp4("10.0.0.5", "10.0.0.6");
const test_packet S = tcp6("2001:db8::1", 5000, "2001:db8::2", 22);
const test_packet S_REPLY = tcp6("2001:db8::2", 22, "2001:db8::1", 5000);

TEST(placement, default_mode_balances_new_pairs_by_packets) {
    const std::vector<test_packet> trace = {P, Q, R, P, P_REPLY, P, P_REPLY, P, Q, R, R, R, S, S_REPLY};
    const std::vector<int> expected = {0, 1, 2, 0, 0, 0, 0, 0, 1, 2, 2, 2, 1, 1};
    EXPECT_EQ(split(trace, 3), expected);
}

TEST(placement, deterministic_mode_is_the_hash_and_ignores_order) {
    const test_packet worked = tcp4("10.0.0.1", 21, "10.0.0.2", 25);  // hash 531
    const test_packet reply = tcp4("10.0.0.2", 25, "10.0.0.1", 21);
    const test_packet udp = udp4("192.168.1.1", "192.168.1.2");  // hash 725
    EXPECT_EQ(split({worked, reply, udp, arp_frame()}, 4, {"-d"}), (std::vector<int>{3, 3, 1, -1}));
    EXPECT_EQ(split({udp, arp_frame(), reply, worked}, 4, {"-d"}), (std::vector<int>{1, -1, 3, 3}));
    EXPECT_EQ(split({worked, udp}, 3, {"-d"}), (std::vector<int>{0, 2}));
}

// "-D" places each pair by its own hash (values pinned in the unit tests),
// whatever the order; of "-d" and "-D" the last named decides.
TEST(placement, balanced_mode_is_its_hash_and_the_last_deterministic_mode_wins) {
    const test_packet worked = tcp4("10.0.0.1", 21, "10.0.0.2", 25);
    const test_packet reply = tcp4("10.0.0.2", 25, "10.0.0.1", 21);
    const test_packet udp = udp4("192.168.1.1", "192.168.1.2");
    const test_packet v6 = tcp6("2001:db8::1", 5000, "2001:db8::2", 22);
    const std::vector<test_packet> trace = {worked, reply, udp, v6, arp_frame()};
    const std::vector<int> balanced = {5, 5, 3, 6, -1};
    const std::vector<int> by_weight = {6, 6, 4, 2, -1};
    EXPECT_EQ(split(trace, 7, {"-D"}), balanced);
    EXPECT_EQ(split({arp_frame(), v6, udp, reply, worked}, 7, {"-D"}), (std::vector<int>{-1, 6, 3, 5, 5}));
    EXPECT_EQ(split(trace, 7, {"-d", "-D"}), balanced);
    EXPECT_EQ(split(trace, 7, {"-D", "-D"}), balanced);
    EXPECT_EQ(split(trace, 7, {"-D", "-d"}), by_weight);
}

TEST(placement, notcp_makes_all_traffic_of_two_hosts_one_pair) {
    const std::vector<test_packet> trace = {tcp4("10.0.0.1", 1, "10.0.0.2", 2), tcp4("10.0.0.1", 3, "10.0.0.2", 4),
                                            udp4("10.0.0.2", "10.0.0.1")};
    EXPECT_EQ(split(trace, 3), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(split(trace, 3, {"--notcp"}), (std::vector<int>{0, 0, 0}));
}

TEST(placement, prefix_groups_hosts_and_drops_ports) {
    const std::vector<test_packet> trace = {tcp4("10.1.2.3", 1, "10.9.9.9", 2), tcp4("10.1.2.200", 3, "10.9.9.1", 4),
                                            tcp4("10.1.3.1", 1, "10.9.9.9", 2)};
    EXPECT_EQ(split(trace, 2, {"--p4", "24"}), (std::vector<int>{0, 0, 1}));
    // "-d" here is the prefix value 0, so all IPv4 traffic is one pair and the mode stays default.
    EXPECT_EQ(split(trace, 2, {"--p4", "-d"}), (std::vector<int>{0, 0, 0}));
}

TEST(placement, non_ip_and_too_short_packets_go_to_the_unclassified_output) {
    auto runt = P;
    runt.bytes.resize(14 + 19);
    auto short_but_placed = P;
    short_but_placed.bytes.resize(14 + 20);
    short_but_placed.len = 1514;
    const test_packet mpls = {0, 0, 0, ethernet(0x8847, std::vector<uint8_t>(40, 0))};
    const test_packet tiny = {0, 0, 0, {0x01, 0x02, 0x03}};
    const test_packet vlan_ip = {
        0, 0, 0,
        concat({ethernet(0x8100, {0, 5}), be16(0x0800), ipv4_header("10.0.0.1", "10.0.0.2", 6), tcp_header(1000, 80)})};
    const std::vector<int> where = split({arp_frame(), mpls, runt, tiny, P, short_but_placed, vlan_ip}, 2);
    EXPECT_EQ(where, (std::vector<int>{-1, -1, -1, -1, 0, 1, 0}));
}

TEST(placement, cooked_v2_captures_use_their_own_header_layout) {
    auto cooked = [](uint16_t type, const std::vector<uint8_t> &payload) {
        std::vector<uint8_t> header = be16(type);
        header.resize(20, 0);
        return test_packet{0, 0, 0, concat({header, payload})};
    };
    const auto ip = concat({ipv4_header("10.0.0.1", "10.0.0.2", 6), tcp_header(1000, 80)});
    const auto where = split({cooked(0x0800, ip), cooked(0x0806, ip), P}, 2, {}, 276);
    // The Ethernet frame P reads as cooked: its first bytes are no protocol type.
    EXPECT_EQ(where, (std::vector<int>{0, -1, -1}));
}

// Both directions of two TCP connections and a packet of another protocol, of each family.
const std::vector<std::vector<uint8_t>> IP_PACKETS = {
    concat({ipv4_header("10.0.0.1", "10.0.0.2", 6), tcp_header(1000, 80)}),
    concat({ipv4_header("10.0.0.2", "10.0.0.1", 6), tcp_header(80, 1000)}),
    concat({ipv4_header("192.168.1.1", "192.168.1.2", 17), std::vector<uint8_t>(8)}),
    concat({ipv6_header("2001:db8::1", "2001:db8::2", 6), tcp_header(5000, 22)}),
    concat({ipv6_header("2001:db8::2", "2001:db8::1", 6), tcp_header(22, 5000)}),
    concat({ipv6_header("2001:db8::7", "2001:db8::9", 58), std::vector<uint8_t>(8)}),
};

// IP_PACKETS as a capture of a libpcap DLT_ value holds them.
std::vector<test_packet> ip_packets_on(int datalink, carried how = carried::plain) {
    std::vector<test_packet> trace;
    for (const auto &ip : IP_PACKETS) {
        trace.push_back({0, 0, 0, link_frame(datalink, ip, how)});
    }
    return trace;
}

// IP_PACKETS on a link type whose savefiles hold `linktype` land as on
// Ethernet: by "-d", and by the default mode's order of first packets.
void expect_placed_as_on_ethernet(const std::vector<test_packet> &trace, uint32_t linktype) {
    static const std::vector<int> on_ethernet = split(ip_packets_on(DLT_EN10MB), 7, {"-d"});
    EXPECT_EQ(std::count(on_ethernet.begin(), on_ethernet.end(), -1), 0);
    EXPECT_EQ(split(trace, 7, {"-d"}, linktype), on_ethernet);
    EXPECT_EQ(split(trace, 3, {}, linktype), (std::vector<int>{0, 0, 1, 2, 2, 1}));
}

// Every layout: IP packets are placed by their pair key alone, so with "-d"
// each lands where the same IP packet captured on Ethernet lands.
TEST(placement, every_link_layout_places_ip_packets_as_ethernet_does) {
    // Each layout by libpcap's DLT_ value, with the number its savefiles hold.
    const std::vector<std::pair<int, uint32_t>> layouts = {
        {DLT_LINUX_SLL, 113},   {DLT_LINUX_SLL2, 276},   {DLT_C_HDLC, 104},
        {DLT_RAW, 101},         {DLT_IPV4, 228},         {DLT_IPV6, 229},
        {DLT_NULL, 0},          {DLT_LOOP, 108},         {DLT_PPP, 9},
        {DLT_PPP_SERIAL, 50},   {DLT_FRELAY, 107},       {DLT_IPNET, 226},
        {DLT_SLIP, 8},          {DLT_DSA_TAG_BRCM, 281}, {DLT_DSA_TAG_BRCM_PREPEND, 282},
        {DLT_DSA_TAG_DSA, 284}, {DLT_DSA_TAG_EDSA, 285}};
    for (const auto &[datalink, linktype] : layouts) {
        SCOPED_TRACE(pcap_datalink_val_to_name(datalink));
        expect_placed_as_on_ethernet(ip_packets_on(datalink), linktype);
    }
}

// The same for every way a link header can carry IP: behind a tag, a label
// stack, a PPPoE session, on each link type that can name them.
TEST(placement, every_encapsulation_places_ip_packets_as_ethernet_does) {
    // Each layout by libpcap's DLT_ value, with the number its savefiles hold.
    const std::vector<std::pair<int, uint32_t>> layouts = {{DLT_EN10MB, 1},
                                                           {DLT_LINUX_SLL, 113},
                                                           {DLT_LINUX_SLL2, 276},
                                                           {DLT_C_HDLC, 104},
                                                           {DLT_PPP, 9},
                                                           {DLT_IPOIB, 242},
                                                           {DLT_IEEE802_11, 105},
                                                           {DLT_IEEE802_11_RADIO, 127},
                                                           {DLT_NFLOG, 239},
                                                           {DLT_PKTAP, 258},
                                                           {DLT_USER2, 149},
                                                           {DLT_PFLOG, 117},
                                                           {DLT_FRELAY, 107},
                                                           {DLT_DSA_TAG_BRCM, 281},
                                                           {DLT_DSA_TAG_BRCM_PREPEND, 282},
                                                           {DLT_DSA_TAG_DSA, 284},
                                                           {DLT_DSA_TAG_EDSA, 285}};
    for (const auto &[datalink, linktype] : layouts) {
        for (const carried how : EVERY_CARRIER) {
            if (!link_carries(datalink, how)) {
                continue;
            }
            SCOPED_TRACE("link type " + std::to_string(linktype) + ", carried as " +
                         std::to_string(static_cast<int>(how)));
            expect_placed_as_on_ethernet(ip_packets_on(datalink, how), linktype);
        }
    }
}

// One connection seen plain, tagged, labelled and inside PPPoE on one link is one pair.
TEST(placement, a_connection_stays_whole_whatever_carries_its_packets) {
    const auto ip = concat({ipv4_header("10.0.0.1", "10.0.0.2", 6), tcp_header(1000, 80)});
    const auto reply = concat({ipv4_header("10.0.0.2", "10.0.0.1", 6), tcp_header(80, 1000)});
    const auto other = concat({ipv4_header("10.0.0.3", "10.0.0.4", 6), tcp_header(1000, 80)});
    std::vector<test_packet> trace = {{0, 0, 0, link_frame(DLT_EN10MB, other)}};
    for (const carried how : EVERY_CARRIER) {
        trace.push_back({0, 0, 0, link_frame(DLT_EN10MB, ip, how)});
        trace.push_back({0, 0, 0, link_frame(DLT_EN10MB, reply, how)});
    }
    std::vector<int> expected(trace.size(), 1);
    expected[0] = 0;
    EXPECT_EQ(split(trace, 2), expected);
}

TEST(placement, non_ip_on_other_layouts_goes_to_the_unclassified_output) {
    const test_packet loop_unknown = {0, 0, 0, {0, 0, 0, 7, 0x45, 0, 0, 20}};
    const test_packet null_short = {0, 0, 0, {2, 0, 0}};
    EXPECT_EQ(split({loop_unknown}, 2, {}, DLT_LOOP), (std::vector<int>{-1}));
    EXPECT_EQ(split({null_short}, 2, {}, DLT_NULL), (std::vector<int>{-1}));
    const test_packet ppp_lcp = {0, 0, 0, {0xFF, 0x03, 0xC0, 0x21, 1, 1, 0, 4}};
    EXPECT_EQ(split({ppp_lcp}, 2, {}, DLT_PPP), (std::vector<int>{-1}));
    const test_packet raw_garbage = {0, 0, 0, {0x00, 1, 2, 3}};
    EXPECT_EQ(split({raw_garbage}, 2, {}, 101), (std::vector<int>{-1}));
}

// One IPv6 TCP connection whose packets carry extension headers only now and
// then stays whole.
TEST(placement, ipv6_connection_with_occasional_extension_headers_stays_whole) {
    const auto v6 = [](const std::string &s, uint16_t sp, const std::string &d, uint16_t dp, uint8_t first,
                       const std::vector<uint8_t> &extensions) {
        return test_packet{0, 0, 0,
                           ethernet(0x86DD, concat({ipv6_header(s, d, first), extensions, tcp_header(sp, dp)}))};
    };
    const std::vector<uint8_t> hop_by_hop = {6, 0, 1, 4, 0, 0, 0, 0};  // PadN
    const std::vector<uint8_t> destination = {6, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::vector<uint8_t> first_fragment = {6, 0, 0, 1, 0, 0, 0, 9};
    const std::vector<uint8_t> auth = {6, 4, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::string a = "2001:db8::1", b = "2001:db8::2";
    const std::vector<test_packet> trace = {
        v6(a, 40000, b, 443, 6, {}),
        v6(b, 443, a, 40000, 6, {}),
        v6(a, 40000, b, 443, 0, hop_by_hop),
        v6(b, 443, a, 40000, 60, destination),
        v6(a, 40000, b, 443, 44, first_fragment),
        v6(b, 443, a, 40000, 51, auth),
        v6(a, 40001, b, 443, 6, {}),  // a second connection between the same hosts
        v6(a, 40000, b, 443, 6, {}),
    };
    EXPECT_EQ(split(trace, 4), (std::vector<int>{0, 0, 0, 0, 0, 0, 1, 0}));
    const auto where = split(trace, 4, {"-d"});
    for (size_t i = 0; i < trace.size(); ++i) {
        if (i != 6) {
            EXPECT_EQ(where[i], where[0]) << "packet " << i;
        }
    }
}

// Later fragments of IPv4 TCP datagrams hold no TCP header: whatever their
// payload, they go with the two hosts' portless traffic, not scattered by it.
TEST(placement, later_ipv4_fragments_are_placed_by_their_addresses) {
    const auto later_fragment = [](uint16_t fake_source_port, uint16_t fake_destination_port) {
        auto ip = ipv4_header("10.0.0.1", "10.0.0.2", 6);
        ip[6] = 0x00;
        ip[7] = 185;  // offset 1480 bytes
        return test_packet{0, 0, 0,
                           ethernet(0x0800, concat({ip, tcp_header(fake_source_port, fake_destination_port)}))};
    };
    const std::vector<test_packet> trace = {udp4("10.0.0.1", "10.0.0.2"), tcp4("10.0.0.1", 999, "10.0.0.2", 80),
                                            later_fragment(0x1234, 0x5678), later_fragment(0x9ABC, 0xDEF0),
                                            later_fragment(7, 9)};
    EXPECT_EQ(split(trace, 2), (std::vector<int>{0, 1, 0, 0, 0}));
    const auto where = split(trace, 16, {"-d"});
    EXPECT_EQ(where[2], where[0]);
    EXPECT_EQ(where[3], where[0]);
    EXPECT_EQ(where[4], where[0]);
}

// The default mode holds packets in small groups; big packets bypass the
// group. Placement must still be that of one packet at a time, in order.
TEST(placement, held_packets_are_placed_as_if_one_at_a_time) {
    std::vector<test_packet> trace;
    std::vector<std::string> pair_of;
    std::mt19937 random(7);
    for (int i = 0; i < 600; ++i) {
        const int client = static_cast<int>(random() % 37);
        const bool reply = random() % 2;
        const std::string a = "10.0.1." + std::to_string(client), b = "10.0.2." + std::to_string(client % 5);
        const uint16_t pa = static_cast<uint16_t>(1000 + client), pb = 80;
        test_packet p = reply ? tcp4(b, pb, a, pa) : tcp4(a, pa, b, pb);
        const uint32_t r = random() % 10;
        p.bytes.resize(r == 0 ? 70000 : r == 1 ? 65536 - 10 : r == 2 ? 30000 : 60 + random() % 1400, 0x5A);
        trace.push_back(p);
        pair_of.push_back(a + ":" + b);
    }
    trace.push_back(arp_frame());
    pair_of.push_back("");
    // The same assignment, packet by packet: a new pair takes the output with
    // the fewest packets so far, the lowest index on ties.
    const int files = 5;
    std::map<std::string, int> given;
    std::vector<uint64_t> counts(files, 0);
    std::vector<int> expected;
    for (const std::string &pair : pair_of) {
        if (pair.empty()) {
            expected.push_back(-1);
            continue;
        }
        if (!given.count(pair)) {
            given[pair] = static_cast<int>(std::min_element(counts.begin(), counts.end()) - counts.begin());
        }
        ++counts[given[pair]];
        expected.push_back(given[pair]);
    }
    EXPECT_EQ(split(trace, files, {}, 1, 262144), expected);
}

// The table's fingerprints are keyed afresh each run; no output may depend on
// the keys. 100,000 pairs take the table through its first growth.
TEST(placement, two_runs_give_the_same_outputs_in_every_mode) {
    constexpr int PAIRS = 100000;
    std::vector<test_packet> trace;
    for (int i = 0; i < 2 * PAIRS; ++i) {
        const int pair = static_cast<int>(i * int64_t{7919} % PAIRS);
        const std::string a = "10." + std::to_string(pair >> 16) + "." + std::to_string((pair >> 8) & 255) + "." +
                              std::to_string(pair & 255);
        trace.push_back(i % 3 ? tcp4(a, 4000, "10.9.9.9", 443) : tcp4("10.9.9.9", 443, a, 4000));
    }
    for (const std::vector<std::string> &mode : {std::vector<std::string>{}, {"-d"}, {"-D"}}) {
        const auto first = split(trace, 7, mode);
        EXPECT_EQ(split(trace, 7, mode), first);
    }
}

// A reading of the layouts of its own, for the real-capture test: where the
// link header says the IP header lies (version 4 or 6, or 0 for not IP).
// Tags are not stepped over here, so a tagged packet never counts.
struct ip_at {
    int version;
    size_t offset;
};

uint32_t be16_at(const std::vector<uint8_t> &b, size_t at) {
    return b.size() >= at + 2 ? uint32_t{b[at]} << 8 | b[at + 1] : 0xFFFFFFFFu;
}

uint32_t le_at(const std::vector<uint8_t> &b, size_t at, int bytes) {
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) {
        v = v << 8 | (b.size() > at + i ? b[at + i] : 0xFF);
    }
    return v;
}

ip_at ip_after_label_stack(const std::vector<uint8_t> &b, size_t at) {
    while (at + 4 <= b.size() && (b[at + 2] & 1) == 0) {
        at += 4;
    }
    at += 4;
    return {at < b.size() ? b[at] >> 4 : 0, at};
}

ip_at ip_after_ppp_protocol(uint32_t protocol, const std::vector<uint8_t> &b, size_t at) {
    if (protocol == 0x0281 || protocol == 0x0283) {
        return ip_after_label_stack(b, at);
    }
    return {protocol == 0x21 ? 4 : protocol == 0x57 ? 6 : 0, at};
}

// The Ethernet type at `type_at` names what starts at `at`: IP, MPLS, PPPoE,
// or an Arista timestamp, a MACsec SecTAG or NSH before one of those.
ip_at ip_after_ethertype(const std::vector<uint8_t> &b, size_t type_at, size_t at) {
    const uint32_t type = be16_at(b, type_at);
    if (type == 0x8847 || type == 0x8848) {
        return ip_after_label_stack(b, at);
    }
    if (type == 0x8864) {
        return ip_after_ppp_protocol(be16_at(b, at + 6), b, at + 8);
    }
    if (type == 0xD28B && be16_at(b, at) == 1 && b.size() > at + 3 && (b[at + 3] >> 4 == 1 || b[at + 3] >> 4 == 2)) {
        const size_t next = at + 4 + (b[at + 3] >> 4 == 1 ? 8 : 6);
        return ip_after_ethertype(b, next, next + 2);
    }
    if (type == 0x88E5 && b.size() > at && (b[at] & 0x08) == 0) {
        const size_t next = at + ((b[at] & 0x20) != 0 ? 14 : 6);
        return ip_after_ethertype(b, next, next + 2);
    }
    if (type == 0x894F && b.size() > at + 3 && (b[at + 1] & 0x3F) >= 2) {
        const size_t next = at + 4u * (b[at + 1] & 0x3F);
        switch (b[at + 3]) {
        case 1:
            return {4, next};
        case 2:
            return {6, next};
        case 3:
            return ip_after_ethertype(b, next + 12, next + 14);
        case 5:
            return ip_after_label_stack(b, next);
        default:
            return {0, 0};
        }
    }
    return {type == 0x0800 ? 4 : type == 0x86DD ? 6 : 0, at};
}

// Frame Relay: the address up to its EA bit, then an NLPID after the UI byte
// and any padding, or in Cisco's framing the Ethernet type.
ip_at ip_in_frame_relay(const std::vector<uint8_t> &b) {
    size_t at = 0;
    while (at < b.size() && at < 4 && (b[at] & 1) == 0) {
        ++at;
    }
    ++at;
    if (at < 2 || at > 4 || b.size() <= at + 1) {
        return {0, 0};
    }
    if (b[at] != 0x03) {
        return ip_after_ethertype(b, at, at + 2);
    }
    at += b[at + 1] == 0x00 ? 2 : 1;
    if (b.size() <= at) {
        return {0, 0};
    }
    switch (b[at]) {
    case 0xCC:
        return {4, at + 1};
    case 0x8E:
        return {6, at + 1};
    case 0x80:
        return ip_after_ethertype(b, at + 4, at + 6);
    default:
        return {0, 0};
    }
}

ip_at ip_after_family(uint32_t family, size_t at) {
    return {family == 2 ? 4 : family == 24 || family == 28 || family == 30 ? 6 : 0, at};
}

ip_at ip_after_wlan_header(const std::vector<uint8_t> &b, size_t at) {
    if (b.size() < at + 2 || (b[at] & 0x0C) != 0x08 || (b[at] & 0x40) != 0 || (b[at + 1] & 0x40) != 0) {
        return {0, 0};
    }
    const bool qos = (b[at] & 0x80) != 0;
    size_t snap = at + 24 + ((b[at + 1] & 3) == 3 ? 6 : 0);
    if (qos && (b.size() <= snap || (b[snap] & 0x80) != 0)) {
        return {0, 0};
    }
    snap += qos ? ((b[at + 1] & 0x80) != 0 ? 6 : 2) : 0;
    if (b.size() < snap + 8 || b[snap] != 0xAA || b[snap + 1] != 0xAA || b[snap + 2] != 0x03) {
        return {0, 0};
    }
    return ip_after_ethertype(b, snap + 6, snap + 8);
}

ip_at ip_in_nflog(const std::vector<uint8_t> &b) {
    for (size_t at = 4; at + 4 <= b.size();) {
        const uint32_t length = le_at(b, at, 2);
        if (length < 4) {
            break;
        }
        if (le_at(b, at + 2, 2) == 9) {
            return {b.size() > at + 4 ? b[at + 4] >> 4 : 0, at + 4};
        }
        at += (length + 3) & ~3u;
    }
    return {0, 0};
}

ip_at ip_in_link(int datalink, const std::vector<uint8_t> &b) {
    switch (datalink) {
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
        return {b.empty() ? 0 : b[0] >> 4, 0};
    case DLT_NULL:
    case DLT_LOOP: {
        const uint32_t little = le_at(b, 0, 4);
        const uint32_t big = be16_at(b, 0) << 16 | be16_at(b, 2);
        return ip_after_family(datalink == DLT_NULL && little < 0x10000 ? little : big, 4);
    }
    case DLT_PPP:
    case DLT_PPP_SERIAL: {
        const size_t at = b.size() >= 2 && b[0] == 0xFF && b[1] == 0x03 ? 4 : 2;
        return ip_after_ppp_protocol(be16_at(b, at - 2), b, at);
    }
    case DLT_EN10MB:
        return ip_after_ethertype(b, 12, 14);
    case DLT_LINUX_SLL:
        return ip_after_ethertype(b, 14, 16);
    case DLT_LINUX_SLL2:
        return ip_after_ethertype(b, 0, 20);
    case DLT_C_HDLC:
        return ip_after_ethertype(b, 2, 4);
    case DLT_IPOIB:
        return ip_after_ethertype(b, 40, 44);
    case DLT_IEEE802_11:
        return ip_after_wlan_header(b, 0);
    case DLT_IEEE802_11_RADIO: {
        const uint32_t length = le_at(b, 2, 2);
        return length >= 8 && length <= b.size() ? ip_after_wlan_header(b, length) : ip_at{0, 0};
    }
    case DLT_NFLOG:
        return ip_in_nflog(b);
    case DLT_USER2:
#if DLT_PKTAP != DLT_USER2
    case DLT_PKTAP:
#endif
    {  // only Ethernet inside: the other inner types are read as above
        const uint32_t length = le_at(b, 0, 4);
        if (b.size() < 12 || length < 12 || length > b.size() || le_at(b, 8, 4) != 1) {
            return {0, 0};
        }
        return ip_after_ethertype(b, length + 12, length + 14);
    }
    case DLT_PFLOG:
        return b.size() >= 2 && b[0] >= 4 ? ip_after_family(b[1], (b[0] + 3u) & ~3u) : ip_at{0, 0};
    case DLT_FRELAY:
        return ip_in_frame_relay(b);
    case DLT_IPNET:
        return {b.size() > 1 && b[1] == 2 ? 4 : b.size() > 1 && b[1] == 26 ? 6 : 0, 24};
    case DLT_SLIP:
        return {b.size() > 16 ? b[16] >> 4 : 0, 16};
    case DLT_DSA_TAG_BRCM:
    case DLT_DSA_TAG_BRCM_PREPEND:
    case DLT_DSA_TAG_DSA:
        return ip_after_ethertype(b, 16, 18);
    case DLT_DSA_TAG_EDSA:
        return ip_after_ethertype(b, 20, 22);
    default:
        return {0, 0};
    }
}

// Whether the link header names IPv4 or IPv6, and the captured bytes hold that header whole.
bool holds_whole_ip_header(int datalink, const std::vector<uint8_t> &b) {
    const ip_at ip = ip_in_link(datalink, b);
    return (ip.version == 4 && b.size() >= ip.offset + 20) || (ip.version == 6 && b.size() >= ip.offset + 40);
}

// Real captures: whatever they hold, every packet the library can read lands in
// exactly one output, unchanged and in order, and the outputs keep the link type.
TEST(placement, real_captures_keep_every_packet) {
    const auto captures = corpus_captures();
    if (!captures) {
        GTEST_SKIP() << "no folder of real captures at " << CORPUS_DIR << " (the FLOWDEAL_CORPUS_DIR option)";
    }
    int checked = 0;
    for (const std::string &capture : *captures) {
        SCOPED_TRACE(fs::path(capture).filename().string());
        for (const std::vector<std::string> &options : {std::vector<std::string>{}, {"-d"}, {"-D"}, {"--p6", "64"}}) {
            scratch_dir dir;
            std::vector<std::string> args = options;
            args.insert(args.end(), {capture, "out%d", "4"});
            const run_result r = run_flowdeal(args, in_dir(dir.path));
            const read_result input = read_trace(capture);
            ASSERT_GE(input.linktype, 0);
            EXPECT_EQ(r.status, input.read_error ? 1 : 0) << r.err;
            if (input.read_error) {
                EXPECT_EQ(r.err.rfind("error reading tracefile " + capture + ": ", 0), 0u) << r.err;
            } else {
                EXPECT_EQ(r.err, "");
            }
            std::vector<size_t> cursor(5, 0);
            std::vector<read_result> outputs;
            for (const char *out : {"out0", "out1", "out2", "out3", "outweird"}) {
                outputs.push_back(read_trace(dir / out));
                EXPECT_EQ(outputs.back().linktype, input.linktype);
            }
            for (const test_packet &p : outputs.back().packets) {
                EXPECT_FALSE(holds_whole_ip_header(input.linktype, p.bytes)) << "an IP packet left unplaced";
            }
            size_t total = 0;
            for (const auto &o : outputs) {
                total += o.packets.size();
            }
            ASSERT_EQ(total, input.packets.size());
            // Each input packet must be the next unread packet of some output.
            for (size_t i = 0; i < input.packets.size(); ++i) {
                bool found = false;
                for (size_t k = 0; k < outputs.size() && !found; ++k) {
                    if (cursor[k] < outputs[k].packets.size() && outputs[k].packets[cursor[k]] == input.packets[i]) {
                        ++cursor[k];
                        found = true;
                    }
                }
                ASSERT_TRUE(found) << "packet " << i;
            }
        }
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

// The captures of the link types and Ethernet types read with a layout of
// their own: no packet left unplaced is one that tshark, reading on its own,
// decodes as IP. (tshark reads no Linux DSA capture; the reading above does.)
TEST(placement, real_captures_leave_no_packet_tshark_reads_as_ip_unplaced) {
    const auto captures = corpus_captures();
    if (!captures) {
        GTEST_SKIP() << "no corpus at " << CORPUS_DIR;
    }
    if (!have_tshark()) {
        GTEST_SKIP() << "tshark is not installed";
    }
    const std::set<std::string> names = {
        "OSPFv3_NBMA_adjacencies.pcap", "esis_snpa_asan-5.pcap", "e1000g.pcap",           "icmp6_nodeinfo_oobr.pcap",
        "slip-bad-direction.pcap",      "arista_ether.pcap",     "macsec-integonly.pcap", "nsh.pcap",
        "nsh-over-vxlan-gpe.pcap",      "mpls-over-udp.pcap",    "various_gre.pcap"};
    int checked = 0;
    for (const std::string &capture : *captures) {
        if (names.count(fs::path(capture).filename().string()) == 0) {
            continue;
        }
        SCOPED_TRACE(fs::path(capture).filename().string());
        scratch_dir dir;
        const run_result r = run_flowdeal({"-d", capture, "out%d", "7"}, in_dir(dir.path));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(tshark_fields(dir / "outweird", "ip or ipv6", {"frame.number"}), std::vector<std::string>{});
        ++checked;
    }
    EXPECT_GT(checked, 0);
}

}  // namespace
