// Entry points for tests: the reader and the dealing, driven without the run
// sequence.
#include "control/control.h"
#include "control/outputs.h"
#include "control/run.h"
#include "control/settings.h"
#include "control/stop.h"

#include <fcntl.h>

namespace {

// Kept at file scope because input_names still points at it after open_input_for_test returns.
const char *input_name_for_test = nullptr;

}  // namespace

bool open_input_for_test(const char *name) {
    input_name_for_test = name;
    input_names = &input_name_for_test;
    input_count = 1;
    return open_inputs();
}

int input_datalink_for_test() {
    return run_inputs[0].datalink;
}

const uint8_t *next_input_record_for_test() {
    const uint8_t *record;
    // next_record gives null until the block holds a whole record; a false refill_records ends the
    // loop with null.
    while ((record = next_record(run_inputs[0])) == nullptr) {
        if (!refill_records(run_inputs[0])) {
            return nullptr;
        }
    }
    return record;
}

void close_input_for_test() {
    close_record_source(run_inputs[0]);
}

void open_outputs_for_test(const char *path) {
    num_files = MAX_OUTPUT_FILES;
    allocate_output_buffers();
    // Indexes run from 0 to MAX_OUTPUT_FILES, one more writer than num_files counts, each on its
    // own descriptor to the same path.
    for (output_index i = 0; i <= MAX_OUTPUT_FILES; ++i) {
        start_writer(outputs[i], open(path, O_WRONLY | O_CLOEXEC));
    }
    outputs_created = MAX_OUTPUT_FILES + 1;
}

void set_output_count_for_test(output_index count) {
    num_files = count;
}

uint64_t bytes_written_for_test() {
    uint64_t total = 0;
    // Each writer is flushed first, so that written also counts the records still held in its
    // buffer.
    for (output_index i = 0; i < outputs_created; ++i) {
        flush_writer(outputs[i]);
        total += outputs[i].written;
    }
    return total;
}
