// The one pass over the inputs: every record read is dealt to an output, in
// order, until the inputs end or the run is stopping. A stop signal ends the
// reading, so the records in hand are still dealt; a failed output or a pair
// table out of memory ends the dealing at once. One input is read as it
// comes, with nothing between its block and the dealing; several are merged.
#include "control/dealing.h"
#include "control/run.h"
#include "control/stop.h"

namespace {

void deal_one_input(record_source &input) {
    do {
        const uint8_t *record;
        while (!dealing_stopped && (record = next_record(input)) != nullptr) {
            deal_next_record(record);
        }
        deal_held_records();  // before the block they lie in is refilled
    } while (!dealing_stopped && refill_records(input));
}

}  // namespace

void process_packets() {
    drain_live_inputs_at_stop();
    if (run_inputs.size() == 1) {
        deal_one_input(run_inputs[0]);
    } else {
        deal_merged_inputs();
    }
}
