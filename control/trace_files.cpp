// Opening the run's traces: the input, then every output, each a valid
// savefile from the moment it exists.
#include "control/control.h"
#include "dissect/dissect.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Blocks on a FIFO until its reader comes; a stop signal ends the wait.
int create_output_file(const char *name) {
    for (;;) {
        const int fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EINTR) {
            return fd;
        }
        if (stopping) {
            finish_run();
        }
    }
}

void create_output(int output) {
    const char *name = output_name(output);
    const int fd = create_output_file(name);
    if (fd < 0) {
        fatal("cannot open %s for writing: %s\n", name, std::strerror(errno));
    }
    start_output(output, fd);
    outputs_open = output + 1;
    write_record(output, output_file_header.data(), output_file_header.size());
    flush_output(output);  // a failure here stops the run once all outputs exist
}

}  // namespace

void open_trace_files() {
    open_input();
    // All names first, so that a refused run changes no file.
    for (int i = 0; i <= num_files; ++i) {
        refuse_input_as_output(output_name(i));
    }
    if (output_header_error()[0] != '\0') {
        fatal("cannot open %s for writing: %s\n", output_name(0), output_header_error());
    }
    for (int i = 0; i <= num_files; ++i) {
        create_output(i);
    }
    if (stopping) {
        finish_run();
    }
}

void set_link_offsets() {
    choose_link_layout(input_datalink);
}
