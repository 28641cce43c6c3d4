// The run sequence's phases, in main's order: each says whether the run goes
// on, and the run's end decides how the process ends.
#pragma once

#include "control/record_source.h"

#include <sys/types.h>

extern record_source run_input;

// The run's input, as the command line names it; false when refused (the
// cause kept) or stopped.
bool open_input();
// The input, then every output, each a valid savefile from the moment it
// exists; false when the run ends here (refused, with the cause kept, or
// stopped).
bool open_trace_files();
// The one pass over the input.
void process_packets();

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
