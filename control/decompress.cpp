// Compressed inputs, unpacked by a thread per input into a pipe. The thread
// waits only in poll, on its input or on the pipe together with an eventfd, so
// finish_decompression can always wake it; it never takes a signal (the main
// thread takes the stop signals), and a reader that closes the pipe early is
// an EPIPE for it, not a SIGPIPE for the process.
#include "control/decompress.h"
#include "dissect/bytes.h"

#include <bzlib.h>
#include <fcntl.h>
#include <lz4frame.h>
#include <lzma.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Reads and pipe writes large enough to cost little per byte. The output
// buffer stays small enough to be written out of the cache it was decoded
// into: at 1 MiB, a zstd input read through the pipe took a third more
// processor time than at 128 KiB.
constexpr size_t IN_BUFFER_LEN = size_t{1} << 20;
constexpr size_t OUT_BUFFER_LEN = size_t{1} << 17;
constexpr int PIPE_LEN_WANTED = 1 << 20;
constexpr int PIPE_LEN_DEFAULT = 1 << 16;
constexpr size_t ERROR_TEXT_LEN = 256;

constexpr const char *CUT_TEXT = "unexpected end of compressed data";
constexpr const char *STOPPED_TEXT = "decompression stopped before the end";

struct decompression {
    pthread_t thread;
    bool running;  // started and not yet joined; the main thread's alone
    compression kind;
    int input_fd;
    int pipe_write;
    int wake;           // an eventfd, written by finish_decompression
    bool input_blocks;  // not a regular file: its reads may wait, so they are polled with wake
    uint8_t *in;        // the head, then each read
    size_t in_size;
    size_t head_len;
    std::atomic<bool> stopping;
    std::atomic<bool> ended;  // error is final; set before the pipe's write end is closed
    std::atomic<uint64_t> consumed;
    std::array<char, ERROR_TEXT_LEN> error;
};

std::array<decompression, MAX_DECOMPRESSED_INPUTS> decompressions;

// The thread's own: the output buffer and every format's decoder state.
struct unpacking {
    decompression *d;
    const char *format_name;
    uint8_t *out;
    size_t out_used;
    bool open;  // a stream, member or frame has begun and not ended
    bool trailing_zeros;
    bool trailing_garbage;
    int stream_number;
    z_stream zlib;
    ZSTD_DCtx *zstd;
    LZ4F_dctx *lz4;
    lzma_stream xz;
    bz_stream bz;
};

__attribute__((format(printf, 2, 3))) bool fail_plain(unpacking &u, const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(u.d->error.data(), u.d->error.size(), format, args);
    va_end(args);
    return false;
}

// A decoder's reason, named by its format.
bool fail(unpacking &u, const char *reason) {
    return fail_plain(u, "%s: %s", u.format_name, reason);
}

bool stop_requested(unpacking &u) {
    if (u.d->stopping.load(std::memory_order_relaxed)) {
        return fail_plain(u, "%s", STOPPED_TEXT);
    }
    return true;
}

// Waits for fd to be ready for `events`; false when woken to stop instead.
bool wait_for(unpacking &u, int fd, short events) {
    std::array<pollfd, 2> fds{{{fd, events, 0}, {u.d->wake, POLLIN, 0}}};
    while (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno != EINTR) {
            return fail_plain(u, "%s", std::strerror(errno));
        }
    }
    if (fds[1].revents != 0) {
        return fail_plain(u, "%s", STOPPED_TEXT);
    }
    return true;
}

// Hands the decoded bytes to the reader. False when the reader has gone
// (EPIPE) or the decompression is stopped.
bool flush_output(unpacking &u) {
    size_t done = 0;
    while (done < u.out_used) {
        if (!stop_requested(u)) {
            return false;
        }
        const ssize_t n = write(u.d->pipe_write, u.out + done, u.out_used - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            if (!wait_for(u, u.d->pipe_write, POLLOUT)) {
                return false;
            }
        } else if (n < 0 && errno != EINTR) {
            return fail_plain(u, "%s", STOPPED_TEXT);
        }
    }
    u.out_used = 0;
    return true;
}

