// The run's outputs and the memory of their buffers.
#include "control/outputs.h"

#include <algorithm>
#include <cstdlib>

// One writer per numbered output plus one more slot, which holds the unplaced output at index
// num_files.
std::array<output_writer, MAX_OUTPUT_FILES + 1> outputs{};
output_index outputs_created = 0;

namespace {

constexpr size_t OUTPUT_BUFFER_MAX = size_t{256} * 1024;
constexpr size_t OUTPUT_BUFFERS_TOTAL = size_t{32} * 1024 * 1024;
constexpr size_t PAGE = 4096;

}  // namespace

void write_out_outputs() {
    for (output_index i = 0; i < outputs_created; ++i) {
        flush_writer(outputs[i]);
    }
}

size_t output_buffer_size(size_t output_count) {
    // The shared total is split evenly and rounded down to whole pages, then capped: 200 outputs
    // get 32 MiB / 200 = 167,772 bytes, that is 40 pages or 163,840 bytes; 128 or fewer outputs
    // get the full 256 KiB.
    return std::min(OUTPUT_BUFFER_MAX, OUTPUT_BUFFERS_TOTAL / output_count / PAGE * PAGE);
}

bool allocate_output_buffers() {
    const size_t size = output_buffer_size(size_t{num_files} + 1);
    // The bound is inclusive, so the unplaced output's buffer is allocated along with the numbered
    // ones.
    for (output_index i = 0; i <= num_files; ++i) {
        output_writer &out = outputs[i];
        out.buffer = static_cast<uint8_t *>(std::malloc(size));
        if (out.buffer == nullptr) {
            return false;
        }
        // The size is set only once its buffer exists, so an output whose allocation failed keeps
        // the size it had.
        out.size = size;
    }
    return true;
}
