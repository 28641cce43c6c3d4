// The run sequence: its phases, always in this order.
#include "classify/classify.h"
#include "control/control.h"
#include "dissect/dissect.h"

int main(int argc, char **argv) {
    parse_command_line(argc, argv);
    catch_stop_signals();
    open_trace_files();
    setup_classification(pairing_asked, {mode_asked, num_files}, input_datalink);
    process_packets();
    finish_run();
}
