// The pair table's memory, on the built binary, with anonymous mappings made
// to run out (support/map_limit.cpp): it asks for more only to store a new
// pair, and it keeps no more than it uses.
#include "support/run.h"
#include "support/traces.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string OUT_OF_MEMORY = "not enough memory to allocate another IP pair\n";

// Pair i: its own client address and port, to one server.
test_packet pair_packet(int i, bool reply) {
    const std::string client =
        "10." + std::to_string(i >> 16) + "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    const auto port = static_cast<uint16_t>(1024 + i % 60000);
    return reply ? tcp4("192.168.0.1", 80, client, port) : tcp4(client, port, "192.168.0.1", 80);
}

run_result run_with_map_limit(const scratch_dir &dir, const std::string &variable, const std::string &value) {
    run_options options = in_dir(dir.path);
    // A sanitizer runtime would otherwise insist on being preloaded first.
    options.environment = {
        {"LD_PRELOAD", MAP_LIMIT_LIBRARY}, {variable, value}, {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    return run_flowdeal({"in.pcap", "o%d", "4"}, options);
}

size_t packets_written(const scratch_dir &dir) {
    size_t written = 0;
    for (const char *name : {"o0", "o1", "o2", "o3", "oweird"}) {
        const auto t = read_trace(dir / name);
        EXPECT_FALSE(t.read_error) << name;
        written += t.packets.size();
    }
    return written;
}

// 768 pairs fill the first index to its limit of 3/4. With the mappings that
// stored them and no more, their replies must still be placed: only a 769th
// pair needs memory, and that one gets the message.
TEST(pair_memory, stored_pairs_are_found_when_no_more_memory_can_be_mapped) {
    constexpr int PAIRS = 768;
    std::vector<test_packet> known;
    for (int i = 0; i < PAIRS; ++i) {
        known.push_back(pair_packet(i, false));
    }
    for (int i = 0; i < PAIRS; ++i) {
        known.push_back(pair_packet(i, true));
    }
    std::vector<test_packet> one_more = known;
    one_more.push_back(pair_packet(PAIRS, false));
    // The fewest mappings with which the 769th pair is stored; one fewer holds the first 768.
    scratch_dir dir;
    write_trace(dir / "in.pcap", one_more);
    int enough = 0;
    while (enough < 32 && run_with_map_limit(dir, "FLOWDEAL_MAP_CALLS", std::to_string(enough)).status != 0) {
        ++enough;
    }
    ASSERT_LT(enough, 32) << "the run never succeeded";
    ASSERT_GT(enough, 0);
    const std::string fewer = std::to_string(enough - 1);

    const run_result refused = run_with_map_limit(dir, "FLOWDEAL_MAP_CALLS", fewer);
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, OUT_OF_MEMORY);
    EXPECT_EQ(packets_written(dir), known.size()) << "every packet of a stored pair was placed";

    write_trace(dir / "in.pcap", known);
    const run_result r = run_with_map_limit(dir, "FLOWDEAL_MAP_CALLS", fewer);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(packets_written(dir), known.size());
}

// Under 20 MiB of mappings the table holds exactly what its own needs allow:
// 40-byte entries in blocks of 65,536 (2.5 MiB a block) and an index of 8-byte
// slots, doubled when a new pair would fill it past 3/4. Six blocks (393,216
// pairs) and an index of 524,288 slots (4 MiB) hold 19 MiB; the 393,217th pair
// needs a seventh block, which would pass the limit. A table that kept 2 MiB
// of alignment slack per mapping stopped at 196,608. Only the table maps
// anonymous memory through the program's own calls (the C library's and a
// sanitizer's allocators map through their own), so the figure is exact.
TEST(pair_memory, a_memory_limit_is_met_no_earlier_than_the_table_needs) {
    constexpr int PAIRS = 400000;
    scratch_dir dir;
    std::vector<test_packet> packets;
    packets.reserve(PAIRS);
    for (int i = 0; i < PAIRS; ++i) {
        packets.push_back(pair_packet(i, false));
    }
    write_trace(dir / "in.pcap", packets);
    const run_result r = run_with_map_limit(dir, "FLOWDEAL_MAP_BYTES", std::to_string(20 << 20));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, OUT_OF_MEMORY);
    const size_t stored = packets_written(dir);
    EXPECT_EQ(stored, 393216u);
}

}  // namespace
