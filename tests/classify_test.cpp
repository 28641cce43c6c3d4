// Pair hash, deterministic choice and the pair table with least-loaded assignment.
#include "control/control.h"
#include "support/pair_key.h"
#include "support/settings.h"
#include "support/traces.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace {

// Fills only the first four of the address bytes; the rest stay zero from value-initialisation, so
// an IPv4 endpoint's weight is the sum of its four octets times its port.
endpoint v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
    endpoint e{};
    e.address = {a, b, c, d};
    e.port = port;
    return e;
}

// An endpoint whose address bytes sum to `sum` (at most 16 * 255).
endpoint weighing(uint32_t sum, uint16_t port) {
    // Greedy fill: each byte takes min(sum, 255) of what is left, so 600 becomes 255, 255, 90 and
    // then zeros.
    endpoint e{};
    for (auto &byte : e.address) {
        byte = static_cast<uint8_t>(std::min<uint32_t>(sum, 255));
        sum -= byte;
    }
    e.port = port;
    return e;
}

// Classifies one packet the way the packet loop does (which counts it).
uint16_t send(const endpoint &source, const endpoint &destination) {
    // classify_pair also adds the packet to output_packets, which is why the pair-table tests
    // below can read those counts after a series of sends; every index it returns must be below
    // num_files.
    const uint16_t k = classify_pair(source, destination);
    EXPECT_LT(k, placement.num_files);
    return k;
}

TEST(pair_hash, worked_examples) {
    const endpoint s = v4(10, 0, 0, 1, 21), d = v4(10, 0, 0, 2, 25);
    EXPECT_EQ(endpoint_weight(s), 231u);
    EXPECT_EQ(endpoint_weight(d), 300u);
    EXPECT_EQ(pair_hash(s, d), 531u);
    EXPECT_EQ(pair_hash(d, s), 531u);
    // Port 0 counts as 1, so 362 + 363 = 725.
    EXPECT_EQ(pair_hash(v4(192, 168, 1, 1, 0), v4(192, 168, 1, 2, 0)), 725u);
    // 48610 + 1 is expected to wrap to 0 and 48610 + 6 to 5, so the sum is reduced modulo
    // PAIR_TABLE_SIZE and 48611 is a multiple of it.
    EXPECT_EQ(pair_hash(weighing(1, 48610), weighing(1, 1)), 0u);
    EXPECT_EQ(pair_hash(weighing(1, 48610), weighing(6, 0)), 5u);
    // The largest sum does not overflow.
    const endpoint heavy = weighing(16 * 255, 65535);
    // Each weight is 4080 * 65535; the doubled sum, 534,765,600, still fits in 32 bits, so the
    // expected value is computed without wrapping.
    EXPECT_EQ(pair_hash(heavy, heavy), (2u * 16 * 255 * 65535) % PAIR_TABLE_SIZE);
    // Ports 0 and 1 weigh the same; all-zero addresses weigh nothing.
    EXPECT_EQ(endpoint_weight(v4(1, 2, 3, 4, 0)), endpoint_weight(v4(1, 2, 3, 4, 1)));
    // An all-zero address weighs 0 whatever its port.
    EXPECT_EQ(endpoint_weight(v4(0, 0, 0, 0, 443)), 0u);
}

TEST(pair_hash, address_byte_sum_matches_a_plain_sum) {
    // Fixed seed, so a failure repeats with the same endpoints.
    std::mt19937_64 random(3);
    for (int i = 0; i < 100000; ++i) {
        endpoint e{};
        uint32_t sum = 0;
        for (auto &byte : e.address) {
            // Every seventh endpoint has all bytes at 255, to reach the largest sum as well as
            // random ones.
            byte = static_cast<uint8_t>(i % 7 == 0 ? 255 : random());
            sum += byte;
        }
        e.port = static_cast<uint16_t>(random());
        // Port 0 is weighed as 1, the only port that is not its own factor.
        ASSERT_EQ(endpoint_weight(e), sum * (e.port == 0 ? 1 : e.port));
    }
}

