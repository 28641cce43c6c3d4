// The run sequence: its phases, always in this order.
#include "classify/classify.h"
#include "control/control.h"
#include "dissect/dissect.h"

int main(int argc, char **argv) {
    parse_command_line(argc, argv);
    catch_stop_signals();
    open_trace_files();
    clear_pair_table();
    seed_keyed_hash();
    set_link_offsets();
    process_packets();
    finish_run();
}
