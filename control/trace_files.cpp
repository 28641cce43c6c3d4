// Opening the run's traces: the input, then every output, each a valid
// savefile from the moment it exists.
#include "control/outputs.h"
#include "control/run.h"
#include "control/settings.h"
#include "control/stop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

record_source run_input;

namespace {

constexpr int FIFO_READER_WAIT_MS = 20;

bool is_fifo(const char *name) {
    struct stat st {};
    return stat(name, &st) == 0 && S_ISFIFO(st.st_mode);
}

int open_input_file() {
    return std::strcmp(readfile, "-") == 0 ? STDIN_FILENO : open_trace(readfile, O_RDONLY, 0);
}

}  // namespace

bool open_input() {
    const int fd = open_input_file();
    if (fd < 0) {
        if (errno != EINTR || stop_signal == 0) {
            keep_stop_cause("error opening tracefile %s: %s: %s\n", readfile, readfile, std::strerror(errno));
        }
        return false;
    }
    note_input_identity(fd);
    widen_input_pipe(fd);
    input_head head;
    if (!read_input_head(fd, head)) {
        close(fd);
        return false;
    }
    return open_record_source(run_input, readfile, fd, head) == source_opening::opened;
}

namespace {

bool create_output(output_index output) {
    const char *name = output_name(output);
    const int fd = open_trace(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        if (errno != EINTR || stop_signal == 0) {
            keep_stop_cause("cannot open %s for writing: %s\n", name, std::strerror(errno));
        }
        return false;
    }
    output_writer &out = outputs[output];
    start_writer(out, fd);
    outputs_created = static_cast<output_index>(output + 1);
    write_record(out, run_input.output_header.data(), run_input.output_header.size());
    flush_writer(out);  // a failure here stops the run once all outputs exist
    return true;
}

// All names first, and every buffer, so that a refused run changes no file.
bool check_outputs() {
    if (!prepare_output_names()) {
        keep_stop_cause("open_trace_files() memory allocation problem\n");
        return false;
    }
    for (output_index i = 0; i <= num_files; ++i) {
        if (output_is_the_input(output_name(i))) {
            keep_stop_cause("cannot open %s for writing: it is the input trace\n", output_name(i));
            return false;
        }
    }
    if (run_input.header_error[0] != '\0') {
        keep_stop_cause("cannot open %s for writing: %s\n", output_name(0), run_input.header_error);
        return false;
    }
    if (!allocate_output_buffers()) {
        keep_stop_cause("open_trace_files() memory allocation problem\n");
        return false;
    }
    return true;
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

bool open_trace_files() {
    if (!open_input() || !check_outputs()) {
        return false;
    }
    // Once a stop is asked for, no output more is created or emptied.
    for (output_index i = 0; i <= num_files && stop_signal == 0; ++i) {
        if (!create_output(i)) {
            return false;
        }
    }
    return stopping == 0;
}
