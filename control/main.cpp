// The run sequence: its phases, always in this order.
#include "classify/classify.h"
#include "control/command_line.h"
#include "control/control.h"
#include "dissect/dissect.h"

int main(int argc, char **argv) {
    const command_line_result asked = read_command_line(argc, argv);
    if (asked.ending != command_line_ending::run) {
        return tell_command_line_ending(asked);
    }
    catch_stop_signals();
    if (open_trace_files()) {
        setup_classification(pairing_asked, {mode_asked, num_files}, input_datalink);
        process_packets();
    }
    finish_run();
}