TEST(deterministic, index_is_exactly_the_remainder_for_every_hash_and_file_count) {
    // An endpoint of weight h against one of weight 0 gives pair_hash h.
    reset_settings();
    // byte_sum_hash is the deterministic mode: classify_pair returns pair_hash modulo num_files
    // and keeps no table, as the cases below check.
    placement.mode = placement_mode::byte_sum_hash;
    const endpoint zero = weighing(0, 0);
    for (uint32_t files = 1; files <= 256; ++files) {
        placement.num_files = static_cast<uint16_t>(files);
        for (uint32_t h = 0; h < PAIR_TABLE_SIZE; ++h) {
            // h = 0 needs the zero endpoint, because weighing(1, 0) would weigh 1 with port 0
            // counted as 1; otherwise the weight is 1 * h. Each count up to 256 is tried against
            // every hash below PAIR_TABLE_SIZE.
            const endpoint e = h == 0 ? zero : weighing(1, static_cast<uint16_t>(h));
            ASSERT_EQ(classify_pair(e, zero), h % files) << h << " over " << files;
        }
    }
}

struct deterministic_case {
    endpoint source, destination;
    uint16_t files, expected;
};

TEST(deterministic, is_the_hash_modulo_the_file_count_in_both_directions) {
    // Expected outputs follow from the worked hashes: 531 % 3 = 0, 531 % 4 = 3, 725 % 4 = 1, zero
    // addresses give 0, one output gives 0, and 48616 reduces to 5, which is also 5 modulo 256.
    const std::vector<deterministic_case> cases = {
        {v4(10, 0, 0, 1, 21), v4(10, 0, 0, 2, 25), 3, 0},     {v4(10, 0, 0, 1, 21), v4(10, 0, 0, 2, 25), 4, 3},
        {v4(192, 168, 1, 1, 0), v4(192, 168, 1, 2, 0), 4, 1}, {v4(0, 0, 0, 0, 80), v4(0, 0, 0, 0, 9), 7, 0},
        {v4(10, 9, 8, 7, 6), v4(5, 4, 3, 2, 1), 1, 0},        {weighing(1, 48610), weighing(6, 0), 256, 5},
    };
    for (const auto &c : cases) {
        reset_settings(c.files);
        placement.mode = placement_mode::byte_sum_hash;
        EXPECT_EQ(send(c.source, c.destination), c.expected);
        // Each case is sent both ways: the hash is symmetric, so the reply must reach the same
        // output.
        EXPECT_EQ(send(c.destination, c.source), c.expected);
        EXPECT_EQ(pair_table_pairs(), 0u) << "deterministic mode stores nothing";
    }
}

// "-D" is a contract: the same pair gets the same output on every machine and
// in every version. These values come from the hash as the manual page
// describes it, computed apart from this code; any change to the hash fails here.
struct pinned_case {
    const char *what;
    test_packet packet;
    std::vector<std::string> options;
    // The expected balanced_pair_hash; its high 32 bits pick the output.
    uint64_t hash;
    std::array<uint16_t, 4> files;  // for 1, 7, 16 and 256 outputs
};

