// Opening the run's traces: the input, then every output, each a valid
// savefile from the moment it exists.
#include "control/command_output.h"
#include "control/decompress.h"
#include "control/outputs.h"
#include "control/run.h"
#include "control/settings.h"
#include "control/source_readers.h"
#include "control/stop.h"
#include "dissect/bytes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

std::vector<record_source> run_inputs;
std::array<uint8_t, FILE_HEADER_LEN> run_output_header{};

namespace {

constexpr int FIFO_READER_WAIT_MS = 20;
constexpr size_t MAGIC_OFFSET = 0;
constexpr size_t SNAPLEN_OFFSET = 16;
constexpr size_t LINKTYPE_OFFSET = 20;
constexpr uint32_t MAGIC_NANO = 0xa1b23c4d;
constexpr uint32_t LINKTYPE_MASK = 0x03FFFFFF;  // the rest says how long a frame check sequence is

bool is_fifo(const char *name) {
    struct stat st {};
    return stat(name, &st) == 0 && S_ISFIFO(st.st_mode);
}

uint32_t header_field(const std::array<uint8_t, FILE_HEADER_LEN> &header, size_t offset) {
    return load_host32(header.data() + offset);
}

void set_header_field(std::array<uint8_t, FILE_HEADER_LEN> &header, size_t offset, uint32_t value) {
    store_host32(header.data() + offset, value);
}

bool is_standard_input(const char *name) {
    return std::strcmp(name, "-") == 0;
}

// The decompression's pipe in place of fd, and the head of what it gives;
// -1 when refused (the cause kept) or stopped.
int start_unpacking(int input, int fd, input_head &head, compression kind) {
    const char *name = input_names[input];
    const int unpacked = start_decompression(input, fd, {head.bytes.data(), head.length}, kind);
    if (unpacked < 0) {
        const bool own_error = errno != EINVAL && errno != EBUSY;
        keep_stop_cause("error opening tracefile %s: %s\n", name,
                        own_error ? decompression_error(input) : std::strerror(errno));
        close(fd);
        return -1;
    }
    head = input_head{};
    const bool read = read_input_head(unpacked, head);
    // A head cut short ends the pipe: a stream too broken to give one is refused for what broke it.
    const char *broken = read && head.length < head.bytes.size() ? decompression_error(input) : "";
    if (broken[0] != '\0') {
        keep_stop_cause("error opening tracefile %s: %s\n", name, broken);
    }
    if (!read || broken[0] != '\0') {
        close(unpacked);
        finish_decompression(input);
        return -1;
    }
    return unpacked;
}

// Opens input `input` into its source, as every input is opened: its file,
// standard input, or what a decompression gives of either.
bool open_one_input(int input, size_t block_size) {
    const char *name = input_names[input];
    const bool from_standard_input = is_standard_input(name);
    const int fd = from_standard_input ? STDIN_FILENO : open_trace(name, O_RDONLY, 0);
    if (fd < 0) {
        if (errno != EINTR || stop_signal == 0) {
            keep_stop_cause("error opening tracefile %s: %s: %s\n", name, name, std::strerror(errno));
        }
        return false;
    }
    note_input_identity(fd);
    struct stat st {};
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    widen_input_pipe(fd);
    input_head head;
    if (!read_input_head(fd, head)) {
        close(fd);
        return false;
    }
    const compression kind = compression_of({head.bytes.data(), head.length});
    const int source_fd = kind == compression::none ? fd : start_unpacking(input, fd, head, kind);
    if (source_fd < 0) {
        return false;
    }
    record_source &source = run_inputs[static_cast<size_t>(input)];
    if (open_record_source(source, name, source_fd, head, block_size) != source_opening::opened) {
        if (kind != compression::none) {
            finish_decompression(input);
        }
        return false;
    }
    source.live = !regular;
    source.size = regular ? static_cast<int64_t>(st.st_size) : -1;
    source.bytes_read += head.length;
    source.decompression = kind == compression::none ? -1 : input;
    return true;
}

// The link type a file header names, as messages name it.
uint32_t link_type_of(const record_source &source) {
    return source.header_error[0] == '\0' ? header_field(source.output_header, LINKTYPE_OFFSET) & LINKTYPE_MASK
                                          : static_cast<uint32_t>(source.datalink);
}

// The outputs' header: the first input's, nanosecond when any input is, and
// with the largest snapshot length.
void make_run_output_header() {
    run_output_header = run_inputs[0].output_header;
    uint32_t snaplen = 0;
    bool nanosecond = false;
    for (const record_source &source : run_inputs) {
        snaplen = std::max(snaplen, header_field(source.output_header, SNAPLEN_OFFSET));
        nanosecond = nanosecond || source.nanosecond;
    }
    set_header_field(run_output_header, SNAPLEN_OFFSET, snaplen);
    if (nanosecond) {
        set_header_field(run_output_header, MAGIC_OFFSET, MAGIC_NANO);
    }
}

}  // namespace

