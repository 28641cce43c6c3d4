// The end of every run, whatever stopped it: the outputs are written out
// whole and closed, and every command waited for, before anything is
// reported, so every message describes outputs that are already final.
#include "control/command_output.h"
#include "control/outputs.h"
#include "control/run.h"
#include "control/stop.h"

#include <cstdio>
#include <cstring>

run_ending end_run() {
    for (record_source &source : run_inputs) {
        close_record_source(source);
    }
    bool failed = causes_kept();
    for (output_index i = 0; i < outputs_created; ++i) {
        close_writer(outputs[i]);
    }
    const bool commands = is_command_pattern(writespec);
    if (commands) {
        wait_commands();  // a second stop signal gives up those still running, and the run dies of it
    }
    std::fputs(kept_causes(), stderr);
    for (output_index i = 0; i < outputs_created; ++i) {
        if (outputs[i].error != 0) {
            std::fprintf(stderr, "error writing %s: %s\n", output_name(i), std::strerror(outputs[i].error));
            failed = true;
        }
        const char *ending = commands ? command_end_message(i, output_name(i)) : "";
        if (ending[0] != '\0') {
            std::fputs(ending, stderr);
            failed = true;
        }
    }
    std::fflush(stderr);
    return {failed ? 1 : 0, stop_signal};
}