TEST(balanced, pinned_outputs_of_a_table_of_pairs) {
    // Builds an Ethernet frame of type 0x86DD carrying an IPv6 header with next header 58,
    // followed by eight zero bytes.
    const auto icmp6 = [](const std::string &source, const std::string &destination) {
        return test_packet{0, 0, 0,
                           ethernet(0x86DD, concat({ipv6_header(source, destination, 58), std::vector<uint8_t>(8)}))};
    };
    const std::string top6 = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
    const std::vector<pinned_case> cases = {
        {"IPv4 TCP", tcp4("10.0.0.1", 21, "10.0.0.2", 25), {}, 0xC2E77B96F4F54D6Bu, {0, 5, 12, 194}},
        {"IPv4 UDP", udp4("192.168.1.1", "192.168.1.2"), {}, 0x7DEC6881056C9CF8u, {0, 3, 7, 125}},
        {"IPv4 TCP, --notcp", tcp4("10.0.0.1", 21, "10.0.0.2", 25), {"--notcp"}, 0xC97DBA213A2AD0EDu, {0, 5, 12, 201}},
        {"IPv4, /24", tcp4("10.1.2.3", 1, "10.9.9.9", 2), {"--p4", "24"}, 0x4FDADDB7809C4802u, {0, 2, 4, 79}},
        {"IPv4, /0", tcp4("10.1.2.3", 1, "10.9.9.9", 2), {"--p4", "0"}, 0, {0, 0, 0, 0}},
        {"IPv4, top values", tcp4("255.255.255.255", 65535, "10.0.0.1", 1), {}, 0xE1450540C2A64D34u, {0, 6, 14, 225}},
        {"IPv4, one endpoint", tcp4("172.16.5.4", 8080, "172.16.5.4", 8080), {}, 0xF7050E744DBC953Eu, {0, 6, 15, 247}},
        {"IPv6 TCP", tcp6("2001:db8::1", 5000, "2001:db8::2", 22), {}, 0xDC21EA870B656063u, {0, 6, 13, 220}},
        {"IPv6 ICMP", icmp6("2001:db8::7", "2001:db8::9"), {}, 0x94A1F9C463F6A7A4u, {0, 4, 9, 148}},
        {"IPv6, /64",
         tcp6("2001:db8:0:1::5", 1, "2001:db8:0:2::6", 2),
         {"--p6", "64"},
         0xD6F8A778918E7957u,
         {0, 5, 13, 214}},
        {"IPv6, top values", tcp6(top6, 443, "fe80::1", 65535), {}, 0xEE22BC082429D188u, {0, 6, 14, 238}},
    };
    // In the same order as each case's files array.
    const std::array<uint16_t, 4> file_counts = {1, 7, 16, 256};
    for (const pinned_case &c : cases) {
        SCOPED_TRACE(c.what);
        reset_settings();
        // Options are read like a command line: --notcp turns ports off; --p4 and --p6 take the
        // next argument as a prefix length, checked against 32 or 128 bits, and also turn ports
        // off, so the ++i steps past that value.
        for (size_t i = 0; i < c.options.size(); ++i) {
            if (c.options[i] == "--notcp") {
                pairing.use_ports = false;
            } else {
                const bool v4 = c.options[i] == "--p4";
                (v4 ? pairing.v4_prefix_bytes : pairing.v6_prefix_bytes) =
                    parse_prefix(c.options[++i].c_str(), v4 ? 32 : 128);
                pairing.use_ports = false;
            }
        }
        endpoint source{}, destination{};
        // The key is taken from the packet bytes under the settings just set, so prefix and port
        // options change the endpoints, and the hash with them.
        ASSERT_EQ(get_pair_key(packet_bytes(c.packet.bytes), source, destination), PLACED);
        EXPECT_EQ(balanced_pair_hash(source, destination), c.hash);
        EXPECT_EQ(balanced_pair_hash(destination, source), c.hash);
        // classify_pair now scales that hash: for the first case the high 32 bits 0xC2E77B96 times
        // 256, shifted right by 32, give 0xC2 = 194; times 16 give 12, the top nibble; times 7
        // give 5.
        placement.mode = placement_mode::balanced_hash;
        for (size_t i = 0; i < file_counts.size(); ++i) {
            placement.num_files = file_counts[i];
            EXPECT_EQ(classify_pair(source, destination), c.files[i]) << placement.num_files << " outputs";
            EXPECT_EQ(classify_pair(destination, source), c.files[i]) << placement.num_files << " outputs";
        }
        EXPECT_EQ(pair_table_pairs(), 0u) << "\"-D\" stores nothing";
    }
}

// The output is the hash's high 32 bits scaled to the output count: each
// output gets an equal share of hash values, to within one.
TEST(balanced, the_scaling_splits_the_hash_range_evenly) {
    reset_settings();
    for (const uint16_t files : {1, 2, 3, 7, 16, 255, 256}) {
        placement.num_files = files;
        for (uint16_t k = 0; k < files; ++k) {
            // The first hash value of output k's share, and the last one before it.
            const uint64_t first = ((uint64_t{k} << 32) + files - 1) / files << 32;
            EXPECT_EQ(balanced_file(first), k) << files;
            if (k > 0) {
                EXPECT_EQ(balanced_file(first - 1), k - 1) << files;
            }
        }
        // The ends of the range land on the first and last outputs, so no hash maps past num_files
        // - 1.
        EXPECT_EQ(balanced_file(UINT64_MAX), files - 1);
        EXPECT_EQ(balanced_file(0), 0);
    }
}

