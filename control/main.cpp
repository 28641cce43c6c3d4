// The run sequence: its phases, always in this order, and the one place that
// decides how the process ends.
#include "classify/classify.h"
#include "control/command_line.h"
#include "control/run.h"
#include "control/run_counts.h"
#include "control/settings.h"
#include "control/stop.h"

int main(int argc, char **argv) {
    const command_line_result asked = read_command_line(argc, argv);
    if (asked.ending != command_line_ending::run) {
        return tell_command_line_ending(asked);
    }
    catch_stop_signals();
    start_run_report();
    if (open_trace_files()) {
        setup_classification(pairing_asked, {mode_asked, num_files}, run_inputs[0].datalink);
        start_counting();
        process_packets();
    }
    end_progress();
    const run_ending ending = report_run(end_run());
    if (ending.signal_number != 0) {
        die_of_signal(ending.signal_number);
    }
    return ending.status;
}
