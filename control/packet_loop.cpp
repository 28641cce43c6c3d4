// The one pass over the input: every record read is dealt to an output, in
// order, until the input ends or the run is stopping. A stop signal ends the
// reading, so the records in hand are still dealt; a failed output or a pair
// table out of memory ends the dealing at once.
#include "control/run.h"
#include "control/stop.h"

void process_packets() {
    do {
        const uint8_t *record;
        while (!dealing_stopped && (record = next_record(run_input)) != nullptr) {
            deal_record(record);
        }
        deal_held_records();  // before the block they lie in is refilled
    } while (!dealing_stopped && refill_records(run_input));
}
