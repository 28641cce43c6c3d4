// The records the program deals, and the words it uses when an input is bad,
// are libpcap's: crafted savefiles, whole and cut at every byte, are read both
// by libpcap and by the built binary, and the two must agree on every record,
// every error text, and on the outputs' file header, which must be what
// pcap_dump_open writes for the same input.
#include "support/run.h"
#include "support/traces.h"

#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

namespace {

constexpr uint32_t MICRO = 0xa1b2c3d4;
constexpr uint32_t NANO = 0xa1b23c4d;
constexpr uint32_t MODIFIED = 0xa1b2cd34;  // 24-byte record headers

struct crafted_record {
    uint32_t caplen;
    uint32_t len;
    uint32_t data_bytes;  // how many bytes the file holds for it
};

struct crafted_file {
    const char *name;
    uint32_t magic = MICRO;
    bool swapped = false;
    uint16_t major = 2;
    uint16_t minor = 4;
    uint32_t snaplen = 65535;
    uint32_t linktype = 1;
    std::vector<crafted_record> records;
};

void put32(std::vector<uint8_t> &out, uint32_t v, bool swapped) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(swapped ? v >> (24 - 8 * i) : v >> (8 * i)));
    }
}

void put16(std::vector<uint8_t> &out, uint16_t v, bool swapped) {
    out.push_back(static_cast<uint8_t>(swapped ? v >> 8 : v));
    out.push_back(static_cast<uint8_t>(swapped ? v : v >> 8));
}

// Each record's seconds number it, so the outputs can be put back in input order.
std::vector<uint8_t> file_bytes(const crafted_file &f) {
    std::vector<uint8_t> out;
    put32(out, f.magic, f.swapped);
    put16(out, f.major, f.swapped);
    put16(out, f.minor, f.swapped);
    put32(out, 0x11, f.swapped);  // a time zone and accuracy that the outputs do not keep
    put32(out, 0x22, f.swapped);
    put32(out, f.snaplen, f.swapped);
    put32(out, f.linktype, f.swapped);
    uint32_t number = 0;
    for (const crafted_record &r : f.records) {
        put32(out, 1000 + number, f.swapped);
        put32(out, 999 - number, f.swapped);
        put32(out, r.caplen, f.swapped);
        put32(out, r.len, f.swapped);
        if (f.magic == MODIFIED) {
            put32(out, 7, f.swapped);
            out.insert(out.end(), {0x08, 0x00, 4, 0});
        }
        for (uint32_t i = 0; i < r.data_bytes; ++i) {
            out.push_back(static_cast<uint8_t>(number * 31 + i * 7));
        }
        ++number;
    }
    return out;
}

struct reading {
    std::string open_error;    // libpcap's refusal of the file, or empty
    std::string header_error;  // libpcap's refusal to write savefiles of it, or empty
    std::vector<uint8_t> header;
    std::vector<test_packet> records;
    std::string read_error;  // empty at a clean end
};

bool nanosecond_file(const std::vector<uint8_t> &bytes) {
    return bytes.size() >= 4 && ((bytes[0] == 0x4d && bytes[1] == 0x3c) || (bytes[0] == 0xa1 && bytes[3] == 0x4d));
}

