// Writing records to the outputs: a buffer of whole records per output,
// written with write(2) when full, so every output ends at a record boundary.
//
// A failed write stops the run within one buffer. Where it failed part-way,
// the file is cut back to the whole records it held before, and nothing more
// is written there; the other outputs are still written and closed, since
// they may be on another disk.
//
// An output that can make a write wait (a FIFO, a terminal) is written
// without blocking, and waited for in wait_ready, so that a stop signal ends
// the wait. Once a stop signal has come, no output is waited for: one that
// cannot take its records then is given up and named, with EINTR, and the
// run still ends by the signal.
#include "control/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

std::array<output_file, MAX_OUTPUT_FILES + 1> output_files{};
int outputs_open = 0;

namespace {

constexpr size_t OUTPUT_BUFFER_MAX = 256 * 1024;
constexpr size_t OUTPUT_BUFFERS_TOTAL = 32 * 1024 * 1024;
constexpr size_t PAGE = 4096;

// Nothing more is written to the output. Where the system allows (not on a
// pipe or a device), the file keeps only whole records: what a part-way
// write left is cut off.
void give_up_output(output_file &out, int error) {
    out.error = error;
    out.used = 0;
    if (ftruncate(out.fd, static_cast<off_t>(out.written)) != 0) {
        errno = 0;
    }
}

void fail_output(output_file &out, int error) {
    give_up_output(out, error);
    stop_dealing();
}

void write_fully(output_file &out, const uint8_t *bytes, size_t length) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(out.fd, bytes + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!wait_ready(out.fd, POLLOUT, -1)) {
                give_up_output(out, EINTR);  // the records in hand still go to the other outputs
                return;
            }
        } else {
            fail_output(out, n < 0 ? errno : EIO);
            return;
        }
    }
    out.written += length;
}

}  // namespace

// 256 KiB each, less when many outputs share the total.
size_t output_buffer_size(int outputs) {
    return std::min(OUTPUT_BUFFER_MAX, OUTPUT_BUFFERS_TOTAL / static_cast<size_t>(outputs) / PAGE * PAGE);
}

void allocate_output_buffers() {
    const size_t size = output_buffer_size(num_files + 1);
    for (int i = 0; i <= num_files; ++i) {
        output_file &out = output_files[i];
        out.buffer = static_cast<uint8_t *>(std::malloc(size));
        if (out.buffer == nullptr) {
            fatal("open_trace_files() memory allocation problem\n");
        }
        out.size = size;
    }
}

void start_output(int output, int fd) {
    output_file &out = output_files[output];
    out.fd = fd;
    out.used = 0;
    out.written = 0;
    out.error = 0;
    struct stat st {};
    if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        const int flags = fcntl(fd, F_GETFL);
        if (flags != -1) {
            fcntl(fd, F_SETFL, flags | O_NONBLOCK);  // so that only wait_ready waits
        }
    }
}

void write_record(int output, const uint8_t *bytes, size_t length) {
    output_file &out = output_files[output];
    if (out.size - out.used < length) {
        flush_output(output);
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

void flush_output(int output) {
    output_file &out = output_files[output];
    if (out.used != 0 && out.error == 0) {
        write_fully(out, out.buffer, out.used);
    }
    out.used = 0;
}

// An error that shows only at close (a quota, a late I/O error) is an error too.
void close_output(int output) {
    output_file &out = output_files[output];
    flush_output(output);
    if (close(out.fd) != 0 && out.error == 0) {
        out.error = errno;
    }
    out.fd = -1;
}
