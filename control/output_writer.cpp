// Writing whole records to an output through its buffer.
//
// A failed write stops the run within one buffer. Where it failed part-way
// and the output is a regular file, the file is cut back to the whole records
// it held before (a pipe cannot take bytes back); nothing more is written
// there. The other outputs are still written and closed, since they may be on
// another disk.
//
// An output that can make a write wait (a FIFO, a pipe, a terminal) is written
// without blocking, and waited for in wait_ready, so that a stop signal ends
// the wait. Once a stop signal has come, such an output is waited for only to
// finish a record it has begun, since its reader cannot be given back a part
// of one: the wait lasts while the reader keeps the output open, until a
// second stop signal. One that cannot take its next whole record without a
// wait is given up there and named, with EINTR, and the run still ends by
// the signal.
// A command's pipe is waited for longer: its reader is the run's own and
// sees the end of its input only once the run has dealt what it read, so it
// is waited for until a second stop signal.
//
// A command that stopped reading (EPIPE) loses its output alone: the other
// commands are fed to the end.
#include "control/output_writer.h"

#include "control/control.h"
#include "control/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Where the whole records among the first `done` bytes of a write end, and
// how many they are. The output's first bytes are its file header.
size_t whole_records_end(const output_writer &out, const uint8_t *bytes, size_t done, uint64_t &records) {
    size_t end = out.written == 0 ? FILE_HEADER_LEN : 0;
    while (end + RECORD_HEADER_LEN <= done && RECORD_HEADER_LEN + record_caplen(bytes + end) <= done - end) {
        end += RECORD_HEADER_LEN + record_caplen(bytes + end);
        ++records;
    }
    return end;
}

// The whole records among the first `done` bytes written, and their
// captured bytes (what is not a header), added to the output's counts.
void count_whole_records(output_writer &out, const uint8_t *bytes, size_t length, size_t done) {
    const size_t start = out.written == 0 ? FILE_HEADER_LEN : 0;
    size_t end = start;
    uint64_t records = 0;
    if (done == length) {  // every record whole: no bound to test but the end
        while (end < length) {
            end += RECORD_HEADER_LEN + record_caplen(bytes + end);
            ++records;
        }
    } else {
        end = whole_records_end(out, bytes, done, records);
    }
    out.records += records;
    out.captured += end - start - RECORD_HEADER_LEN * records;
}

// A write that failed part-way: a file is cut back to the records before it,
// while a pipe's reader has the whole records among what was taken.
void count_records_kept(output_writer &out, const uint8_t *bytes, size_t length, size_t done) {
    if (out.counting && !out.can_cut_back) {
        count_whole_records(out, bytes, length, done);
    }
}

void give_up_output(output_writer &out, int error) {
    out.error = error;
    out.used = 0;
    if (out.can_cut_back && ftruncate(out.fd, static_cast<off_t>(out.written)) != 0) {
        errno = 0;  // failed all the same: the output is named in the report
    }
}

// Whether `done` bytes of these whole records end at a record's end.
bool at_record_end(const output_writer &out, const uint8_t *bytes, size_t done) {
    uint64_t records = 0;
    return whole_records_end(out, bytes, done, records) == done;
}

// After a stop signal: false when the output is to be given up here.
bool wait_to_finish_record(const output_writer &out, const uint8_t *bytes, size_t done) {
    return !at_record_end(out, bytes, done) &&
           wait_ready_until_second_stop(out.fd, POLLOUT, -1) != wait_ending::stopped;
}

// Room in the output; false when a stop ends the wait and the output is to
// be given up.
bool wait_for_room(const output_writer &out, const uint8_t *bytes, size_t done) {
    if (wait_ready(out.fd, POLLOUT, -1)) {
        return true;
    }
    if (out.to_command) {
        return wait_ready_until_second_stop(out.fd, POLLOUT, -1) == wait_ending::ready;
    }
    return wait_to_finish_record(out, bytes, done);
}

void write_fully(output_writer &out, const uint8_t *bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(out.fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_for_room(out, bytes, done)) {
                count_records_kept(out, bytes, length, done);
                give_up_output(out, EINTR);  // the records in hand still go to the other outputs
                return;
            }
        } else {
            const int error = n < 0 ? errno : EIO;
            count_records_kept(out, bytes, length, done);
            give_up_output(out, error);
            if (!out.to_command || error != EPIPE) {
                stop_dealing();
            }
            return;
        }
    }
    if (out.counting) {
        count_whole_records(out, bytes, length, length);
    }
    out.written += length;
}

}  // namespace

void start_writer(output_writer &out, int fd) {
    out.fd = fd;
    out.used = 0;
    out.written = 0;
    out.error = 0;
    out.to_command = false;
    out.counting = false;
    out.records = 0;
    out.captured = 0;
    struct stat st {};
    const bool known = fstat(fd, &st) == 0;
    out.can_cut_back = known && S_ISREG(st.st_mode);
    out.may_wait = known && !S_ISREG(st.st_mode);
    if (out.may_wait) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags != -1) {
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);  // so that only wait_ready waits
        }
    }
}

void write_record(output_writer &out, const uint8_t *bytes, size_t length) {
    if (out.size - out.used < length) {
        flush_writer(out);
        if (length > out.size) {
            if (out.error == 0) {
                write_fully(out, bytes, length);
            }
            return;
        }
    }
    std::memcpy(out.buffer + out.used, bytes, length);
    out.used += length;
}

void flush_writer(output_writer &out) {
    if (out.used != 0 && out.error == 0) {
        write_fully(out, out.buffer, out.used);
    }
    out.used = 0;
}

void close_writer(output_writer &out) {
    flush_writer(out);
    if (close(out.fd) != 0 && out.error == 0) {
        out.error = errno;
    }
    out.fd = -1;
}