// Room for the decoder's output: flushed when full, so always some.
bool make_room(unpacking &u) {
    return u.out_used < OUT_BUFFER_LEN || flush_output(u);
}

uint8_t *room(unpacking &u) {
    return u.out + u.out_used;
}
size_t room_len(unpacking &u) {
    return OUT_BUFFER_LEN - u.out_used;
}

// Reads the next block of the input into d.in: its length, 0 at the end, -1
// on an error or a stop. Where a read may wait, what is decoded goes to the
// reader first, so a slow producer's records are not held back.
ssize_t read_input(unpacking &u) {
    decompression &d = *u.d;
    if (!stop_requested(u)) {
        return -1;
    }
    if (d.input_blocks) {
        pollfd ready{d.input_fd, POLLIN, 0};
        if (poll(&ready, 1, 0) == 0 && !flush_output(u)) {
            return -1;
        }
        if (!wait_for(u, d.input_fd, POLLIN)) {
            return -1;
        }
    }
    for (;;) {
        const ssize_t n = read(d.input_fd, d.in, d.in_size);
        if (n >= 0) {
            return n;
        }
        if (errno != EINTR) {
            fail_plain(u, "%s", std::strerror(errno));
            return -1;
        }
    }
}

// gzip: members one after another; after the last, zero bytes are padding
// and anything else is garbage, as gzip -d takes them.
constexpr uint8_t GZIP_MEMBER_START = 0x1f;
constexpr const char *GZIP_GARBAGE_TEXT = "trailing garbage after compressed data";

bool gzip_begin(unpacking &u) {
    const int status = inflateInit2(&u.zlib, 16 + MAX_WBITS);
    if (status != Z_OK) {
        return fail(u, status == Z_MEM_ERROR ? "out of memory" : zError(status));
    }
    return true;
}

bool gzip_feed(unpacking &u, const uint8_t *in, size_t len) {
    z_stream &z = u.zlib;
    z.next_in = const_cast<Bytef *>(in);
    z.avail_in = static_cast<uInt>(len);
    while (z.avail_in > 0 || z.avail_out == 0) {
        if (!u.open) {
            if (z.avail_in == 0) {
                return true;
            }
            if (u.trailing_zeros || *z.next_in == 0) {
                u.trailing_zeros = true;
                const bool zeros = std::all_of(z.next_in, z.next_in + z.avail_in, [](uint8_t b) { return b == 0; });
                return zeros || fail(u, GZIP_GARBAGE_TEXT);
            }
            if (*z.next_in != GZIP_MEMBER_START) {
                return fail(u, GZIP_GARBAGE_TEXT);
            }
            inflateReset(&z);
            u.open = true;
        }
        if (!make_room(u)) {
            return false;
        }
        z.next_out = room(u);
        z.avail_out = static_cast<uInt>(room_len(u));
        const int status = inflate(&z, Z_NO_FLUSH);
        u.out_used = static_cast<size_t>(z.next_out - u.out);
        if (status == Z_STREAM_END) {
            u.open = false;
        } else if (status == Z_BUF_ERROR) {
            return true;  // nothing more without more input
        } else if (status == Z_MEM_ERROR) {
            return fail(u, "out of memory");
        } else if (status != Z_OK) {
            return fail_plain(u, "gzip: invalid compressed data (%s)", z.msg != nullptr ? z.msg : zError(status));
        }
    }
    return true;
}

bool gzip_end(unpacking &u) {
    return !u.open || fail(u, CUT_TEXT);
}

void gzip_release(unpacking &u) {
    inflateEnd(&u.zlib);
}

// zstd: frames, skippable ones among them, one after another.
bool zstd_begin(unpacking &u) {
    u.zstd = ZSTD_createDCtx();
    return u.zstd != nullptr || fail(u, "out of memory");
}

