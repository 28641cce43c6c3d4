// A record source: one input's records, read into a block of memory and
// handed over one by one where they lie, each whole and in the outputs'
// format (a 16-byte header in this machine's byte order, then the captured
// bytes). Each format has its reader, chosen once when the source is opened;
// every source is a struct of its own, so a run may read several at once.
//
// A source stays where it was opened (libpcap's route keeps its address).
// It reads from a descriptor it is given, which it then owns: a file,
// standard input, or any pipe that carries a capture. The head, the first
// bytes read to tell the format, is handed over with it, since a pipe cannot
// be read twice.
#pragma once

#include "control/control.h"

#include <pcap/pcap.h>

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>

// An input's first bytes: a savefile's whole file header, or fewer when the
// input ends (or fails) before it.
struct input_head {
    std::array<uint8_t, FILE_HEADER_LEN> bytes{};
    size_t length = 0;
};

// Reads up to a file header's length from fd; false when a stop signal came
// first. A read error leaves the head short: it shows again when the input is
// read on.
bool read_input_head(int fd, input_head &head);
// What the head says: read at nanoseconds (a nanosecond savefile, or pcapng),
// and whether the tool's own reader can take the records as they lie.
bool head_is_nanosecond(const input_head &head);
bool head_is_plain_savefile(const input_head &head);

struct record_source;

// A format's reader: reads on into the block, after every record handed out
// has been dealt (they are then gone). False at the end of the input, on a
// read error (reported, and the source failed), or when the run is stopping.
using refill_function = bool (*)(record_source &source);
// Closes what the reader opened, the descriptor included.
using close_function = void (*)(record_source &source);

// What libpcap's route keeps between refills.
struct library_route {
    pcap_t *reader = nullptr;
    char *stream_buffer = nullptr;  // its stream's, so that it reads a block at a time
    size_t head_given = 0;          // the head is replayed to it before the rest of the input
    // The record it last handed over, when that did not fit in the block.
    pcap_pkthdr *pending_header = nullptr;
    const u_char *pending_data = nullptr;
};

struct record_source {
    const char *name = nullptr;  // as messages name the input
    int fd = -1;
    bool may_wait = false;  // fd is a pipe, a FIFO, a terminal: not a regular file
    // The input itself is such a one (a compressed file is read through a pipe
    // but is not): its next bytes may be long in coming, so the outputs are
    // written out before each wait for them, and a stop signal drains it.
    bool live = false;
    int decompression = -1;    // the decompression's input number, when compressed
    uint64_t bytes_read = 0;   // of fd, head included
    int64_t size = -1;         // of the input, when it is a regular file
    bool at_end = false;       // fd gave end of file
    bool fell_silent = false;  // drained at a stop, it gave nothing for a second
    input_head head;
    refill_function refill = nullptr;
    close_function close = nullptr;  // none: the descriptor alone

    // What the outputs take from this input.
    int datalink = 0;                                      // a libpcap DLT_ value
    bool nanosecond = false;                               // the records' fractions are nanoseconds, else microseconds
    std::array<uint8_t, FILE_HEADER_LEN> output_header{};  // as pcap_dump_open writes it for this input
    char header_error[PCAP_ERRBUF_SIZE] = "";              // libpcap's reason when no output can take the records

    // The checks every record passes, as libpcap makes them.
    uint32_t snapshot = UINT32_MAX;      // captured bytes beyond it are skipped
    uint32_t caplen_limit = UINT32_MAX;  // a record claiming more is refused

    uint8_t *block = nullptr;
    size_t block_size = 0;
    size_t block_start = 0;  // the next record's first byte
    size_t block_end = 0;
    bool ended = false;   // nothing more to read: the end, a read error, or a stop
    bool failed = false;  // ended by a read error, reported

    library_route library;
};

enum class source_opening : uint8_t {
    opened,
    refused,  // the cause is kept for the run's end
    stopped,  // a stop signal came first
};

// A pipe's default 64 KiB would cost a read(2) for every 64 KiB; where the
// system allows, it holds a whole block. (Refused is fine: reads just get less.)
void widen_input_pipe(int fd);

// Opens a source over fd (which it then owns, and closes when refused) whose
// head has been read already; `name` must outlive it. Its block holds
// block_size bytes (more for a larger record).
source_opening open_record_source(record_source &source, const char *name, int fd, const input_head &head,
                                  size_t block_size);
// The block size of each of `count` sources read together. A merge takes its
// records from every block in turn, so the blocks share about a megabyte:
// 16 blocks of 1.5 MiB, twice the L2 cache, doubled the time a record took.
size_t source_block_size(int count);
void close_record_source(record_source &source);

// From the packet loop on, the outputs exist: a first stop signal lets a live
// source be read on until it ends or stays silent for a second, so that
// whatever its writer sends as it stops is dealt too.
void drain_live_inputs_at_stop();

// Out of line: a record too long to be read. Reports it and ends the input.
void refuse_record(record_source &source, uint32_t caplen);

// The next whole record in the block, or null when the block holds no more.
// A record longer than the snapshot length is handed over cut to it, and only
// once all of it is in the block, as libpcap reads and skips it first.
inline const uint8_t *next_record(record_source &source) {
    const size_t left = source.block_end - source.block_start;
    if (left < RECORD_HEADER_LEN) {
        return nullptr;
    }
    uint8_t *record = source.block + source.block_start;
    const uint32_t caplen = record_caplen(record);
    if (caplen > source.caplen_limit) [[unlikely]] {
        refuse_record(source, caplen);
        return nullptr;
    }
    if (left - RECORD_HEADER_LEN < caplen) {
        return nullptr;
    }
    source.block_start += RECORD_HEADER_LEN + caplen;
    if (caplen > source.snapshot) [[unlikely]] {
        std::memcpy(record + CAPLEN_OFFSET, &source.snapshot, sizeof source.snapshot);
    }
    return record;
}

// Reads on into the block: one call of the format's reader per block.
inline bool refill_records(record_source &source) {
    return !source.ended && source.refill(source);
}

// The order in which records of several sources are dealt: by seconds, then
// the fraction, as the record holds them (a fraction scaled to the merged
// stream's precision first).
inline uint64_t record_order_key(const uint8_t *record) {
    uint64_t both;
    std::memcpy(&both, record, sizeof both);
    if constexpr (std::endian::native == std::endian::little) {
        return both << 32 | both >> 32;
    } else {
        return both;
    }
}
