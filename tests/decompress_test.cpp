// Compressed inputs: each format, packed here by its own library, comes out of
// the pipe as the bytes that went in, wherever the caller's sniffed head ends;
// concatenations are read on as the formats' tools read them; a cut or damaged
// stream ends in an error that names the format; and the thread always ends,
// also when the reader stops early.
#include "control/decompress.h"
#include "support/packers.h"
#include "support/traces.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <lzma.h>
#include <sys/mman.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Records of varied lengths whose payload repeats in part, as captured headers do.
bytes savefile_like(uint32_t records, uint32_t seed) {
    std::vector<test_packet> packets;
    uint32_t state = seed;
    for (uint32_t i = 0; i < records; ++i) {
        // A linear congruential step whose wrap at 2^32 comes from unsigned overflow, so one seed
        // always gives the same records: seed 1 becomes 1015568748, giving micros 568748 and a
        // length of 60 + (1015568748 >> 8) % 1400 = 60 + 3967065 % 1400 = 925.
        state = state * 1664525u + 1013904223u;
        test_packet p;
        p.seconds = 1700000000 + i;
        p.micros = state % 1000000;
        p.bytes.resize(60 + (state >> 8) % 1400);
        for (size_t j = 0; j < p.bytes.size(); ++j) {
            // The first 54 bytes depend only on the position and i % 5, so every fifth record
            // repeats them; the rest mixes shifted state bits with the position, and the cast
            // keeps the low eight bits.
            p.bytes[j] = static_cast<uint8_t>(j < 54 ? j * 7 + (i % 5) : (state >> (j % 24)) ^ j);
        }
        packets.push_back(std::move(p));
    }
    return savefile_bytes(packets);
}

// Many megabytes that every format packs small and quickly: enough to fill
// the pipe and the thread's buffer, so the thread waits on its reader.
bytes large_savefile() {
    // 12000 records of 1500 equal bytes are 18,000,000 payload bytes, which every format shrinks
    // to little, so packing stays quick while the decoded side still overfills the pipe.
    std::vector<test_packet> packets(12000);
    for (test_packet &p : packets) {
        p.bytes.assign(1500, 0x42);
    }
    return savefile_bytes(packets);
}