// What libpcap makes of a file: as the program opened it before it read
// records itself (the precision its magic names, outputs by pcap_dump_fopen).
reading read_with_libpcap(const std::string &path, bool nano) {
    reading r;
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *p = pcap_open_offline_with_tstamp_precision(
        path.c_str(), nano ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (p == nullptr) {
        r.open_error = errbuf;
        return r;
    }
    char *bytes = nullptr;
    size_t length = 0;
    FILE *memory = open_memstream(&bytes, &length);
    pcap_dumper_t *dumper = pcap_dump_fopen(p, memory);
    if (dumper == nullptr) {
        r.header_error = pcap_geterr(p);
        std::fclose(memory);
    } else {
        pcap_dump_flush(dumper);
        r.header.assign(bytes, bytes + length);
        pcap_dump_close(dumper);
    }
    std::free(bytes);
    if (read_packets(p, r.records) != PCAP_ERROR_BREAK) {
        r.read_error = pcap_geterr(p);
    }
    pcap_close(p);
    return r;
}

// Splits the file with the built binary and checks it against libpcap's
// reading; returns false at the first difference.
bool agrees_with_libpcap(const std::vector<uint8_t> &bytes, const std::string &where) {
    SCOPED_TRACE(where);
    scratch_dir dir;
    write_file(dir / "in", bytes);
    const bool nano = nanosecond_file(bytes);
    const reading expected = read_with_libpcap(dir / "in", nano);
    const run_result r = run_flowdeal({"-d", "in", "o%d", "1"}, in_dir(dir.path));
    EXPECT_EQ(r.out, "");
    if (!expected.open_error.empty()) {
        EXPECT_EQ(r.err, "error opening tracefile in: " + expected.open_error + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(dir / "o0"));
        return !testing::Test::HasFailure();
    }
    if (!expected.header_error.empty()) {
        EXPECT_EQ(r.err, "cannot open o0 for writing: " + expected.header_error + "\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(fs::exists(dir / "o0"));
        return !testing::Test::HasFailure();
    }
    EXPECT_EQ(r.err, expected.read_error.empty() ? "" : "error reading tracefile in: " + expected.read_error + "\n");
    EXPECT_EQ(r.status, expected.read_error.empty() ? 0 : 1);
    std::vector<test_packet> dealt;
    for (const char *name : {"o0", "oweird"}) {
        const auto out = read_file(dir / name);
        EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + std::min<size_t>(out.size(), 24)), expected.header)
            << name;
        const reading written = read_with_libpcap(dir / name, nano);
        EXPECT_EQ(written.read_error, "") << name;
        dealt.insert(dealt.end(), written.records.begin(), written.records.end());
    }
    std::stable_sort(dealt.begin(), dealt.end(), [](auto &a, auto &b) { return a.seconds < b.seconds; });
    EXPECT_EQ(dealt, expected.records);
    return !testing::Test::HasFailure();
}

// Records of every kind a plain savefile holds: short, empty, cut short of
// the wire length, and longer than the snapshot length (cut to it).
std::vector<crafted_record> mixed_records() {
    return {{10, 10, 10}, {60, 60, 60}, {0, 64, 0}, {30, 1500, 30}, {41, 41, 41}};
}

void check_cut_everywhere(const crafted_file &f, size_t step) {
    const auto bytes = file_bytes(f);
    for (size_t cut = 0; cut <= bytes.size(); cut += (cut < 24 || cut + step > bytes.size()) ? 1 : step) {
        const std::vector<uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(cut));
        if (!agrees_with_libpcap(part, std::string(f.name) + ", cut at " + std::to_string(cut))) {
            return;
        }
    }
}

TEST(input_reader, plain_savefiles_cut_at_every_byte) {
    check_cut_everywhere({"microseconds, records over the snapshot length", MICRO, false, 2, 4, 40, 1, mixed_records()},
                         1);
    check_cut_everywhere({"nanoseconds", NANO, false, 2, 4, 40, 1, mixed_records()}, 1);
}

TEST(input_reader, inputs_that_libpcap_converts_cut_at_many_bytes) {
    check_cut_everywhere({"byte-swapped", MICRO, true, 2, 4, 40, 1, mixed_records()}, 3);
    check_cut_everywhere({"modified", MODIFIED, false, 2, 4, 40, 1, mixed_records()}, 3);
    check_cut_everywhere({"version 2.3", MICRO, false, 2, 3, 65535, 1, {{10, 20, 10}, {30, 20, 30}}}, 3);
}

