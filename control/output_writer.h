// One output's writer: whole records through a buffer, written to a
// descriptor with write(2) when the buffer is full, so that the output ends at
// a record boundary whenever it is written. It is the same for a file, a FIFO,
// a terminal or a pipe to another process: how the descriptor was opened is
// its caller's concern.
#pragma once

#include <cstddef>
#include <cstdint>

struct output_writer {
    int fd = -1;
    bool may_wait = false;      // not a regular file: written without blocking, waited for in wait_ready
    bool can_cut_back = false;  // a regular file: what a part-way write left can be cut off
    // A pipe into a command of the run's own, which reads to the end of its
    // input: at a stop it still takes every record read, and a reader that
    // went away gives up this output alone.
    bool to_command = false;
    uint8_t *buffer = nullptr;  // `size` bytes, given before the writer starts
    size_t used = 0;
    size_t size = 0;
    uint64_t written = 0;  // bytes of whole records in the output
    int error = 0;         // errno of the output's first failure, or 0: nothing more is written then
    // Set when a report is asked: the records that reached the output and
    // their captured bytes, counted once per write from the bytes written,
    // so that nothing is added per record and a failed write adds only what
    // the output keeps.
    bool counting = false;
    uint64_t records = 0;
    uint64_t captured = 0;
};

// Starts writing to fd, which the writer then owns.
void start_writer(output_writer &out, int fd);
// `length` bytes of whole records, kept whole in the output.
void write_record(output_writer &out, const uint8_t *bytes, size_t length);
// Writes out the buffered records.
void flush_writer(output_writer &out);
// Writes out and closes; an error that shows only at close (a quota, a late
// I/O error) is the output's error too.
void close_writer(output_writer &out);