// Concatenates the parts in order; used to build multi-member streams and skippable-frame
// prefixes.
bytes join(std::initializer_list<bytes> parts) {
    bytes out;
    for (const bytes &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The bytes of the C string without its terminating zero, so "BZ" is exactly two bytes.
bytes text(const char *s) {
    return bytes(s, s + std::strlen(s));
}

// A regular file holding `content`, read from its start.
int file_with(const bytes &content) {
    // memfd_create gives an anonymous regular file, so the decompression reads a seekable file as
    // it would a real capture on disk, and MFD_CLOEXEC keeps it out of any exec'd child.
    const int fd = memfd_create("compressed", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    // write leaves the offset at the end; without rewinding, the head read and the thread would
    // both meet end of file at once.
    lseek(fd, 0, SEEK_SET);
    return fd;
}

bytes read_all(int fd) {
    bytes out;
    std::array<uint8_t, 65536> block;
    // Reads until read returns 0; a negative return fails the test with the errno text but still
    // hands back what came before.
    for (;;) {
        const ssize_t n = read(fd, block.data(), block.size());
        if (n <= 0) {
            EXPECT_EQ(n, 0) << std::strerror(errno);
            return out;
        }
        out.insert(out.end(), block.begin(), block.begin() + n);
    }
}

// consumed holds compressed_bytes_read, which the tests compare with the whole compressed length,
// head included.
struct outcome {
    bytes data;
    std::string error;
    uint64_t consumed = 0;
};

// As the input side does it: the first head_len bytes are read to sniff, and
// the decompression goes on from there.
outcome unpack(const bytes &compressed, compression kind, size_t head_len, int input = 0) {
    // The head is read here, so the descriptor's offset already sits past it and the thread must
    // take the head bytes from its argument, not from the file; a head_len of 100 on a 60-byte
    // stream reads 60.
    const int fd = file_with(compressed);
    bytes head(std::min(head_len, compressed.size()));
    EXPECT_EQ(read(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    const int pipe_read = start_decompression(input, fd, head, kind);
    EXPECT_GE(pipe_read, 0) << std::strerror(errno);
    outcome result;
    // The pipe is read to its end before the error and byte count are asked for, and
    // finish_decompression comes last, after both.
    result.data = read_all(pipe_read);
    close(pipe_read);
    result.error = decompression_error(input);
    result.consumed = compressed_bytes_read(input);
    finish_decompression(input);
    return result;
}

bool is_prefix(const bytes &part, const bytes &whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Each format must be named by its first magic_len bytes and by nothing shorter. In the cases, a
// skippable frame is four magic bytes, a four-byte little-endian length (3 for "abc") and that
// payload; it is passed over to find lz4, but on its own, cut short or before other bytes it still
// counts as zstd.
TEST(decompress, first_bytes_tell_the_format_and_too_few_tell_none) {
    const bytes original = savefile_like(20, 1);
    for (const packer &p : PACKERS) {
        const bytes packed = p.pack(original);
        EXPECT_EQ(compression_of(packed), p.kind) << p.name;
        EXPECT_EQ(compression_of(std::span(packed).first(p.magic_len)), p.kind) << p.name;
        for (size_t len = 0; len < p.magic_len; ++len) {
            EXPECT_EQ(compression_of(std::span(packed).first(len)), compression::none) << p.name << " " << len;
        }
    }
    const bytes zstd_frame = zstd_pack(original);
    const bytes lz4_frame = lz4_pack(original);
    const bytes skippable{0x5e, 0x2a, 0x4d, 0x18, 3, 0, 0, 0, 'a', 'b', 'c'};
    struct head_case {
        const char *what;
        bytes head;
        compression kind;
    };
    const std::vector<head_case> cases{
        {"a savefile", savefile_like(2, 1), compression::none},
        {"a pcapng file", {0x0a, 0x0d, 0x0d, 0x0a, 0x1c, 0, 0, 0, 0x4d, 0x3c, 0x2b, 0x1a}, compression::none},
        {"bzip2 with a block size of 0", text("BZh0"), compression::none},
        {"lz4's legacy format", {0x02, 0x21, 0x4c, 0x18, 0, 0, 0, 0}, compression::none},
        {"a skippable frame, then zstd", join({skippable, zstd_frame}), compression::zstd},
        {"a skippable frame, then lz4", join({skippable, lz4_frame}), compression::lz4},
        {"two skippable frames, then lz4", join({skippable, skippable, lz4_frame}), compression::lz4},
        {"a skippable frame longer than the head", {0x50, 0x2a, 0x4d, 0x18, 0, 1, 0, 0, 1, 2}, compression::zstd},
        {"a skippable frame's magic alone", {0x50, 0x2a, 0x4d, 0x18}, compression::zstd},
        {"a skippable frame, then something else", join({skippable, text("garbage")}), compression::zstd},
    };
    for (const head_case &c : cases) {
        EXPECT_EQ(compression_of(c.head), c.kind) << c.what;
    }
}

// The head lengths straddle the magic's end and reach the whole stream, so the thread must join
// the head and the rest correctly at any split; consumed counts the head bytes too.
TEST(decompress, every_format_gives_the_original_bytes_wherever_the_head_ends) {
    const bytes original = savefile_like(2000, 2);  // larger than the pipe and the thread's buffer
    for (const packer &p : PACKERS) {
        const bytes packed = p.pack(original);
        for (const size_t head_len : {size_t{0}, size_t{1}, p.magic_len - 1, p.magic_len, p.magic_len + 1, size_t{100},
                                      packed.size() / 2, packed.size()}) {
            SCOPED_TRACE(std::string(p.name) + ", head of " + std::to_string(head_len));
            const outcome o = unpack(packed, p.kind, head_len);
            EXPECT_EQ(o.error, "");
            EXPECT_TRUE(o.data == original) << o.data.size() << " bytes of " << original.size();
            EXPECT_EQ(o.consumed, packed.size());
        }
    }
}

TEST(decompress, concatenations_are_read_as_the_tools_read_them) {
    const bytes a = savefile_like(200, 3);
    const bytes b = savefile_like(300, 4);
    const bytes ab = join({a, b});
    const bytes skippable{0x50, 0x2a, 0x4d, 0x18, 4, 0, 0, 0, 1, 2, 3, 4};
    struct concatenation {
        const char *what;
        compression kind;
        bytes compressed;
        bytes expected;
        std::string error;
    };
    std::vector<concatenation> cases;
    // Two members of each format in a row must give a then b, as each format's own tool
    // concatenates them.
    for (const packer &p : PACKERS) {
        cases.push_back({p.name, p.kind, join({p.pack(a), p.pack(b)}), ab, ""});
    }
    // The error column gives the exact message once the first member is delivered; bzip2 ignores
    // trailing bytes, so its cases expect no error at all.
    const std::vector<concatenation> more{
        {"gzip, then zero padding", compression::gzip, join({gzip_pack(a), gzip_pack(b), bytes(10, 0)}), ab, ""},
        {"gzip, then garbage", compression::gzip, join({gzip_pack(a), text("garbage")}), a,
         "gzip: trailing garbage after compressed data"},
        {"gzip, then zeros and garbage", compression::gzip, join({gzip_pack(a), bytes(4, 0), text("x")}), a,
         "gzip: trailing garbage after compressed data"},
        {"zstd among skippable frames", compression::zstd,
         join({skippable, zstd_pack(a), skippable, zstd_pack(b), skippable}), ab, ""},
        {"zstd, then garbage", compression::zstd, join({zstd_pack(a), text("garbage!")}), a,
         "zstd: Unknown frame descriptor"},
        {"lz4 among skippable frames", compression::lz4, join({skippable, lz4_pack(a), skippable, lz4_pack(b)}), ab,
         ""},
        {"lz4, then garbage", compression::lz4, join({lz4_pack(a), text("garbage!")}), a, "lz4: unknown frame type"},
        {"xz with stream padding", compression::xz, join({xz_pack(a), bytes(4, 0), xz_pack(b), bytes(8, 0)}), ab, ""},
        {"xz with padding not a multiple of four", compression::xz, join({xz_pack(a), bytes(3, 0)}), a,
         "xz: compressed data is corrupt"},
        {"bzip2, then garbage, which bzip2 ignores", compression::bzip2, join({bzip2_pack(a), text("garbage")}), a, ""},
        {"bzip2, then a start too short to be a stream", compression::bzip2, join({bzip2_pack(a), text("BZ")}), a, ""},
    };
    cases.insert(cases.end(), more.begin(), more.end());
    for (const concatenation &c : cases) {
        SCOPED_TRACE(c.what);
        const outcome o = unpack(c.compressed, c.kind, 16);
        EXPECT_EQ(o.error, c.error);
        EXPECT_TRUE(o.data == c.expected) << o.data.size() << " bytes of " << c.expected.size();
    }
}

TEST(decompress, a_cut_stream_ends_in_an_error_after_a_part_of_the_bytes) {
    const bytes original = savefile_like(150, 5);
    for (const packer &p : PACKERS) {
        const bytes packed = p.pack(original);
        std::vector<size_t> cuts;
        // Cuts cover the first and last twelve bytes, never the whole stream: the largest is size
        // - 1.
        for (size_t cut = 0; cut < 12; ++cut) {
            cuts.push_back(cut);
            cuts.push_back(packed.size() - 1 - cut);
        }
        // About 37 evenly spaced cuts in between: a 3700-byte stream steps by 100 from 12 to 3612.
        for (size_t cut = 12; cut < packed.size() - 12; cut += packed.size() / 37) {
            cuts.push_back(cut);
        }
        // Sorted, so each cut is at least the one before it and the check below can demand that a
        // longer stream never decodes fewer bytes.
        std::sort(cuts.begin(), cuts.end());
        size_t delivered = 0;
        for (const size_t cut : cuts) {
            SCOPED_TRACE(std::string(p.name) + " cut at " + std::to_string(cut) + " of " +
                         std::to_string(packed.size()));
            const outcome o = unpack(bytes(packed.begin(), packed.begin() + cut), p.kind, 8);
            EXPECT_EQ(o.error, std::string(p.name) + ": unexpected end of compressed data");
            EXPECT_TRUE(is_prefix(o.data, original));
            EXPECT_GE(o.data.size(), delivered) << "what was decoded before the cut reaches the reader";
            delivered = o.data.size();
            // Every byte up to the cut is counted as read, even though decoding stops with an
            // error.
            EXPECT_EQ(o.consumed, cut);
        }
        // The longest cuts must still hand on at least half of the original.
        EXPECT_GE(delivered, original.size() / 2) << p.name;
    }
}

TEST(decompress, a_damaged_stream_ends_in_the_decoders_reason) {
    const bytes original = savefile_like(150, 6);
    for (const packer &p : PACKERS) {
        const bytes packed = p.pack(original);
        for (const size_t at : {packed.size() / 5, packed.size() / 3, packed.size() / 2, packed.size() * 4 / 5}) {
            SCOPED_TRACE(std::string(p.name) + " damaged at " + std::to_string(at));
            bytes damaged = packed;
            damaged[at] ^= 0x55;
            const outcome o = unpack(damaged, p.kind, 8);
            // Only the "name: " prefix and some text after it are required, since each decoder
            // words its own reason and the damage may be found at different points.
            EXPECT_EQ(o.error.rfind(std::string(p.name) + ": ", 0), 0u) << o.error;
            EXPECT_GT(o.error.size(), std::strlen(p.name) + 2);
        }
    }
}

TEST(decompress, the_thread_ends_when_the_reader_stops_early) {
    const bytes original = large_savefile();
    for (const packer &p : PACKERS) {
        const bytes packed = p.pack(original);
        for (const bool close_first : {true, false}) {
            SCOPED_TRACE(std::string(p.name) + (close_first ? ", read end closed first" : ", finished first"));
            // An empty head: the thread reads the whole stream from the file's start itself.
            const int pipe_read = start_decompression(0, file_with(packed), {}, p.kind);
            ASSERT_GE(pipe_read, 0);
            std::array<uint8_t, 100> some;
            EXPECT_EQ(read(pipe_read, some.data(), some.size()), static_cast<ssize_t>(some.size()));
            // The thread now waits on the full pipe, or is about to; with the read end
            // closed it meets EPIPE (and no SIGPIPE ends this process), else it is woken.
            if (close_first) {
                close(pipe_read);
            }
            finish_decompression(0);
            if (!close_first) {
                close(pipe_read);
            }
        }
    }
}

// The thread is given a 20-byte head and then blocks reading an empty pipe whose writer stays
// open; the test passes only if finish_decompression returns anyway.
TEST(decompress, finishing_wakes_a_thread_waiting_for_its_input) {
    std::array<int, 2> input{};
    ASSERT_EQ(pipe(input.data()), 0);
    const bytes packed = zstd_pack(savefile_like(10, 7));
    const bytes head(packed.begin(), packed.begin() + 20);
    const int pipe_read = start_decompression(0, input[0], head, compression::zstd);
    ASSERT_GE(pipe_read, 0);
    finish_decompression(0);  // input[1] stays open: its writer has sent nothing more
    close(pipe_read);
    close(input[1]);
}

// Standard input: a pipe the caller has read the head from, with the rest
// arriving in pieces while the thread reads.
TEST(decompress, a_pipe_as_input_gives_the_original_bytes) {
    const bytes original = savefile_like(1500, 8);
    for (const packer &p : PACKERS) {
        SCOPED_TRACE(p.name);
        const bytes packed = p.pack(original);
        std::array<int, 2> input{};
        ASSERT_EQ(pipe(input.data()), 0);
        std::thread writer([&] {
            for (size_t pos = 0; pos < packed.size(); pos += 777) {
                const size_t n = std::min<size_t>(777, packed.size() - pos);
                ASSERT_EQ(write(input[1], packed.data() + pos, n), static_cast<ssize_t>(n));
            }
            close(input[1]);
        });
        // A pipe read may return fewer bytes than asked for, so the six head bytes are gathered in
        // a loop; the test expects six to name every format.
        bytes head(6);
        size_t got = 0;
        while (got < head.size()) {
            const ssize_t n = read(input[0], head.data() + got, head.size() - got);
            ASSERT_GT(n, 0);
            got += static_cast<size_t>(n);
        }
        EXPECT_EQ(compression_of(head), p.kind);
        const int pipe_read = start_decompression(0, input[0], head, p.kind);
        ASSERT_GE(pipe_read, 0);
        const bytes data = read_all(pipe_read);
        close(pipe_read);
        EXPECT_EQ(decompression_error(0), std::string(""));
        // The count includes the six head bytes the test read, not just what the thread read from
        // the pipe.
        EXPECT_EQ(compressed_bytes_read(0), packed.size());
        finish_decompression(0);
        writer.join();
        EXPECT_TRUE(data == original) << data.size() << " bytes of " << original.size();
    }
}

TEST(decompress, a_read_error_on_the_input_is_its_reason) {
    // Reading a directory descriptor fails with EISDIR, and that reason is reported as the plain
    // strerror text, without a format name in front.
    const int directory = open("/", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(directory, 0);
    const bytes head(gzip_pack(savefile_like(10, 9)));
    // The head is the first 12 bytes of a valid gzip stream, so the failure comes from reading the
    // input, not from decoding it.
    const int pipe_read = start_decompression(0, directory, std::span(head).first(12), compression::gzip);
    ASSERT_GE(pipe_read, 0);
    read_all(pipe_read);
    close(pipe_read);
    EXPECT_EQ(decompression_error(0), std::string(std::strerror(EISDIR)));
    finish_decompression(0);
}

TEST(decompress, inputs_unpack_side_by_side_and_a_number_runs_one_at_a_time) {
    const bytes original = savefile_like(2000, 10);
    std::vector<int> reads;
    for (size_t i = 0; i < PACKERS.size(); ++i) {
        // Input numbers are spread out, so each slot is independent of the others; a second start
        // on a busy number fails with EBUSY and leaves the first running.
        const int input = static_cast<int>(i) * 200 + 223;  // 223 .. 1023
        const int fd = file_with(PACKERS[i].pack(original));
        reads.push_back(start_decompression(input, fd, {}, PACKERS[i].kind));
        ASSERT_GE(reads.back(), 0);
        const int spare = file_with({});
        EXPECT_EQ(start_decompression(input, spare, {}, PACKERS[i].kind), -1);
        EXPECT_EQ(errno, EBUSY);
        close(spare);
    }
    // Read last first: every thread has filled its pipe and waits meanwhile.
    for (size_t i = PACKERS.size(); i-- > 0;) {
        const int input = static_cast<int>(i) * 200 + 223;
        EXPECT_TRUE(read_all(reads[i]) == original) << PACKERS[i].name;
        close(reads[i]);
        EXPECT_EQ(decompression_error(input), std::string("")) << PACKERS[i].name;
        finish_decompression(input);
    }
    const int spare = file_with({});
    // -1 and MAX_DECOMPRESSED_INPUTS lie outside the accepted numbers, and compression::none names
    // no decoder; each is refused with EINVAL.
    for (const int input : {-1, MAX_DECOMPRESSED_INPUTS}) {
        EXPECT_EQ(start_decompression(input, spare, {}, compression::gzip), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    EXPECT_EQ(start_decompression(0, spare, {}, compression::none), -1);
    EXPECT_EQ(errno, EINVAL);
    close(spare);
}

}  // namespace