TEST(input_reader, file_headers_as_libpcap_takes_them) {
    const std::vector<crafted_record> one = {{20, 20, 20}};
    const std::vector<crafted_file> files = {
        {"snapshot length 0", MICRO, false, 2, 4, 0, 1, one},
        {"snapshot length 2^31 - 1", MICRO, false, 2, 4, 0x7fffffff, 1, one},
        {"snapshot length 2^31", MICRO, false, 2, 4, 0x80000000, 1, one},
        {"snapshot length 2^32 - 1", MICRO, false, 2, 4, 0xffffffff, 1, one},
        {"version 2.5", MICRO, false, 2, 5, 65535, 1, one},
        {"version 3.4", MICRO, false, 3, 4, 65535, 1, one},
        {"version 1.4", MICRO, false, 1, 4, 65535, 1, one},
        {"version 2.0", MICRO, false, 2, 0, 65535, 1, {{20, 10, 20}}},
        {"raw IP, stored as 101", MICRO, false, 2, 4, 65535, 101, one},
        {"link type with FCS bits", MICRO, false, 2, 4, 65535, 1 | 0x14000000, one},
        {"link type with reserved bits", MICRO, false, 2, 4, 65535, 1 | 0x00010000, one},
        {"link type with no savefile value", MICRO, false, 2, 4, 65535, 5000, one},
        {"nanoseconds, swapped", NANO, true, 2, 4, 65535, 1, one},
        {"not a capture", 0x12345678, false, 2, 4, 65535, 1, one},
    };
    for (const crafted_file &f : files) {
        agrees_with_libpcap(file_bytes(f), f.name);
    }
}

TEST(input_reader, captured_lengths_past_the_limits) {
    const std::vector<crafted_file> files = {
        // Above the link type's maximum: refused, with the snapshot length or the maximum named.
        {"caplen over the maximum and the snapshot length",
         MICRO,
         false,
         2,
         4,
         100,
         1,
         {{10, 10, 10}, {300000, 300000, 300000}}},
        {"caplen over the maximum, under a huge snapshot length",
         MICRO,
         false,
         2,
         4,
         0x7fffffff,
         1,
         {{10, 10, 10}, {300000, 300000, 300000}}},
        // D-Bus allows 128 MiB records: longer than the read block and an output's buffer.
        {"D-Bus record of 3 MiB", MICRO, false, 2, 4, 0, 231, {{10, 10, 10}, {3 << 20, 3 << 20, 3 << 20}, {5, 5, 5}}},
        {"D-Bus record of 3 MiB cut to the snapshot length",
         MICRO,
         false,
         2,
         4,
         1 << 20,
         231,
         {{3 << 20, 3 << 20, 3 << 20}, {5, 5, 5}}},
        {"D-Bus record cut short", MICRO, false, 2, 4, 0, 231, {{3 << 20, 3 << 20, 2 << 20}}},
        {"a full-size record over the snapshot length",
         MICRO,
         false,
         2,
         4,
         96,
         1,
         {{262144, 262144, 262144}, {5, 5, 5}}},
    };
    for (const crafted_file &f : files) {
        agrees_with_libpcap(file_bytes(f), f.name);
    }
}

// libpcap rewrites the wire length of some isochronous USB records as it
// reads them; those records must reach the outputs as libpcap hands them over.
TEST(input_reader, records_that_libpcap_rewrites) {
    crafted_file f{"USB, memory-mapped", MICRO, false, 2, 4, 65535, 220, {}};
    auto bytes = file_bytes(f);
    std::vector<uint8_t> usb(64 + 2 * 16 + 8, 0);
    usb[8] = 'C';     // a completion
    usb[10] = 0x81;   // of an incoming transfer, isochronous (type 0)
    usb[32] = 100;    // URB length
    usb[60] = 2;      // two descriptors
    usb[64 + 8] = 4;  // each of 4 bytes
    usb[80 + 4] = 4;
    usb[80 + 8] = 4;
    const uint32_t wire = 64 + 2 * 16 + 100;
    put32(bytes, 1000, false);
    put32(bytes, 0, false);
    put32(bytes, static_cast<uint32_t>(usb.size()), false);
    put32(bytes, wire, false);
    bytes.insert(bytes.end(), usb.begin(), usb.end());
    scratch_dir dir;
    write_file(dir / "in", bytes);
    ASSERT_NE(read_with_libpcap(dir / "in", false).records.at(0).len, wire) << "libpcap no longer rewrites it";
    agrees_with_libpcap(bytes, f.name);
}

}  // namespace
