// Opening the run's traces: the input, then every output, each a valid
// savefile from the moment it exists.
#include "control/control.h"
#include "dissect/dissect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

constexpr int FIFO_READER_WAIT_MS = 20;

bool is_fifo(const char *name) {
    struct stat st {};
    return stat(name, &st) == 0 && S_ISFIFO(st.st_mode);
}

void create_output(int output) {
    const char *name = output_name(output);
    const int fd = open_trace(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        if (errno == EINTR && stop_signal != 0) {
            finish_run();
        }
        fatal("cannot open %s for writing: %s\n", name, std::strerror(errno));
    }
    start_output(output, fd);
    outputs_open = output + 1;
    write_record(output, output_file_header.data(), output_file_header.size());
    flush_output(output);  // a failure here stops the run once all outputs exist
}

}  // namespace

// Opened without waiting: a FIFO opened for reading returns at once (its
// writer is then waited for before each read), and one opened for writing
// refuses (ENXIO) until its reader has come, so it is tried again.
int open_trace(const char *name, int flags, mode_t mode) {
    for (;;) {
        const int fd = open(name, flags | O_NONBLOCK | O_CLOEXEC, mode);
        if (fd >= 0) {
            const int status = fcntl(fd, F_GETFL);
            if (status != -1) {
                fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
            }
            return fd;
        }
        const int error = errno;
        if (error != EINTR && (error != ENXIO || !is_fifo(name))) {
            errno = error;
            return -1;
        }
        if (!wait_ready(-1, 0, error == EINTR ? 0 : FIFO_READER_WAIT_MS)) {
            errno = EINTR;
            return -1;
        }
    }
}

void open_trace_files() {
    open_input();
    // All names first, and every buffer, so that a refused run changes no file.
    for (int i = 0; i <= num_files; ++i) {
        refuse_input_as_output(output_name(i));
    }
    if (output_header_error()[0] != '\0') {
        fatal("cannot open %s for writing: %s\n", output_name(0), output_header_error());
    }
    allocate_output_buffers();
    // Once a stop is asked for, no file more is created or emptied.
    for (int i = 0; i <= num_files && stop_signal == 0; ++i) {
        create_output(i);
    }
    if (stopping) {
        finish_run();
    }
}