bool zstd_feed(unpacking &u, const uint8_t *in, size_t len) {
    ZSTD_inBuffer source{in, len, 0};
    size_t hint = 1;
    bool full = false;
    // A full output may leave decoded bytes inside the decoder, unless the frame has just ended.
    while (source.pos < source.size || (full && hint != 0)) {
        if (!make_room(u)) {
            return false;
        }
        ZSTD_outBuffer target{room(u), room_len(u), 0};
        hint = ZSTD_decompressStream(u.zstd, &target, &source);
        if (ZSTD_isError(hint)) {
            return fail(u, ZSTD_getErrorName(hint));
        }
        u.out_used += target.pos;
        full = target.pos == target.size;
        u.open = hint != 0;
    }
    return true;
}

bool zstd_end(unpacking &u) {
    return !u.open || fail(u, CUT_TEXT);
}

void zstd_release(unpacking &u) {
    ZSTD_freeDCtx(u.zstd);
}

// lz4: frames, skippable ones among them, one after another. The library
// names its errors as identifiers; these are the words for the ones a damaged
// or foreign input gives.
struct lz4_reason {
    const char *error_name;
    const char *words;
};
constexpr std::array<lz4_reason, 12> LZ4_REASONS{{
    {"ERROR_decompressionFailed", "compressed data is corrupt"},
    {"ERROR_blockChecksum_invalid", "block checksum mismatch"},
    {"ERROR_contentChecksum_invalid", "content checksum mismatch"},
    {"ERROR_headerChecksum_invalid", "frame header checksum mismatch"},
    {"ERROR_frameSize_wrong", "frame size mismatch"},
    {"ERROR_frameType_unknown", "unknown frame type"},
    {"ERROR_frameHeader_incomplete", "frame header incomplete"},
    {"ERROR_headerVersion_wrong", "unsupported frame version"},
    {"ERROR_maxBlockSize_invalid", "unsupported block size"},
    {"ERROR_reservedFlag_set", "reserved flag set in the frame header"},
    {"ERROR_allocation_failed", "out of memory"},
    {"ERROR_dictionaryChecksum_invalid", "dictionary checksum mismatch"},
}};

bool fail_lz4(unpacking &u, size_t code) {
    const char *name = LZ4F_getErrorName(code);
    for (const lz4_reason &r : LZ4_REASONS) {
        if (std::strcmp(name, r.error_name) == 0) {
            return fail(u, r.words);
        }
    }
    return fail(u, name);
}

bool lz4_begin(unpacking &u) {
    const size_t code = LZ4F_createDecompressionContext(&u.lz4, LZ4F_VERSION);
    return !LZ4F_isError(code) || fail_lz4(u, code);
}

bool lz4_feed(unpacking &u, const uint8_t *in, size_t len) {
    size_t pos = 0;
    size_t hint = 1;
    bool full = false;
    while (pos < len || (full && hint != 0)) {
        if (!make_room(u)) {
            return false;
        }
        size_t produced = room_len(u);
        size_t taken = len - pos;
        hint = LZ4F_decompress(u.lz4, room(u), &produced, in + pos, &taken, nullptr);
        if (LZ4F_isError(hint)) {
            return fail_lz4(u, hint);
        }
        full = produced == room_len(u);
        pos += taken;
        u.out_used += produced;
        u.open = hint != 0;
    }
    return true;
}

bool lz4_end(unpacking &u) {
    return !u.open || fail(u, CUT_TEXT);
}

void lz4_release(unpacking &u) {
    LZ4F_freeDecompressionContext(u.lz4);
}

// xz: streams and their padding, one after another, as liblzma reads a
// concatenation; its codes in the words of xz itself.
bool fail_xz(unpacking &u, lzma_ret status) {
    switch (status) {
    case LZMA_MEM_ERROR:
        return fail(u, "out of memory");
    case LZMA_MEMLIMIT_ERROR:
        return fail(u, "memory usage limit reached");
    case LZMA_FORMAT_ERROR:
        return fail(u, "file format not recognized");
    case LZMA_OPTIONS_ERROR:
        return fail(u, "unsupported options");
    case LZMA_DATA_ERROR:
        return fail(u, "compressed data is corrupt");
    case LZMA_BUF_ERROR:
        return fail(u, CUT_TEXT);
    default:
        return fail_plain(u, "xz: internal error %d", static_cast<int>(status));
    }
}