// Writes high and low big-endian, one byte at a time, into the sixteen address bytes.
endpoint v6(uint64_t high, uint64_t low, uint16_t port) {
    endpoint e{};
    for (int i = 0; i < 8; ++i) {
        e.address[i] = static_cast<uint8_t>(high >> (56 - 8 * i));
        e.address[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
    }
    e.port = port;
    return e;
}

// Structured sets of distinct pairs, as real traffic makes them: every output
// gets its share to within five standard deviations of a random assignment.
TEST(balanced, structured_pairs_spread_evenly) {
    struct pair_set {
        const char *what;
        std::vector<std::pair<endpoint, endpoint>> pairs;
    };
    std::vector<pair_set> sets(7);
    const endpoint server = v4(10, 0, 0, 1, 443);
    sets[0].what = "one client, consecutive ports";
    sets[1].what = "another client, consecutive ports";
    sets[2].what = "one client, consecutive server ports";
    // 20000 client ports, 40000 to 59999; set 2 fixes the client port and uses server ports 1 to
    // 20000 instead.
    for (uint16_t port = 40000; port < 60000; ++port) {
        sets[0].pairs.push_back({v4(10, 0, 0, 2, port), server});
        sets[1].pairs.push_back({v4(192, 168, 1, 10, port), server});
        sets[2].pairs.push_back({v4(10, 0, 0, 2, 50000), v4(10, 0, 0, 1, static_cast<uint16_t>(port - 39999))});
    }
    sets[3].what = "hosts of one /16, no ports";
    sets[4].what = "IPv6 /64 neighbours, no ports";
    sets[5].what = "/24 networks, no ports";
    sets[6].what = "every host of one /24 with every host of another, same ports";
    // Sets 3 to 5 vary only address bytes and leave ports at 0; set 4 varies only the low 64 bits
    // of an IPv6 address.
    for (uint32_t i = 0; i < 20000; ++i) {
        sets[3].pairs.push_back(
            {v4(10, 1, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0), v4(10, 0, 0, 1, 0)});
        sets[4].pairs.push_back({v6(0x20010DB800010002u, i, 0), v6(0x20010DB800000000u, 1, 0)});
        sets[5].pairs.push_back(
            {v4(10, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 0, 0), v4(10, 0, 0, 0, 0)});
    }
    // 141 * 141 = 19881 pairs, about as many as the other sets.
    for (uint32_t i = 0; i < 141; ++i) {
        for (uint32_t j = 0; j < 141; ++j) {
            sets[6].pairs.push_back(
                {v4(10, 1, 0, static_cast<uint8_t>(i), 5000), v4(10, 2, 0, static_cast<uint8_t>(j), 5000)});
        }
    }
    for (const pair_set &set : sets) {
        for (const uint16_t files : {7, 16, 256}) {
            reset_settings(files);
            placement.mode = placement_mode::balanced_hash;
            std::vector<size_t> counts(files, 0);
            for (const auto &[a, b] : set.pairs) {
                ++counts[classify_pair(a, b)];
            }
            // Under random assignment each output's count is binomial with p = 1 / files: with
            // 20000 pairs and 16 outputs the share is 1250 and the deviation sqrt(1250 * 15 / 16),
            // about 34.2, so every count must fall within 1250 ± 171.
            const double share = static_cast<double>(set.pairs.size()) / files;
            const double deviation = std::sqrt(share * (1 - 1.0 / files));
            const auto [fewest, most] = std::minmax_element(counts.begin(), counts.end());
            EXPECT_GE(static_cast<double>(*fewest), share - 5 * deviation) << set.what << ", " << files << " outputs";
            EXPECT_LE(static_cast<double>(*most), share + 5 * deviation) << set.what << ", " << files << " outputs";
        }
    }
}

// Ties go to the lowest index: {4, 2, 2} gives 1 and {3, 3, 3} gives 0; an empty output is just
// the smallest count, and the largest counts compare without overflow.
TEST(least_loaded_file, takes_the_first_empty_output_or_the_lowest_smallest) {
    struct load_case {
        std::vector<uint64_t> counts;
        uint16_t expected;
    };
    const std::vector<load_case> cases = {
        {{4, 2, 2}, 1},
        {{5, 0, 0}, 1},
        {{0, 0, 0}, 0},
        {{3, 3, 3}, 0},
        {{9, 8, 7, 6, 1}, 4},
        {{1, 2, 0, 1}, 2},
        {{UINT64_MAX, UINT64_MAX - 1}, 1},
        {{7}, 0},
    };
    for (const auto &c : cases) {
        reset_settings(static_cast<uint16_t>(c.counts.size()));
        for (size_t i = 0; i < c.counts.size(); ++i) {
            // The counts are written straight into output_packets, which least_loaded_file reads.
            output_packets[i] = c.counts[i];
        }
        EXPECT_EQ(least_loaded_file(), c.expected);
    }
}

// The plain scan: the first empty output, else the lowest with the smallest count.
uint16_t scanned_least_loaded() {
    // A strict < keeps the lowest index among equal counts, and since counts are unsigned the
    // first zero is already the smallest, so one comparison covers both rules.
    uint16_t best = 0;
    for (uint16_t i = 0; i < placement.num_files; ++i) {
        if (output_packets[i] < output_packets[best]) {
            best = i;
        }
    }
    return best;
}

// Writes as the loop makes them: to the chosen output (a new pair's first
// packet), to a few heavy outputs in bursts far past the level window, and
// anywhere; after each, the choice must be the scan's.
TEST(least_loaded_file, is_the_plain_scan_on_random_write_sequences) {
    for (const uint16_t files : {1, 2, 3, 16, 256}) {
        reset_settings(files);
        // Seeded per output count, so each run of the loop is reproducible.
        std::mt19937_64 random(files * 7 + 1);
        for (int step = 0; step < 200000; ++step) {
            const uint16_t chosen = least_loaded_file();
            ASSERT_EQ(chosen, scanned_least_loaded()) << files << " outputs, step " << step;
            // About 10% of steps write a burst of 1 to 200 packets to one of the first three
            // outputs, 30% one packet to any output, and the rest one packet to the chosen output.
            const uint64_t r = random() % 100;
            uint16_t written = chosen;
            uint64_t burst = 1;
            if (r < 10) {
                // With one or two outputs the heavy set shrinks to those.
                written = static_cast<uint16_t>(random() % std::min<uint16_t>(files, 3));
                burst = 1 + random() % 200;
            } else if (r < 40) {
                written = static_cast<uint16_t>(random() % files);
            }
            output_packets[written] += burst;
        }
    }
}

TEST(pair_table, new_pairs_go_to_the_least_loaded_output_and_keep_it) {
    reset_settings(3);
    const endpoint p1 = v4(10, 0, 0, 1, 1000), p2 = v4(10, 0, 0, 2, 80);
    const endpoint q1 = v4(10, 0, 0, 3, 1001), q2 = v4(10, 0, 0, 4, 80);
    const endpoint r1 = v4(10, 0, 0, 5, 1002), r2 = v4(10, 0, 0, 6, 80);
    const endpoint s1 = v4(10, 0, 0, 7, 1003), s2 = v4(10, 0, 0, 8, 80);
    // Outputs start empty, so the first three pairs take 0, 1 and 2, each the first empty output
    // in turn.
    EXPECT_EQ(send(p1, p2), 0);
    EXPECT_EQ(send(q1, q2), 1);
    EXPECT_EQ(send(r1, r2), 2);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(send(i % 2 ? p2 : p1, i % 2 ? p1 : p2), 0);
    }
    EXPECT_EQ(send(q2, q1), 1);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(send(r1, r2), 2);
    }
    // Counts are now 6, 2 and 4: p's six packets, q's two, r's one plus three, so the new pair s
    // goes to output 1, and its reply stays there.
    EXPECT_EQ(output_packets[0], 6u);
    EXPECT_EQ(output_packets[1], 2u);
    EXPECT_EQ(output_packets[2], 4u);
    EXPECT_EQ(send(s1, s2), 1);
    EXPECT_EQ(send(s2, s1), 1);
    EXPECT_EQ(pair_table_pairs(), 4u);
}

