// The run's outputs: num_files numbered ones, then the unplaced one (number
// num_files, named with "weird"), each written through its own writer.
#pragma once

#include "classify/classify.h"
#include "control/output_writer.h"
#include "control/settings.h"

#include <array>
#include <cstddef>

extern std::array<output_writer, MAX_OUTPUT_FILES + 1> outputs;
extern output_index outputs_created;  // outputs 0 .. outputs_created - 1 exist

// The packets that cannot be placed go here.
inline output_index unplaced_output() {
    return num_files;
}

// Every output's buffered records written out: before the run waits for its input.
void write_out_outputs();

// 256 KiB each, less when many outputs share the total.
size_t output_buffer_size(size_t output_count);
// Every output's buffer, before any output is created, so that a memory
// failure changes no file; false when memory ran out.
bool allocate_output_buffers();

// The outputs' names, from the write pattern. The names' memory comes first,
// before any name is asked for; false when memory ran out.
bool prepare_output_names();
const char *output_name(output_index output);  // valid until the next call

// The guard that no output is an input, by the inputs' file identities.
void note_input_identity(int fd);
bool output_is_an_input(const char *name);