bool xz_begin(unpacking &u) {
    u.xz = LZMA_STREAM_INIT;
    const lzma_ret status = lzma_stream_decoder(&u.xz, UINT64_MAX, LZMA_CONCATENATED);
    return status == LZMA_OK || fail_xz(u, status);
}

bool xz_code(unpacking &u, lzma_action action) {
    lzma_stream &x = u.xz;
    while (x.avail_in > 0 || x.avail_out == 0 || action == LZMA_FINISH) {
        if (!make_room(u)) {
            return false;
        }
        x.next_out = room(u);
        x.avail_out = room_len(u);
        const lzma_ret status = lzma_code(&x, action);
        u.out_used = static_cast<size_t>(x.next_out - u.out);
        if (status == LZMA_STREAM_END) {
            return true;
        }
        if (status == LZMA_BUF_ERROR && action == LZMA_RUN) {
            return true;  // nothing more without more input
        }
        if (status != LZMA_OK) {
            return fail_xz(u, status);
        }
    }
    return true;
}

bool xz_feed(unpacking &u, const uint8_t *in, size_t len) {
    u.xz.next_in = in;
    u.xz.avail_in = len;
    return xz_code(u, LZMA_RUN);
}

bool xz_end(unpacking &u) {
    u.xz.next_in = nullptr;
    u.xz.avail_in = 0;
    return xz_code(u, LZMA_FINISH);
}

void xz_release(unpacking &u) {
    lzma_end(&u.xz);
}

// bzip2: streams one after another; whatever follows the last one that is not
// a stream is ignored, as bzip2 -d ignores it.
constexpr unsigned BZIP2_MAGIC_LEN = 4;

bool fail_bzip2(unpacking &u, int status) {
    switch (status) {
    case BZ_MEM_ERROR:
        return fail(u, "out of memory");
    case BZ_DATA_ERROR:
        return fail(u, "compressed data is corrupt");
    case BZ_DATA_ERROR_MAGIC:
        return fail(u, "bad magic number (not a bzip2 stream)");
    default:
        return fail_plain(u, "bzip2: internal error %d", status);
    }
}

bool bzip2_begin(unpacking &u) {
    u.bz = bz_stream{};
    const int status = BZ2_bzDecompressInit(&u.bz, 0, 0);
    u.stream_number = 1;
    return status == BZ_OK || fail_bzip2(u, status);
}

bool bzip2_feed(unpacking &u, const uint8_t *in, size_t len) {
    if (u.trailing_garbage) {
        return true;
    }
    bz_stream &b = u.bz;
    b.next_in = reinterpret_cast<char *>(const_cast<uint8_t *>(in));
    b.avail_in = static_cast<unsigned>(len);
    while (b.avail_in > 0 || b.avail_out == 0) {
        if (!u.open) {
            if (b.avail_in == 0) {
                return true;
            }
            BZ2_bzDecompressEnd(&b);
            const int status = BZ2_bzDecompressInit(&b, 0, 0);
            if (status != BZ_OK) {
                return fail_bzip2(u, status);
            }
            ++u.stream_number;
            u.open = true;
        }
        if (!make_room(u)) {
            return false;
        }
        b.next_out = reinterpret_cast<char *>(room(u));
        b.avail_out = static_cast<unsigned>(room_len(u));
        const int status = BZ2_bzDecompress(&b);
        u.out_used = static_cast<size_t>(reinterpret_cast<uint8_t *>(b.next_out) - u.out);
        if (status == BZ_STREAM_END) {
            u.open = false;
        } else if (status == BZ_DATA_ERROR_MAGIC && u.stream_number > 1) {
            u.trailing_garbage = true;
            return true;
        } else if (status != BZ_OK) {
            return fail_bzip2(u, status);
        }
    }
    return true;
}

bool bzip2_end(unpacking &u) {
    // After a first stream, a start too short to be a stream's magic is garbage too.
    const bool garbage = u.stream_number > 1 && u.bz.total_in_hi32 == 0 && u.bz.total_in_lo32 < BZIP2_MAGIC_LEN;
    return !u.open || u.trailing_garbage || garbage || fail(u, CUT_TEXT);
}

void bzip2_release(unpacking &u) {
    BZ2_bzDecompressEnd(&u.bz);
}

