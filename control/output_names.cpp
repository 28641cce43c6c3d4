// Output names from the write pattern, and the guard that no output is the input.
#include "control/command_output.h"
#include "control/outputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

char *name_buffer = nullptr;  // names are formatted here, one at a time
size_t name_buffer_size = 0;

// The inputs' file identities, so that no output can overwrite one.
struct file_identity {
    dev_t device;
    ino_t inode;
};
std::vector<file_identity> input_files;

}  // namespace

void note_input_identity(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        input_files.push_back({st.st_dev, st.st_ino});
    }
}

bool prepare_output_names() {
    if (name_buffer == nullptr) {
        name_buffer_size = std::max(std::strlen(writespec) + 16, command_name_size(writespec));
        name_buffer = static_cast<char *>(std::malloc(name_buffer_size));
    }
    return name_buffer != nullptr;
}

// A file's writespec holds exactly one "%d" (checked by the command line);
// it is replaced by the output's number, or by "weird" for the unplaced
// output. A command's name is its pattern with every "%d" replaced.
const char *output_name(output_index output) {
    if (is_command_pattern(writespec)) {
        format_command_name(name_buffer, name_buffer_size, writespec, output);
        return name_buffer;
    }
    const char *percent = std::strchr(writespec, '%');
    const int prefix_len = static_cast<int>(percent - writespec);
    if (output == unplaced_output()) {
        std::snprintf(name_buffer, name_buffer_size, "%.*s%s%s", prefix_len, writespec, "weird", percent + 2);
    } else {
        std::snprintf(name_buffer, name_buffer_size, "%.*s%d%s", prefix_len, writespec, int{output}, percent + 2);
    }
    return name_buffer;
}

bool output_is_an_input(const char *name) {
    struct stat st {};
    if (input_files.empty() || is_command_pattern(name) || stat(name, &st) != 0) {
        return false;
    }
    return std::any_of(input_files.begin(), input_files.end(),
                       [&](const file_identity &f) { return f.device == st.st_dev && f.inode == st.st_ino; });
}