bool open_inputs() {
    if (std::count_if(input_names, input_names + input_count, is_standard_input) > 1) {
        keep_stop_cause("error opening tracefile -: standard input can be read only once\n");
        return false;
    }
    run_inputs = std::vector<record_source>(static_cast<size_t>(input_count));
    const size_t block_size = source_block_size(input_count);
    for (int i = 0; i < input_count; ++i) {
        if (!open_one_input(i, block_size)) {
            return false;
        }
        const record_source &first = run_inputs[0];
        const record_source &source = run_inputs[static_cast<size_t>(i)];
        if (source.datalink != first.datalink) {
            keep_stop_cause("cannot merge %s (link type %d) with %s (link type %d)\n", source.name,
                            link_type_of(source), first.name, link_type_of(first));
            return false;
        }
    }
    make_run_output_header();
    return true;
}

const char *input_name(int input) {
    return input_names[input];
}

int64_t input_size(int input) {
    return run_inputs[static_cast<size_t>(input)].size;
}

uint64_t input_bytes_read(int input) {
    const record_source &source = run_inputs[static_cast<size_t>(input)];
    return source.decompression >= 0 ? compressed_bytes_read(source.decompression) : source.bytes_read;
}

namespace {

bool create_output(output_index output) {
    const char *name = output_name(output);
    const bool command = is_command_pattern(writespec);
    const int fd = command ? start_command(output, name) : open_trace(name, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        if (errno != EINTR || stop_signal == 0) {
            keep_stop_cause("cannot open %s for writing: %s\n", name, std::strerror(errno));
        }
        return false;
    }
    output_writer &out = outputs[output];
    start_writer(out, fd);
    out.to_command = command;
    outputs_created = static_cast<output_index>(output + 1);
    write_record(out, run_output_header.data(), run_output_header.size());
    flush_writer(out);  // a failure here stops the run once all outputs exist
    return true;
}

// What can be known before any command starts: that the shell can be run,
// and that the system lets this many commands and their pipes exist at once.
bool check_commands() {
    if (access(command_shell, X_OK) != 0) {
        keep_stop_cause("cannot open %s for writing: %s\n", output_name(0), std::strerror(errno));
        return false;
    }
    const char *refused = prepare_commands(num_files + 1);
    if (refused[0] != '\0') {
        keep_stop_cause("%s", refused);
        return false;
    }
    return true;
}

// All names first, and every buffer, so that a refused run changes no file
// and starts no command.
bool check_outputs() {
    if (!prepare_output_names()) {
        keep_stop_cause("open_trace_files() memory allocation problem\n");
        return false;
    }
    for (output_index i = 0; i <= num_files; ++i) {
        if (output_is_an_input(output_name(i))) {
            keep_stop_cause("cannot open %s for writing: it is the input trace\n", output_name(i));
            return false;
        }
    }
    for (const record_source &source : run_inputs) {
        if (source.header_error[0] != '\0') {
            keep_stop_cause("cannot open %s for writing: %s\n", output_name(0), source.header_error);
            return false;
        }
    }
    if (is_command_pattern(writespec) && !check_commands()) {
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
    if (!open_inputs() || !check_outputs()) {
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
