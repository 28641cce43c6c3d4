// The run sequence's phases, in main's order: each says whether the run goes
// on, and the run's end decides how the process ends.
#pragma once

#include "control/record_source.h"

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <vector>

// The run's inputs, in the command line's order, each where it was opened
// until the run ends; and the file header of the one stream they make.
extern std::vector<record_source> run_inputs;
extern std::array<uint8_t, FILE_HEADER_LEN> run_output_header;

// Every input the command line names, each opened and its header judged in
// turn; false at the first refused (the cause kept) or at a stop.
bool open_inputs();
// The input, then every output, each a valid savefile from the moment it
// exists; false when the run ends here (refused, with the cause kept, or
// stopped).
bool open_trace_files();
// The one pass over the inputs: one input's records as they come, several
// inputs' merged in time order.
void process_packets();
void deal_merged_inputs();

// What a report of the run's progress shows of each input: its name, its
// size (-1 unknown: not a regular file), and the bytes read of it so far, its
// compressed bytes when it is compressed.
const char *input_name(int input);
int64_t input_size(int input);
uint64_t input_bytes_read(int input);

// How the process ends: by the stop signal that came, or with the status.
struct run_ending {
    int status;
    int signal_number;  // the stop signal that came, or 0
};
// Writes out and closes every output, closes the input, and reports every
// failure: each kept cause once, in the order met, then each failing
// output's line, in output order.
run_ending end_run();

// open(2) for a trace, which never waits inside the call: a FIFO opened for
// writing before its reader has come is tried again after a short wait. -1
// with errno EINTR when a stop signal came first. The descriptor blocks.
int open_trace(const char *name, int flags, mode_t mode);
