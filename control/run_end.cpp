// The one way every run ends: the outputs are written out whole and closed,
// then every failure is reported: each cause of the stop once, in the order
// the run met them, then each failing output's line, in output order.
#include "control/control.h"
#include "control/outputs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

bool finishing = false;

}  // namespace

void finish_run() {
    if (finishing) {  // a failure while finishing: what is open stays as it is
        std::fputs(kept_causes(), stderr);
        std::_Exit(1);
    }
    finishing = true;
    close_input();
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
    if (stop_signal != 0) {
        die_of_signal(stop_signal);
    }
    std::exit(failed ? 1 : 0);
}
