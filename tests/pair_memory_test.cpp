// The pair table's memory, on the built binary, with anonymous mappings made
// to run out (support/map_limit.cpp): it asks for more only to store a new
// pair, it keeps no more than its pairs need, and a growth needs no more
// than the grown table and one old chunk.
#include "support/run.h"
#include "support/traces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

std::vector<test_packet> first_packets(int pairs) {
    std::vector<test_packet> packets;
    packets.reserve(static_cast<size_t>(pairs));
    for (int i = 0; i < pairs; ++i) {
        packets.push_back(pair_packet(i, false));
    }
    return packets;
}

// The table is made at the first pair, in three mappings: the spill table
// and two chunks of 2 MiB that hold the 65,536 segments at one bucket each,
// enough for 93,208 pairs (the mean pairs a segment, 1.42, plus three
// standard deviations and one, within its limit of 6). With those mappings
// and no more, the replies of the stored pairs must still be placed: only a
// 93,209th pair needs memory, and that one gets the message. With one
// mapping fewer, the first pair does.
TEST(pair_memory, stored_pairs_are_found_when_no_more_memory_can_be_mapped) {
    constexpr int PAIRS = 93208;
    constexpr int TABLE_MAPPINGS = 3;
    std::vector<test_packet> known = first_packets(PAIRS);
    for (int i = 0; i < PAIRS; ++i) {
        known.push_back(pair_packet(i, true));
    }
    std::vector<test_packet> one_more = known;
    one_more.push_back(pair_packet(PAIRS, false));
    scratch_dir dir;

    write_trace(dir / "in.pcap", one_more);
    const run_result refused = run_with_map_limit(dir, "FLOWDEAL_MAP_CALLS", std::to_string(TABLE_MAPPINGS));
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, OUT_OF_MEMORY);
    EXPECT_EQ(packets_written(dir), known.size()) << "every packet of a stored pair was placed";

    write_trace(dir / "in.pcap", known);
    const run_result r = run_with_map_limit(dir, "FLOWDEAL_MAP_CALLS", std::to_string(TABLE_MAPPINGS));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(packets_written(dir), known.size());

    const run_result none = run_with_map_limit(dir, "FLOWDEAL_MAP_CALLS", std::to_string(TABLE_MAPPINGS - 1));
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, OUT_OF_MEMORY);
    EXPECT_EQ(packets_written(dir), 0u);
}

// The table's mappings follow from its pairs alone: chunks of 2 MiB (or one
// slice of 256 segments, where that is more) of 64-byte buckets, and a spill
// table of 16-byte entries. At one bucket a segment, 4 MiB and 32 KiB (2,048
// entries) for up to 93,208 pairs; at two, 8 MiB and 64 KiB for up to
// 339,165. The growth between maps the new spill table first, then each new
// chunk, and frees an old chunk once both new chunks that take its slices
// are filled: its last chunk makes it hold three new chunks, one old one and
// both spill tables, 10,336 KiB. (A chunk is asked for with 2 MiB to spare,
// to align it for huge pages, and taken unaligned where that is refused.) So
// under a limit of 10,336 KiB the table holds 339,165 pairs, and the next
// growth finds no room for its first chunk; under 10,335 KiB the growth
// fails at its last chunk and the table holds 93,208. Only the table maps
// anonymous memory through the program's own calls (the C library's and a
// sanitizer's allocators map through their own), so the figures are exact.
TEST(pair_memory, a_memory_limit_is_met_no_earlier_than_the_table_needs) {
    scratch_dir dir;
    write_trace(dir / "in.pcap", first_packets(339166));
    for (const auto &[limit_kib, stored] : {std::pair<int, size_t>{10336, 339165}, {10335, 93208}}) {
        SCOPED_TRACE(std::to_string(limit_kib) + " KiB");
        const run_result r = run_with_map_limit(dir, "FLOWDEAL_MAP_BYTES", std::to_string(limit_kib * 1024));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, OUT_OF_MEMORY);
        EXPECT_EQ(packets_written(dir), stored);
    }
}

}  // namespace
