// What the record sources' format readers share; the run uses record_source.h.
#pragma once

#include "control/record_source.h"

#include <sys/types.h>

// A block holds a read and the part of a record left over from the read
// before; it grows only for a record larger than that.
constexpr size_t BLOCK_READ = size_t{1} << 20;
constexpr size_t USUAL_LARGEST_RECORD = RECORD_HEADER_LEN + 262144;  // libpcap's limit for most link types
constexpr size_t BLOCK_SIZE = BLOCK_READ + USUAL_LARGEST_RECORD;

// The readers, one per format. Each sets the source's refill and what the
// outputs take from it.
enum class reader_fit : uint8_t {
    opened,
    refused,       // the cause is kept
    stopped,       // a stop signal came first
    other_reader,  // this reader cannot take the input after all
};
reader_fit open_savefile_reader(record_source &source);  // the tool's own, for a plain savefile
reader_fit open_library_reader(record_source &source);   // libpcap's, for every input

// A pipe, a FIFO, a terminal: a read may wait.
bool input_may_wait(int fd);
// Whether a read of fd would return at once.
bool input_ready_now(int fd);
// read(2), never once the run is stopping (-1, EINTR). Where the input can
// make it wait, the wait is made first, in wait_ready, so a stop signal ends it.
ssize_t read_head_bytes(int fd, bool may_wait, void *buffer, size_t size);
// The same for a source's descriptor, counting what it reads. A live source
// has the outputs written out before it waits, and once the packet loop has
// begun, a first stop signal lets it be read on until it ends, stays silent
// for a second (-1, ETIMEDOUT) or a second stop signal comes.
ssize_t read_input(record_source &source, void *buffer, size_t size);
// At the end of fd: when a decompression fed it and did not end whole, its
// reason is the source's read error (reported; true).
bool decompression_failed(record_source &source);
// Room for `bytes` in the block, whose records have all been dealt.
bool make_room(record_source &source, size_t bytes);
// Reports a read error of the source and ends it.
void read_failed(record_source &source, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Refuses to open the source, with libpcap's reason.
void refuse_source(const record_source &source, const char *reason);
// The outputs' file header is libpcap's own, written for the input it reads.
void make_output_header(record_source &source, pcap_t *reader);