TEST(pair_table, pairs_that_hash_alike_stay_distinct) {
    reset_settings(4);
    // Same pair_hash: ports 0 and 1 weigh alike, and so do rearranged bytes.
    const endpoint a0 = v4(10, 0, 0, 1, 0), b0 = v4(10, 0, 0, 2, 0);
    const endpoint a1 = v4(10, 0, 0, 1, 1), b1 = v4(10, 0, 0, 2, 1);
    const endpoint c = v4(0, 0, 10, 1, 0), d = v4(2, 10, 0, 0, 0);
    ASSERT_EQ(pair_hash(a0, b0), pair_hash(a1, b1));
    ASSERT_EQ(pair_hash(a0, b0), pair_hash(c, d));
    // Each new pair takes the first empty output; replies in the other direction return to it.
    EXPECT_EQ(send(a0, b0), 0);
    EXPECT_EQ(send(a1, b1), 1);
    EXPECT_EQ(send(c, d), 2);
    EXPECT_EQ(send(b1, a1), 1);
    EXPECT_EQ(send(b0, a0), 0);
    EXPECT_EQ(send(d, c), 2);
    EXPECT_EQ(pair_table_pairs(), 3u);
    // A pair of one endpoint with itself is one pair too.
    EXPECT_EQ(send(a0, a0), 3);
    EXPECT_EQ(send(a0, a0), 3);
}

