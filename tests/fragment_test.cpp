// Fragments: every fragment of a datagram goes where its first fragment went,
// when that one came first and is still remembered.
#include "dissect/fragments.h"
#include "support/pair_key.h"
#include "support/run.h"
#include "support/settings.h"
#include "support/traces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

namespace {

// A packet of a test trace, with the pair it must be placed by.
struct keyed_packet {
    test_packet packet;
    endpoint source;
    endpoint destination;
};

using keyed_trace = std::vector<keyed_packet>;

endpoint at(const std::string &address, uint16_t port) {
    endpoint e{};
    const bool v6 = address.find(':') != std::string::npos;
    EXPECT_EQ(inet_pton(v6 ? AF_INET6 : AF_INET, address.c_str(), e.address.data()), 1) << address;
    e.port = port;
    return e;
}

// A TCP segment: the header, then `data` bytes.
std::vector<uint8_t> tcp_segment(uint16_t source_port, uint16_t destination_port, size_t data) {
    return concat({tcp_header(source_port, destination_port), std::vector<uint8_t>(data, 0x5A)});
}

// One endpoint of a conversation.
struct side {
    std::string address;
    uint16_t port;  // 0: a protocol without ports
};

// A datagram from `from` to `to` in `pieces` fragments, each placed by the
// conversation's pair (or, where `by_addresses` says so, by the addresses alone).
keyed_trace datagram(const side &from, const side &to, uint8_t protocol, uint32_t identification, size_t pieces,
                     std::vector<bool> by_addresses = {}) {
    const std::vector<uint8_t> payload = protocol == 6 ? tcp_segment(from.port, to.port, 100 + 40 * pieces)
                                                       : std::vector<uint8_t>(140 + 40 * pieces, 0x11);
    const auto frames = ip_fragments(from.address, to.address, protocol, identification, payload, pieces);
    keyed_trace out;
    for (size_t i = 0; i < frames.size(); ++i) {
        const bool plain = i < by_addresses.size() && by_addresses[i];
        out.push_back({frames[i], at(from.address, plain ? 0 : from.port), at(to.address, plain ? 0 : to.port)});
    }
    return out;
}

// The datagrams merged in a random order that keeps each one's own order.
keyed_trace interleave(std::vector<keyed_trace> datagrams, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<size_t> next(datagrams.size(), 0);
    keyed_trace out;
    for (;;) {
        std::vector<size_t> open;
        for (size_t d = 0; d < datagrams.size(); ++d) {
            if (next[d] < datagrams[d].size()) {
                open.push_back(d);
            }
        }
        if (open.empty()) {
            return out;
        }
        const size_t d = open[random() % open.size()];
        out.push_back(datagrams[d][next[d]++]);
    }
}

keyed_trace joined(std::initializer_list<keyed_trace> parts) {
    keyed_trace out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The pair in either direction, as one value.
std::pair<std::array<uint8_t, 18>, std::array<uint8_t, 18>> unordered(const endpoint &a, const endpoint &b) {
    std::array<uint8_t, 18> x, y;
    std::memcpy(x.data(), &a, sizeof a);
    std::memcpy(y.data(), &b, sizeof b);
    return x < y ? std::pair{x, y} : std::pair{y, x};
}

enum class mode { least_loaded, deterministic, balanced };

constexpr mode MODES[] = {mode::least_loaded, mode::deterministic, mode::balanced};

std::vector<std::string> options_of(mode m) {
    switch (m) {
    case mode::deterministic:
        return {"-d"};
    case mode::balanced:
        return {"-D"};
    default:
        return {};
    }
}

// The output of a pair in one of the hash modes, placement.num_outputs set.
int hashed_output(mode m, const endpoint &source, const endpoint &destination) {
    return m == mode::deterministic ? byte_sum_output(byte_sum_hash(source, destination))
                                    : balanced_output(balanced_pair_hash(source, destination));
}

// What placing one packet at a time by its pair gives: in the default mode
// each new pair takes the output with the fewest packets, lowest first.
std::vector<int> one_at_a_time(const keyed_trace &trace, int files, mode m) {
    reset_settings(static_cast<uint16_t>(files));
    std::vector<int> where;
    std::map<std::pair<std::array<uint8_t, 18>, std::array<uint8_t, 18>>, int> given;
    std::vector<uint64_t> counts(files, 0);
    for (const keyed_packet &p : trace) {
        int k;
        if (m != mode::least_loaded) {
            k = hashed_output(m, p.source, p.destination);
        } else {
            const auto pair = unordered(p.source, p.destination);
            const auto known = given.find(pair);
            k = known != given.end()
                    ? known->second
                    : static_cast<int>(std::min_element(counts.begin(), counts.end()) - counts.begin());
            given[pair] = k;
        }
        ++counts[k];
        where.push_back(k);
    }
    return where;
}

// Runs the binary on the trace and reports each packet's output, checking
// that every packet lands once, unchanged, in order.
std::vector<int> split(const keyed_trace &trace, int files, const std::vector<std::string> &options) {
    scratch_dir dir;
    std::vector<test_packet> packets;
    for (size_t i = 0; i < trace.size(); ++i) {
        packets.push_back(trace[i].packet);
        packets.back().seconds = static_cast<uint32_t>(i);
    }
    write_trace(dir / "in.pcap", packets);
    std::vector<std::string> args = options;
    args.insert(args.end(), {"in.pcap", "out%d", std::to_string(files)});
    const run_result r = run_flowdeal(args, in_dir(dir.path));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");
    std::vector<int> where(packets.size(), -2);
    for (int k = -1; k < files; ++k) {
        uint32_t last = 0;
        for (const auto &p : read_trace(dir / (k < 0 ? "outweird" : "out" + std::to_string(k))).packets) {
            EXPECT_TRUE(p.seconds < packets.size() && where[p.seconds] == -2) << "packet " << p.seconds;
            EXPECT_GE(p.seconds, last);
            last = p.seconds;
            where[p.seconds] = k;
            EXPECT_EQ(p, packets[p.seconds]);
        }
    }
    return where;
}

// The key that the dissection makes for each packet, one at a time, from an empty memory.
void expect_keys(const keyed_trace &trace, const pairing_settings &settings = {}) {
    reset_settings();
    pairing = settings;
    for (size_t i = 0; i < trace.size(); ++i) {
        endpoint source{}, destination{};
        ASSERT_EQ(get_pair_key(packet_bytes(trace[i].packet.bytes), source, destination), PLACED) << "packet " << i;
        EXPECT_EQ(source, trace[i].source) << "packet " << i;
        EXPECT_EQ(destination, trace[i].destination) << "packet " << i;
    }
}

const side CLIENT = {"10.0.0.1", 40000};
const side CLIENT_2 = {"10.0.0.1", 40001};  // a second connection between the same hosts
const side SERVER = {"10.0.0.2", 80};
const side CLIENT_6 = {"2001:db8::1", 50000};
const side SERVER_6 = {"2001:db8::2", 443};
const side OTHER = {"192.168.7.7", 3333};
const side OTHER_PEER = {"192.168.7.8", 22};
const side HOST = {"10.0.0.1", 0};
const side HOST_PEER = {"10.0.0.2", 0};

keyed_trace whole(const side &from, const side &to) {
    return datagram(from, to, 6, 0, 1);
}

// Segments in 2 to 5 pieces each way, IPv4 and IPv6, two connections between
// the same two hosts, whole packets between them, fragmented UDP and ICMP
// between the same hosts (no ports: their pair is the addresses alone), all
// interleaved.
keyed_trace connections_interleaved(uint32_t seed) {
    std::vector<keyed_trace> streams;
    uint32_t id = 100;
    for (size_t pieces = 2; pieces <= 5; ++pieces) {
        streams.push_back(joined({whole(CLIENT, SERVER), datagram(CLIENT, SERVER, 6, id++, pieces),
                                  datagram(SERVER, CLIENT, 6, id++, pieces), whole(SERVER, CLIENT)}));
        streams.push_back(joined({whole(CLIENT_2, SERVER), datagram(CLIENT_2, SERVER, 6, id++, pieces),
                                  datagram(SERVER, CLIENT_2, 6, id++, pieces)}));
        streams.push_back(
            joined({datagram(CLIENT_6, SERVER_6, 6, 0x80000000u + id++, pieces), whole(SERVER_6, CLIENT_6),
                    datagram(SERVER_6, CLIENT_6, 6, 0xFFFF0000u + id++, pieces)}));
        streams.push_back(joined({whole(OTHER, OTHER_PEER), datagram(OTHER_PEER, OTHER, 6, id++, pieces)}));
        streams.push_back(datagram(HOST, HOST_PEER, 17, id++, pieces));
        streams.push_back(datagram(HOST_PEER, HOST, 1, id++, pieces));
    }
    return interleave(streams, seed);
}

// Later fragments ahead of their first fragment are paired by their
// addresses; the ones after it follow it.
keyed_trace later_before_first() {
    keyed_trace d = datagram(CLIENT, SERVER, 6, 7, 4, {false, true, true, false});
    keyed_trace d6 = datagram(CLIENT_6, SERVER_6, 6, 7, 3, {false, true, false});
    return joined({whole(OTHER, OTHER_PEER), {d[2], d[1], d[0], d[3]}, {d6[1], d6[0], d6[2]}});
}

// A new first fragment with a datagram key already remembered takes it over:
// a stray fragment of the old datagram after it goes with the new one.
keyed_trace identifier_reused() {
    const keyed_trace a = datagram(CLIENT, SERVER, 6, 9, 3);
    const keyed_trace b = datagram(CLIENT_2, SERVER, 6, 9, 3);
    const keyed_trace a6 = datagram(CLIENT_6, SERVER_6, 6, 9, 2);
    const keyed_trace b6 = datagram({CLIENT_6.address, 50001}, SERVER_6, 6, 9, 2);
    keyed_packet stray = a[2];
    stray.source = b[0].source;
    stray.destination = b[0].destination;
    keyed_packet stray6 = a6[1];
    stray6.source = b6[0].source;
    stray6.destination = b6[0].destination;
    return {a[0], a[1], a[2], b[0], b[1], stray, b[2], a6[0], a6[1], b6[0], stray6, b6[1]};
}

// What names a datagram is its whole key: the reply's datagram with the same
// identification, another protocol, another identification, or an IPv6
// datagram whose addresses make the same 16 bytes, are other datagrams.
keyed_trace other_datagrams_keep_their_addresses() {
    keyed_trace first = datagram(CLIENT, SERVER, 6, 5, 2);
    keyed_trace reply = datagram(SERVER, CLIENT, 6, 5, 2, {false, true});
    keyed_trace udp = datagram(HOST, HOST_PEER, 17, 5, 2);
    keyed_trace next = datagram(CLIENT, SERVER, 6, 6, 2, {false, true});
    keyed_trace v6 = datagram({"a00:1::", 40000}, {"a00:2::", 80}, 6, 5, 2, {false, true});
    return {first[0], reply[1], udp[1], next[1], v6[1], first[1]};
}

// A first fragment whose TCP header is not captured whole has no ports: its
// datagram is remembered as placed by its addresses.
keyed_trace first_fragment_cut_short() {
    keyed_trace d = datagram(CLIENT, SERVER, 6, 11, 3, {true, true, true});
    d[0].packet.bytes.resize(14 + 20 + 19);
    return joined({whole(CLIENT, SERVER), d});
}

struct scenario {
    const char *name;
    keyed_trace trace;
};

std::vector<scenario> scenarios() {
    return {{"connections_interleaved", connections_interleaved(1)},
            {"connections_interleaved_again", connections_interleaved(2)},
            {"later_before_first", later_before_first()},
            {"identifier_reused", identifier_reused()},
            {"other_datagrams_keep_their_addresses", other_datagrams_keep_their_addresses()},
            {"first_fragment_cut_short", first_fragment_cut_short()}};
}

TEST(fragments, each_packet_gets_the_pair_of_its_datagram) {
    for (const scenario &s : scenarios()) {
        SCOPED_TRACE(s.name);
        expect_keys(s.trace);
    }
}

// The binary, in each mode and for 1 to 256 outputs, places every packet as
// one packet at a time by those pairs would. In the default mode it holds
// packets (32 at most) and makes their keys ahead of placing them: the memory
// must still be read and written in packet order. The interleaved traces are
// long enough that first fragments and their later ones meet both in one
// batch and across batches.
TEST(fragments, every_fragment_goes_with_its_datagram_in_every_mode) {
    ASSERT_GT(connections_interleaved(1).size(), 4u * 32);
    for (const scenario &s : scenarios()) {
        for (const mode m : MODES) {
            for (const int files : {1, 2, 3, 7, 16, 256}) {
                SCOPED_TRACE(std::string(s.name) + " " + testing::PrintToString(options_of(m)) + ", " +
                             std::to_string(files));
                const std::vector<int> expected = one_at_a_time(s.trace, files, m);
                EXPECT_EQ(split(s.trace, files, options_of(m)), expected);
            }
        }
    }
}

// A datagram of a transport whose header leads with the two ports (UDP,
// UDP-Lite, SCTP, DCCP), each piece placed by the flow's pair with its ports,
// as "--ports" asks.
keyed_trace ported_datagram(const side &from, const side &to, uint8_t protocol, uint32_t identification,
                            size_t pieces) {
    const auto payload = concat({be16(from.port), be16(to.port), std::vector<uint8_t>(140 + 40 * pieces, 0x11)});
    keyed_trace out;
    for (const test_packet &frame : ip_fragments(from.address, to.address, protocol, identification, payload, pieces)) {
        out.push_back({frame, at(from.address, from.port), at(to.address, to.port)});
    }
    return out;
}

// Flows of each such transport, whole and in 2 to 4 pieces, both ways, over
// both families, two flows between the same hosts, interleaved with each
// other and with TCP.
keyed_trace ported_flows_interleaved() {
    std::vector<keyed_trace> streams;
    uint32_t id = 500;
    for (const uint8_t protocol : {17, 136, 132, 33}) {
        for (size_t pieces = 1; pieces <= 4; ++pieces) {
            streams.push_back(joined({ported_datagram(CLIENT, SERVER, protocol, id, pieces),
                                      ported_datagram(SERVER, CLIENT, protocol, id + 1, pieces)}));
            streams.push_back(joined({ported_datagram(CLIENT_6, SERVER_6, protocol, 0x80000000u + id, pieces),
                                      ported_datagram(SERVER_6, CLIENT_6, protocol, 0x80000001u + id, pieces)}));
            streams.push_back(ported_datagram(CLIENT_2, SERVER, protocol, id + 2, pieces));
            id += 3;
        }
    }
    streams.push_back(datagram(CLIENT, SERVER, 6, id, 3));
    return interleave(streams, 4);
}

// "--ports": every later fragment takes the ports of its first fragment,
// without "--inner" and with it.
TEST(fragments, with_ports_asked_udp_sctp_and_dccp_fragments_follow_their_first) {
    for (const bool innermost : {false, true}) {
        SCOPED_TRACE(innermost ? "--ports --inner" : "--ports");
        expect_keys(ported_flows_interleaved(), {.udp_like_ports = true, .innermost = innermost});
    }
}

// The binary with "--ports", in each mode: every packet of those flows, both
// directions, whole or in pieces, where its flow's pair puts it.
TEST(fragments, with_ports_asked_every_packet_goes_with_its_flow_in_every_mode) {
    const keyed_trace trace = ported_flows_interleaved();
    for (const mode m : MODES) {
        for (const int files : {1, 7, 16}) {
            for (const char *inner : {"", "--inner"}) {
                std::vector<std::string> options = options_of(m);
                options.push_back("--ports");
                if (*inner != 0) {
                    options.push_back(inner);
                }
                SCOPED_TRACE(testing::PrintToString(options) + ", " + std::to_string(files));
                EXPECT_EQ(split(trace, files, options), one_at_a_time(trace, files, m));
            }
        }
    }
}

// Without ports there is nothing to remember: the memory stays empty and
// later fragments are paired by their addresses, as before.
TEST(fragments, without_ports_the_memory_is_not_used) {
    const keyed_trace trace = joined({datagram(CLIENT, SERVER, 6, 3, 3), datagram(CLIENT_6, SERVER_6, 6, 3, 3)});
    for (const auto &[name, set] : std::vector<std::pair<const char *, void (*)()>>{
             {"--notcp", [] { pairing.use_ports = false; }},
             {"--p4 24", [] { pairing.use_ports = false, pairing.v4_prefix_bytes = 3; }},
             {"--p6 64", [] { pairing.use_ports = false, pairing.v6_prefix_bytes = 8; }}}) {
        SCOPED_TRACE(name);
        reset_settings();
        set();
        for (const keyed_packet &p : trace) {
            endpoint source{}, destination{};
            ASSERT_EQ(get_pair_key(packet_bytes(p.packet.bytes), source, destination), PLACED);
            EXPECT_EQ(source.port, 0);
            EXPECT_EQ(destination.port, 0);
        }
        EXPECT_EQ(remembered_fragments(), 0u);
    }
}

datagram_key numbered_key(uint32_t n) {
    datagram_key key{};
    key.source = {10, static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    key.destination = {10, 255, 255, 255};
    key.family = 4;
    key.protocol = 6;
    key.identification = n & 0xFFFF;
    return key;
}

endpoint numbered_endpoint(uint32_t n) {
    endpoint e{};
    std::memcpy(e.address.data(), &n, sizeof n);
    e.port = static_cast<uint16_t>(n);
    return e;
}

bool recalled(uint32_t n, endpoint &source) {
    endpoint destination{};
    return recall_first_fragment(numbered_key(n), source, destination);
}

// 65,536 most recent first fragments: a new one past that forgets the
// oldest; one remembered again is the most recent; a later fragment changes
// nothing.
TEST(fragment_memory, keeps_the_most_recent_first_fragments) {
    reset_settings();
    for (uint32_t n = 0; n < FRAGMENT_MEMORY_SIZE; ++n) {
        remember_first_fragment(numbered_key(n), numbered_endpoint(n), endpoint{});
    }
    EXPECT_EQ(remembered_fragments(), 65536u);
    endpoint e{};
    for (uint32_t n = 0; n < FRAGMENT_MEMORY_SIZE; ++n) {
        ASSERT_TRUE(recalled(n, e)) << n;
        ASSERT_EQ(e, numbered_endpoint(n)) << n;
    }
    remember_first_fragment(numbered_key(65536), numbered_endpoint(65536), endpoint{});
    EXPECT_EQ(remembered_fragments(), 65536u);
    EXPECT_FALSE(recalled(0, e));
    EXPECT_TRUE(recalled(1, e));
    EXPECT_TRUE(recalled(65536, e));
    // 1 again, with a new pair: now the most recent, so 2 goes next.
    remember_first_fragment(numbered_key(1), numbered_endpoint(7), endpoint{});
    EXPECT_TRUE(recalled(1, e));
    EXPECT_EQ(e, numbered_endpoint(7));
    remember_first_fragment(numbered_key(65537), numbered_endpoint(65537), endpoint{});
    EXPECT_FALSE(recalled(2, e));
    EXPECT_TRUE(recalled(1, e));
    // 3 was just recalled, as a later fragment would be: still the oldest.
    EXPECT_TRUE(recalled(3, e));
    remember_first_fragment(numbered_key(65538), numbered_endpoint(65538), endpoint{});
    EXPECT_FALSE(recalled(3, e));
    EXPECT_TRUE(recalled(4, e));
    EXPECT_EQ(remembered_fragments(), 65536u);
    // Every entry is still found after many turns of the memory.
    for (uint32_t n = 100000; n < 300000; ++n) {
        remember_first_fragment(numbered_key(n), numbered_endpoint(n), endpoint{});
    }
    for (uint32_t n = 300000 - FRAGMENT_MEMORY_SIZE; n < 300000; ++n) {
        ASSERT_TRUE(recalled(n, e)) << n;
        ASSERT_EQ(e, numbered_endpoint(n)) << n;
    }
    EXPECT_FALSE(recalled(300000 - FRAGMENT_MEMORY_SIZE - 1, e));
    clear_fragment_memory();
    EXPECT_EQ(remembered_fragments(), 0u);
    EXPECT_FALSE(recalled(299999, e));
}

// The bound on the binary: the first fragments of two connections, then
// 65,535 of other datagrams. The first connection's first fragment is then
// the 65,537th most recent and forgotten, so its later fragment is paired by
// its addresses; the second one's still follows it.
TEST(fragments, a_first_fragment_past_the_bound_is_forgotten) {
    // A port for which, with 2 outputs, the forgotten datagram's pair and its
    // addresses alone part in both hashed modes, so that the outputs tell them apart.
    side forgotten = {"172.16.0.1", 1000};
    const side peer = {"172.16.0.2", 80};
    reset_settings(2);
    const auto parts = [&](mode m) {
        return hashed_output(m, at(forgotten.address, forgotten.port), at(peer.address, peer.port)) !=
               hashed_output(m, at(forgotten.address, 0), at(peer.address, 0));
    };
    while (!parts(mode::deterministic) || !parts(mode::balanced)) {
        ++forgotten.port;
    }
    const side kept = {"172.16.0.3", 2222};
    const keyed_trace a = datagram(forgotten, peer, 6, 1, 2, {false, true});
    const keyed_trace b = datagram(kept, peer, 6, 1, 2);
    keyed_trace trace = {a[0], b[0]};
    for (uint32_t n = 0; n + 2 < FRAGMENT_MEMORY_SIZE + 1; ++n) {
        const side from = {"10.9." + std::to_string(n >> 8) + "." + std::to_string(n & 255), 5000};
        trace.push_back(datagram(from, {"10.8.0.1", 53}, 6, n, 2)[0]);
    }
    trace.push_back(a[1]);
    trace.push_back(b[1]);
    expect_keys(trace);
    for (const mode m : MODES) {
        SCOPED_TRACE(testing::PrintToString(options_of(m)));
        const std::vector<int> expected = one_at_a_time(trace, 2, m);
        EXPECT_NE(expected[0], expected[trace.size() - 2]);
        EXPECT_EQ(expected[1], expected[trace.size() - 1]);
        EXPECT_EQ(split(trace, 2, options_of(m)), expected);
    }
}

}  // namespace