struct format {
    const char *name;
    bool (*begin)(unpacking &);
    bool (*feed)(unpacking &, const uint8_t *, size_t);
    bool (*end)(unpacking &);  // at the input's end: was it whole?
    void (*release)(unpacking &);
};

// In the order of the enum's values.
constexpr std::array<format, 6> FORMATS{{
    {"none", nullptr, nullptr, nullptr, nullptr},
    {"gzip", gzip_begin, gzip_feed, gzip_end, gzip_release},
    {"zstd", zstd_begin, zstd_feed, zstd_end, zstd_release},
    {"lz4", lz4_begin, lz4_feed, lz4_end, lz4_release},
    {"xz", xz_begin, xz_feed, xz_end, xz_release},
    {"bzip2", bzip2_begin, bzip2_feed, bzip2_end, bzip2_release},
}};

bool unpack_all(unpacking &u, const format &f) {
    decompression &d = *u.d;
    if (!f.feed(u, d.in, d.head_len)) {
        return false;
    }
    for (;;) {
        const ssize_t n = read_input(u);
        if (n < 0) {
            return false;
        }
        if (n == 0) {
            return f.end(u) && flush_output(u);
        }
        d.consumed.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
        if (!f.feed(u, d.in, static_cast<size_t>(n))) {
            return false;
        }
    }
}

void *unpack(void *arg) {
    decompression &d = *static_cast<decompression *>(arg);
    const format &f = FORMATS[static_cast<size_t>(d.kind)];
    unpacking u{};
    u.d = &d;
    u.format_name = f.name;
    u.open = true;  // an input that ends before its first stream is whole is cut
    u.out = static_cast<uint8_t *>(std::malloc(OUT_BUFFER_LEN));
    if (u.out == nullptr) {
        fail(u, "out of memory");
    } else if (f.begin(u)) {
        if (!unpack_all(u, f) && !u.d->stopping.load(std::memory_order_relaxed)) {
            flush_output(u);  // the reader takes what was decoded before the error, then the error
        }
        f.release(u);
    }
    std::free(u.out);
    std::free(d.in);
    d.in = nullptr;
    close(d.input_fd);
    d.ended.store(true, std::memory_order_release);
    close(d.pipe_write);  // the reader's end of file
    return nullptr;
}

// As wide as the system lets this user make it: at most 1 MiB, never below the default.
void widen_pipe(int fd) {
    for (int len = PIPE_LEN_WANTED; len > PIPE_LEN_DEFAULT; len /= 2) {
        if (fcntl(fd, F_SETPIPE_SZ, len) >= 0) {
            return;
        }
    }
}

bool valid_input(int input) {
    return input >= 0 && input < MAX_DECOMPRESSED_INPUTS;
}

bool starts_with(std::span<const uint8_t> bytes, std::span<const uint8_t> magic) {
    return bytes.size() >= magic.size() && std::equal(magic.begin(), magic.end(), bytes.begin());
}

constexpr std::array<uint8_t, 2> GZIP_MAGIC{0x1f, 0x8b};
constexpr std::array<uint8_t, 4> ZSTD_MAGIC{0x28, 0xb5, 0x2f, 0xfd};
constexpr std::array<uint8_t, 4> LZ4_MAGIC{0x04, 0x22, 0x4d, 0x18};
constexpr std::array<uint8_t, 6> XZ_MAGIC{0xfd, 0x37, 0x7a, 0x58, 0x5a, 0x00};
constexpr std::array<uint8_t, 3> BZIP2_MAGIC{'B', 'Z', 'h'};
// zstd and lz4 share them: 0x184D2A50 to 0x184D2A5F little-endian, then a
// 4-byte length and that many bytes.
constexpr size_t SKIPPABLE_HEADER_LEN = 8;

bool is_skippable(std::span<const uint8_t> bytes) {
    return bytes.size() >= 4 && (bytes[0] & 0xf0) == 0x50 && bytes[1] == 0x2a && bytes[2] == 0x4d && bytes[3] == 0x18;
}

}  // namespace

