// The end of every run, whatever stopped it: the outputs are written out
// whole and closed before anything is reported, so every message describes
// outputs that are already final.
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
    std::fputs(kept_causes(), stderr);
    for (output_index i = 0; i < outputs_created; ++i) {
        if (outputs[i].error != 0) {
            std::fprintf(stderr, "error writing %s: %s\n", output_name(i), std::strerror(outputs[i].error));
            failed = true;
        }
    }
    std::fflush(stderr);
    return {failed ? 1 : 0, stop_signal};
}
