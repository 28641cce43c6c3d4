// Compressed inputs on the binary: every format, from a file or from standard
// input, with a savefile or a pcapng file inside, is divided as the plain
// input is; a stream cut or damaged anywhere ends the run with status 1 and
// the read error, and every output is a whole savefile.
#include "support/packers.h"
#include "support/run.h"
#include "support/traces.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using bytes = std::vector<uint8_t>;

constexpr int FILES = 4;

// Pairs in both directions, some not IP, of varied lengths.
std::vector<test_packet> some_traffic(size_t count) {
    std::mt19937 random(7);
    std::vector<test_packet> packets;
    for (size_t i = 0; i < count; ++i) {
        const int host = static_cast<int>(random() % 40);
        const std::string a = "10.2.0." + std::to_string(host);
        const std::string b = "172.16.5." + std::to_string(host % 6);
        const auto port = static_cast<uint16_t>(2000 + random() % 8);
        test_packet p = random() % 9 == 0   ? arp_frame()
                        : random() % 2 != 0 ? tcp4(a, port, b, 443)
                                            : tcp4(b, 443, a, port);
        p.bytes.resize(p.bytes.size() + random() % 300, static_cast<uint8_t>(i));
        p.seconds = 1700000000 + static_cast<uint32_t>(i / 10);
        p.micros = static_cast<uint32_t>(i % 10) * 1000;
        packets.push_back(p);
    }
    return packets;
}

std::vector<std::string> words(const std::vector<std::string> &mode, const std::string &input) {
    std::vector<std::string> all = mode;
    all.insert(all.end(), {input, "o%d", std::to_string(FILES)});
    return all;
}

struct inside {
    const char *name;
    bytes capture;
};

const std::vector<inside> &captures() {
    static const std::vector<inside> all = {
        {"savefile", savefile_bytes(some_traffic(3000))},
        {"pcapng", pcapng_bytes(some_traffic(3000), 9)},
    };
    return all;
}

// The outputs of a run on the plain capture, by name.
std::vector<bytes> plain_outputs(const bytes &capture, const std::vector<std::string> &mode) {
    scratch_dir dir;
    write_file(dir / "in", capture);
    const run_result r = run_flowdeal(words(mode, "in"), in_dir(dir.path));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<bytes> outputs;
    for (const std::string &name : output_names(FILES)) {
        outputs.push_back(read_file(dir / name));
    }
    return outputs;
}

TEST(compressed_input, every_format_is_divided_as_the_plain_capture) {
    const std::vector<std::vector<std::string>> modes = {{}, {"-d"}, {"-D"}};
    for (const inside &c : captures()) {
        for (const auto &mode : modes) {
            const std::vector<bytes> expected = plain_outputs(c.capture, mode);
            for (const packer &p : PACKERS) {
                const bytes packed = p.pack(c.capture);
                for (const bool from_standard_input : {false, true}) {
                    SCOPED_TRACE(std::string(p.name) + " of a " + c.name + (mode.empty() ? "" : " " + mode[0]) +
                                 (from_standard_input ? ", from standard input" : ", from a file"));
                    scratch_dir dir;
                    write_file(dir / "in.packed", packed);
                    const run_result r = from_standard_input
                                             ? run_flowdeal(words(mode, "-"), in_dir(dir.path, dir / "in.packed"))
                                             : run_flowdeal(words(mode, "in.packed"), in_dir(dir.path));
                    EXPECT_EQ(r.status, 0);
                    EXPECT_EQ(r.out + r.err, "");
                    const std::vector<std::string> names = output_names(FILES);
                    for (size_t k = 0; k < expected.size(); ++k) {
                        EXPECT_EQ(read_file(dir / names[k]), expected[k]) << names[k];
                    }
                }
            }
        }
    }
}

bool is_prefix(const bytes &part, const bytes &whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// A stream cut short: either the header never came (no output is created) or
// the records before the cut are divided as the whole stream divides them,
// and the message is the decoder's.
TEST(compressed_input, a_cut_stream_is_a_read_error_after_the_records_before_it) {
    const bytes &capture = captures()[0].capture;
    const std::vector<bytes> whole = plain_outputs(capture, {});
    for (const packer &p : PACKERS) {
        const bytes packed = p.pack(capture);
        const std::string cut_reason = std::string(p.name) + ": unexpected end of compressed data\n";
        size_t read_errors = 0;
        for (int tenth = 1; tenth <= 10; ++tenth) {
            const size_t length = tenth == 10 ? packed.size() - 1 : packed.size() * static_cast<size_t>(tenth) / 10;
            SCOPED_TRACE(std::string(p.name) + " cut to " + std::to_string(length) + " of " +
                         std::to_string(packed.size()) + " bytes");
            scratch_dir dir;
            write_file(dir / "in.packed", bytes(packed.begin(), packed.begin() + static_cast<long>(length)));
            const run_result r = run_flowdeal(words({}, "in.packed"), in_dir(dir.path));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            if (r.err == "error opening tracefile in.packed: " + cut_reason) {
                for (const std::string &name : output_names(FILES)) {
                    EXPECT_FALSE(fs::exists(dir / name)) << name;
                }
                continue;
            }
            ASSERT_EQ(r.err, "error reading tracefile in.packed: " + cut_reason);
            ++read_errors;
            const std::vector<std::string> names = output_names(FILES);
            for (size_t k = 0; k < whole.size(); ++k) {
                const std::string &name = names[k];
                EXPECT_FALSE(read_trace(dir / name).read_error) << name;
                EXPECT_TRUE(is_prefix(read_file(dir / name), whole[k])) << name;
            }
        }
        EXPECT_GT(read_errors, 0u) << p.name << ": some cut came after the header";
    }
}

// A damaged byte: the decoders find it by their checks, some only at the end
// of a block, after handing on what it damaged. Whatever they handed on, the
// run ends with status 1 and every output is whole.
TEST(compressed_input, a_damaged_stream_ends_with_whole_outputs) {
    const bytes &capture = captures()[0].capture;
    for (const packer &p : PACKERS) {
        const bytes packed = p.pack(capture);
        for (const int percent : {30, 50, 70, 99}) {
            bytes damaged = packed;
            const size_t at = std::min(damaged.size() - 1, damaged.size() * static_cast<size_t>(percent) / 100);
            damaged[at] ^= 0x5A;
            SCOPED_TRACE(std::string(p.name) + " damaged at byte " + std::to_string(at));
            scratch_dir dir;
            write_file(dir / "in.packed", damaged);
            const run_result r = run_flowdeal(words({"-D"}, "in.packed"), in_dir(dir.path));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_TRUE(r.err.starts_with("error reading tracefile in.packed: ") ||
                        r.err.starts_with("error opening tracefile in.packed: "))
                << r.err;
            for (const std::string &name : output_names(FILES)) {
                if (fs::exists(dir / name)) {
                    EXPECT_FALSE(read_trace(dir / name).read_error) << name;
                }
            }
        }
    }
}

}  // namespace
