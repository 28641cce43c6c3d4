// The input trace: opened and judged by libpcap, then read in large blocks
// whose records are dealt where they lie.
//
// A savefile in this machine's byte order, at the version libpcap writes,
// needs no conversion: its records are already what the outputs hold. So
// libpcap judges only its 24-byte file header, from a copy in memory, and the
// records are then read with read(2) a megabyte at a time, checked as libpcap
// checks them: a captured length above the snapshot length is cut to it (the
// rest skipped), one above the link type's maximum is refused, and a file cut
// inside a record ends with libpcap's own words. Every other input (pcapng,
// byte-swapped or older savefiles, and link types whose records libpcap
// rewrites) is read by libpcap record by record, and each record is copied
// into the block in the outputs' format, so the loop sees one kind of block.
//
// Timestamps keep their precision: a nanosecond savefile or a pcapng file is
// read at nanoseconds, everything else at microseconds.
#include "control/control.h"
#include "control/outputs.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int input_datalink = DLT_EN10MB;
std::array<uint8_t, FILE_HEADER_LEN> output_file_header{};

namespace {

constexpr size_t BLOCK_READ = size_t{1} << 20;
constexpr size_t USUAL_LARGEST_RECORD = RECORD_HEADER_LEN + 262144;  // libpcap's limit for most link types
// A block holds a read and the part of a record left over from the read
// before; it grows only for a record larger than that.
constexpr size_t BLOCK_SIZE = BLOCK_READ + USUAL_LARGEST_RECORD;
constexpr uint32_t MAGIC_MICRO = 0xa1b2c3d4;
constexpr uint32_t MAGIC_NANO = 0xa1b23c4d;
constexpr uint8_t PCAPNG_SECTION[4] = {0x0a, 0x0d, 0x0d, 0x0a};
constexpr uint32_t NO_LIMIT = UINT32_MAX;

int input_fd = -1;
bool input_may_wait = false;      // a pipe, a FIFO, a terminal: not a regular file
pcap_t *library_input = nullptr;  // set when libpcap reads the records
char *library_buffer = nullptr;   // its stream's, so that it reads a block at a time
std::array<uint8_t, FILE_HEADER_LEN> head{};
size_t head_length = 0;
char header_error[PCAP_ERRBUF_SIZE] = "";  // why no output can take this input's records

uint32_t snapshot = NO_LIMIT;    // captured bytes beyond it are skipped
uint32_t max_caplen = NO_LIMIT;  // a record claiming more is refused

uint8_t *block = nullptr;
size_t block_size = 0;
size_t block_start = 0;  // the next record's first byte
size_t block_end = 0;
bool input_done = false;

// The record libpcap last handed over, when it did not fit in the block.
pcap_pkthdr *pending_header = nullptr;
const u_char *pending_data = nullptr;

// Replays the head to libpcap before the rest of the input.
size_t head_given = 0;

uint32_t load32(const uint8_t *p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store32(uint8_t *p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

uint16_t load16(const uint8_t *p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// read(2), never once the run is stopping (-1, EINTR). Where the input can
// make it wait, the wait is made first, in wait_ready, so a stop signal ends it.
ssize_t read_input(void *buffer, size_t size) {
    for (;;) {
        if (stopping || (input_may_wait && !wait_ready(input_fd, POLLIN, -1))) {
            errno = EINTR;
            return -1;
        }
        const ssize_t n = read(input_fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

ssize_t read_replayed(void *, char *buffer, size_t size) {
    if (head_given < head_length) {
        const size_t n = std::min(size, head_length - head_given);
        std::memcpy(buffer, head.data() + head_given, n);
        head_given += n;
        return static_cast<ssize_t>(n);
    }
    return read_input(buffer, size);
}

int close_replayed(void *) {
    return close(input_fd);
}

void read_head() {
    while (head_length < head.size()) {
        const ssize_t n = read_input(head.data() + head_length, head.size() - head_length);
        if (n <= 0) {
            if (n < 0 && stopping) {
                finish_run();
            }
            return;  // a read error shows again when libpcap reads on
        }
        head_length += static_cast<size_t>(n);
    }
}

int precision_of_head() {
    const bool nano_savefile =
        head_length >= 4 && (load32(head.data()) == MAGIC_NANO || load32(head.data()) == __builtin_bswap32(MAGIC_NANO));
    const bool pcapng = head_length >= 4 && std::memcmp(head.data(), PCAPNG_SECTION, 4) == 0;
    return nano_savefile || pcapng ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO;
}

bool head_is_plain_savefile() {
    const uint32_t magic = load32(head.data());
    return head_length == FILE_HEADER_LEN && (magic == MAGIC_MICRO || magic == MAGIC_NANO) &&
           load16(head.data() + 4) == PCAP_VERSION_MAJOR && load16(head.data() + 6) == PCAP_VERSION_MINOR;
}

[[noreturn]] void refuse_input(const char *reason) {
    fatal("error opening tracefile %s: %s\n", readfile, reason);
}

// libpcap's reader over a copy of a file header, or null with its reason.
pcap_t *judge_header(const std::array<uint8_t, FILE_HEADER_LEN> &header, char *errbuf) {
    FILE *copy = fmemopen(const_cast<uint8_t *>(header.data()), header.size(), "rb");
    if (copy == nullptr) {
        std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", std::strerror(errno));
        return nullptr;
    }
    pcap_t *trace = pcap_fopen_offline_with_tstamp_precision(copy, precision_of_head(), errbuf);
    if (trace == nullptr) {
        std::fclose(copy);
    }
    return trace;
}

// The outputs' file header is libpcap's own, written for this input.
void make_output_header(pcap_t *trace) {
    char *bytes = nullptr;
    size_t length = 0;
    FILE *memory = open_memstream(&bytes, &length);
    pcap_dumper_t *dumper = memory != nullptr ? pcap_dump_fopen(trace, memory) : nullptr;
    if (dumper == nullptr) {
        std::snprintf(header_error, sizeof header_error, "%s",
                      memory != nullptr ? pcap_geterr(trace) : std::strerror(errno));
        if (memory != nullptr) {
            std::fclose(memory);
        }
        std::free(bytes);
        return;
    }
    pcap_dump_flush(dumper);
    if (length == FILE_HEADER_LEN) {
        std::memcpy(output_file_header.data(), bytes, FILE_HEADER_LEN);
    } else {
        std::snprintf(header_error, sizeof header_error, "%s", "no file header");
    }
    pcap_dump_close(dumper);
    std::free(bytes);
}

// The link type's largest record, as libpcap takes it: the snapshot length
// it gives a header that names none.
uint32_t largest_record() {
    std::array<uint8_t, FILE_HEADER_LEN> header = head;
    store32(header.data() + 16, 0);
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *trace = judge_header(header, errbuf);
    if (trace == nullptr) {
        return NO_LIMIT;
    }
    const auto largest = static_cast<uint32_t>(pcap_snapshot(trace));
    pcap_close(trace);
    return largest;
}

bool open_as_savefile() {
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *judge = judge_header(head, errbuf);
    if (judge == nullptr) {
        refuse_input(errbuf);
    }
    // libpcap rewrites the wire length of some of these records as it reads them.
    if (pcap_datalink(judge) == DLT_USB_LINUX_MMAPPED) {
        pcap_close(judge);
        return false;
    }
    input_datalink = pcap_datalink(judge);
    snapshot = static_cast<uint32_t>(pcap_snapshot(judge));
    make_output_header(judge);
    pcap_close(judge);
    max_caplen = largest_record();
    posix_fadvise(input_fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

// The input as a stream at its first byte again: the head is replayed, then
// the rest is read through read_input, so libpcap reads nothing more once the
// run is stopping, and a pipe's wait is ended by a stop signal.
FILE *input_from_its_start() {
    head_given = 0;
    return fopencookie(nullptr, "rb", cookie_io_functions_t{read_replayed, nullptr, nullptr, close_replayed});
}

void open_through_library() {
    FILE *stream = input_from_its_start();
    if (stream == nullptr) {
        fatal("error opening tracefile %s: %s: %s\n", readfile, readfile, std::strerror(errno));
    }
    // A read(2) for a block rather than for every few KiB. (Without the
    // memory, stdio's own buffer does.)
    library_buffer = static_cast<char *>(std::malloc(BLOCK_READ));
    if (library_buffer != nullptr) {
        setvbuf(stream, library_buffer, _IOFBF, BLOCK_READ);
    }
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    library_input = pcap_fopen_offline_with_tstamp_precision(stream, precision_of_head(), errbuf);
    if (library_input == nullptr) {
        if (stopping) {
            finish_run();
        }
        refuse_input(errbuf);
    }
    input_datalink = pcap_datalink(library_input);
    make_output_header(library_input);
}

// A pipe's default 64 KiB would cost a read(2) for every 64 KiB; where the
// system allows, it holds a whole block. (Refused is fine: reads just get less.)
void widen_pipe() {
    struct stat st {};
    if (fstat(input_fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        fcntl(input_fd, F_SETPIPE_SZ, static_cast<int>(BLOCK_READ));
    }
}

void note_input_kind() {
    struct stat st {};
    input_may_wait = fstat(input_fd, &st) != 0 || !S_ISREG(st.st_mode);
}

int open_input_file() {
    if (std::strcmp(readfile, "-") == 0) {
        return STDIN_FILENO;
    }
    const int fd = open_trace(readfile, O_RDONLY, 0);
    if (fd < 0 && errno == EINTR && stop_signal != 0) {
        finish_run();
    }
    return fd;
}

// Room for `bytes` in the block, whose records have all been dealt.
bool make_room(size_t bytes) {
    if (bytes <= block_size) {
        return true;
    }
    auto *bigger = static_cast<uint8_t *>(std::realloc(block, bytes));
    if (bigger == nullptr) {
        return false;
    }
    block = bigger;
    block_size = bytes;
    return true;
}

void read_failed(const char *format, ...) __attribute__((format(printf, 1, 2)));

void read_failed(const char *format, ...) {
    char reason[PCAP_ERRBUF_SIZE + 64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    report_read_error("error reading tracefile %s: %s\n", readfile, reason);
    block_start = block_end;
    input_done = true;
}

// The end of the file: clean only at a record boundary. libpcap names the
// bytes it tried to read in one go: up to the snapshot length first, then the
// rest of a longer record.
void input_ended() {
    const size_t left = block_end - block_start;
    if (left != 0 && left < RECORD_HEADER_LEN) {
        read_failed("truncated dump file; tried to read %zu header bytes, only got %zu", RECORD_HEADER_LEN, left);
    } else if (left != 0) {
        const uint32_t caplen = record_caplen(block + block_start);
        const size_t got = left - RECORD_HEADER_LEN;
        const uint32_t wanted = got < std::min(caplen, snapshot) ? std::min(caplen, snapshot) : caplen;
        read_failed("truncated dump file; tried to read %u captured bytes, only got %zu", wanted, got);
    }
    input_done = true;
}

bool refill_from_file() {
    const size_t left = block_end - block_start;
    std::memmove(block, block + block_start, left);
    block_start = 0;
    block_end = left;
    if (left >= RECORD_HEADER_LEN && !make_room(RECORD_HEADER_LEN + size_t{record_caplen(block)})) {
        read_failed("out of memory");
        return false;
    }
    const ssize_t n = read_input(block + block_end, block_size - block_end);
    if (n > 0) {
        block_end += static_cast<size_t>(n);
        return true;
    }
    if (n == 0) {
        input_ended();
    } else if (!stopping) {
        read_failed("error reading dump file: %s", std::strerror(errno));
    }
    return false;
}

// Appends libpcap's record in the outputs' format, when it fits.
bool append_record(const pcap_pkthdr *header, const u_char *data) {
    const size_t length = RECORD_HEADER_LEN + header->caplen;
    if (block_size - block_end < length) {
        return false;
    }
    uint8_t *record = block + block_end;
    store32(record, static_cast<uint32_t>(header->ts.tv_sec));
    store32(record + 4, static_cast<uint32_t>(header->ts.tv_usec));
    store32(record + CAPLEN_OFFSET, header->caplen);
    store32(record + 12, header->len);
    if (header->caplen != 0) {
        std::memcpy(record + RECORD_HEADER_LEN, data, header->caplen);
    }
    block_end += length;
    return true;
}

bool refill_from_library() {
    block_start = 0;
    block_end = 0;
    if (pending_header != nullptr) {
        if (!make_room(RECORD_HEADER_LEN + size_t{pending_header->caplen})) {
            read_failed("out of memory");
            return false;
        }
        append_record(pending_header, pending_data);
        pending_header = nullptr;
    }
    // After a stop signal too, until libpcap needs a read: what it has read is dealt.
    for (;;) {
        pcap_pkthdr *header = nullptr;
        const u_char *data = nullptr;
        const int status = pcap_next_ex(library_input, &header, &data);
        if (status != 1) {
            if (status != PCAP_ERROR_BREAK && !stopping) {
                report_read_error("error reading tracefile %s: %s\n", readfile, pcap_geterr(library_input));
            }
            input_done = true;
            break;
        }
        if (!append_record(header, data)) {
            pending_header = header;  // valid until libpcap reads on
            pending_data = data;
            break;
        }
    }
    return block_end != 0;
}

// A process may read more than one input (the reader's fuzz target does).
void forget_earlier_input() {
    head_length = 0;
    header_error[0] = '\0';
    snapshot = NO_LIMIT;
    max_caplen = NO_LIMIT;
    block_start = 0;
    block_end = 0;
    input_done = false;
    pending_header = nullptr;
    pending_data = nullptr;
}

}  // namespace

void open_input() {
    forget_earlier_input();
    input_fd = open_input_file();
    if (input_fd < 0) {
        fatal("error opening tracefile %s: %s: %s\n", readfile, readfile, std::strerror(errno));
    }
    note_input_identity(input_fd);
    note_input_kind();
    widen_pipe();
    read_head();
    if (!head_is_plain_savefile() || !open_as_savefile()) {
        open_through_library();
    }
    if (!make_room(BLOCK_SIZE)) {
        fatal("open_trace_files() memory allocation problem\n");
    }
}

const char *output_header_error() {
    return header_error;
}

// A record longer than the snapshot length is handed over cut to it, and
// only once all of it is in the block, as libpcap reads and skips it first.
const uint8_t *next_record() {
    const size_t left = block_end - block_start;
    if (left < RECORD_HEADER_LEN) {
        return nullptr;
    }
    uint8_t *record = block + block_start;
    const uint32_t caplen = record_caplen(record);
    if (caplen > max_caplen) {
        if (caplen > snapshot) {
            read_failed("invalid packet capture length %u, bigger than snaplen of %u", caplen, snapshot);
        } else {
            read_failed("invalid packet capture length %u, bigger than maximum of %u", caplen, max_caplen);
        }
        return nullptr;
    }
    if (left - RECORD_HEADER_LEN < caplen) {
        return nullptr;
    }
    block_start += RECORD_HEADER_LEN + caplen;
    if (caplen > snapshot) {
        store32(record + CAPLEN_OFFSET, snapshot);
    }
    return record;
}

bool refill_input() {
    if (input_done || dealing_stopped) {
        return false;
    }
    return library_input != nullptr ? refill_from_library() : refill_from_file();
}

void close_input() {
    if (library_input != nullptr) {
        pcap_close(library_input);  // closes the descriptor too
        library_input = nullptr;
    } else if (input_fd >= 0) {
        close(input_fd);
    }
    input_fd = -1;
    std::free(library_buffer);
    library_buffer = nullptr;
}