compression compression_of(std::span<const uint8_t> head) {
    uint64_t pos = 0;
    bool skipped = false;
    while (is_skippable(head.subspan(pos))) {
        skipped = true;
        if (head.size() - pos < SKIPPABLE_HEADER_LEN) {
            return compression::zstd;
        }
        pos += SKIPPABLE_HEADER_LEN + load_le32(head.data() + pos + 4);
        if (pos > head.size()) {
            return compression::zstd;
        }
    }
    const std::span<const uint8_t> rest = head.subspan(pos);
    if (starts_with(rest, LZ4_MAGIC)) {
        return compression::lz4;
    }
    if (skipped || starts_with(rest, ZSTD_MAGIC)) {
        return compression::zstd;
    }
    if (starts_with(rest, GZIP_MAGIC)) {
        return compression::gzip;
    }
    if (starts_with(rest, XZ_MAGIC)) {
        return compression::xz;
    }
    if (starts_with(rest, BZIP2_MAGIC) && rest.size() > BZIP2_MAGIC.size() && rest[3] >= '1' && rest[3] <= '9') {
        return compression::bzip2;
    }
    return compression::none;
}

const char *compression_name(compression kind) {
    return FORMATS[static_cast<size_t>(kind)].name;
}

int start_decompression(int input, int fd, std::span<const uint8_t> head, compression kind) {
    if (!valid_input(input) || kind == compression::none || static_cast<size_t>(kind) >= FORMATS.size()) {
        errno = EINVAL;
        return -1;
    }
    decompression &d = decompressions[input];
    if (d.running) {
        errno = EBUSY;  // its thread still owns the slot's error text
        return -1;
    }
    d.error[0] = '\0';
    d.kind = kind;
    d.input_fd = fd;
    d.stopping.store(false);
    d.ended.store(false);
    d.consumed.store(head.size());
    struct stat st {};
    d.input_blocks = fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
    d.head_len = head.size();
    d.in_size = std::max(IN_BUFFER_LEN, head.size());
    d.in = static_cast<uint8_t *>(std::malloc(d.in_size));
    if (d.in == nullptr) {
        std::snprintf(d.error.data(), d.error.size(), "%s: out of memory", compression_name(kind));
        errno = ENOMEM;
        return -1;
    }
    if (!head.empty()) {
        std::memcpy(d.in, head.data(), head.size());
    }
    std::array<int, 2> ends{-1, -1};
    d.wake = -1;
    int error = 0;
    if (pipe2(ends.data(), O_CLOEXEC) != 0 || fcntl(ends[1], F_SETFL, O_NONBLOCK) != 0 ||
        (d.wake = eventfd(0, EFD_CLOEXEC)) < 0) {
        error = errno;
    } else {
        widen_pipe(ends[1]);
        d.pipe_write = ends[1];
        sigset_t all;
        sigset_t before;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, &before);  // the thread starts with every signal blocked
        error = pthread_create(&d.thread, nullptr, unpack, &d);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    if (error != 0) {
        for (const int end : ends) {
            if (end >= 0) {
                close(end);
            }
        }
        if (d.wake >= 0) {
            close(d.wake);
        }
        std::free(d.in);
        d.in = nullptr;
        std::snprintf(d.error.data(), d.error.size(), "cannot start decompression: %s", std::strerror(error));
        errno = error;
        return -1;
    }
    d.running = true;
    return ends[0];
}

const char *decompression_error(int input) {
    if (!valid_input(input)) {
        return "";
    }
    const decompression &d = decompressions[input];
    if (!d.running || d.ended.load(std::memory_order_acquire)) {
        return d.error.data();
    }
    return "";
}

uint64_t compressed_bytes_read(int input) {
    return valid_input(input) ? decompressions[input].consumed.load(std::memory_order_relaxed) : 0;
}

void finish_decompression(int input) {
    if (!valid_input(input) || !decompressions[input].running) {
        return;
    }
    decompression &d = decompressions[input];
    d.stopping.store(true, std::memory_order_relaxed);
    const uint64_t one = 1;
    while (write(d.wake, &one, sizeof one) < 0 && errno == EINTR) {
    }
    pthread_join(d.thread, nullptr);
    close(d.wake);
    d.running = false;
}