TEST(pair_table, with_one_output_every_pair_gets_it) {
    reset_settings(1);
    // Fifty distinct pairs, all sent to the only output.
    for (uint8_t i = 0; i < 50; ++i) {
        EXPECT_EQ(send(v4(10, 0, 0, i, 1), v4(10, 0, 1, i, 2)), 0);
    }
}

// A plain map of the unordered pair, assigning as the table must.
struct reference_model {
    std::map<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>, uint16_t> pairs;
    std::vector<uint64_t> counts;

    // The key is the sixteen address bytes then the port, high byte first, so equal keys mean
    // equal endpoints.
    static std::vector<uint8_t> key(const endpoint &e) {
        std::vector<uint8_t> k(e.address.begin(), e.address.end());
        k.push_back(static_cast<uint8_t>(e.port >> 8));
        k.push_back(static_cast<uint8_t>(e.port));
        return k;
    }

    uint16_t send(const endpoint &s, const endpoint &d) {
        auto a = key(s), b = key(d);
        // Ordering the two keys makes (s, d) and (d, s) one map entry.
        if (b < a) {
            std::swap(a, b);
        }
        auto it = pairs.find({a, b});
        if (it == pairs.end()) {
            // A new pair takes the lowest index with the smallest count, the rule
            // least_loaded_file is checked against above.
            uint16_t best = 0;
            for (uint16_t i = 0; i < counts.size(); ++i) {
                if (counts[i] < counts[best]) {
                    best = i;
                }
            }
            it = pairs.emplace(std::make_pair(a, b), best).first;
        }
        // Every packet counts, new pair or known, as classify_pair counts it.
        ++counts[it->second];
        return it->second;
    }
};

TEST(pair_table, matches_a_plain_map_over_many_clustered_pairs) {
    for (const uint16_t files : {1, 3, 16, 256}) {
        reset_settings(files);
        reference_model model;
        model.counts.assign(files, 0);
        std::mt19937_64 random(files);
        std::vector<std::pair<endpoint, endpoint>> seen;
        // Addresses cluster in few bytes, so many pairs share pair_hash;
        // the table grows through several sizes on the way.
        for (int i = 0; i < 150000; ++i) {
            std::pair<endpoint, endpoint> p;
            // About a third of the packets repeat a seen pair, half of those reversed, so known
            // pairs must keep their output.
            if (!seen.empty() && random() % 3 == 0) {
                p = seen[random() % seen.size()];
                if (random() % 2) {
                    std::swap(p.first, p.second);
                }
            } else {
                const auto r = random();
                // Addresses vary in only 6 and 8 bits of the first endpoint and 2 and 8 of the
                // second, with 40 client ports and two server ports, so byte sums cluster and many
                // pairs collide on pair_hash.
                p = {v4(10, 0, r & 0x3F, (r >> 8) & 0xFF, static_cast<uint16_t>((r >> 16) % 40)),
                     v4(10, 1, (r >> 24) & 0x3, (r >> 32) & 0xFF, static_cast<uint16_t>(r % 2 ? 80 : 443))};
                if ((r >> 40) % 4 == 0) {
                    // About a quarter of the first endpoints become all-zero but for the last
                    // byte.
                    p.first.address = {};
                    p.first.address[15] = static_cast<uint8_t>(r >> 48);  // IPv6-style endpoint
                }
                seen.push_back(p);
            }
            ASSERT_EQ(send(p.first, p.second), model.send(p.first, p.second)) << "packet " << i;
        }
        // Same count of distinct pairs: the table neither merged colliding pairs nor stored one
        // twice.
        EXPECT_EQ(pair_table_pairs(), model.pairs.size());
    }
}

}  // namespace
