// The one pass over the inputs: every record read is dealt to an output, in
// order, until the inputs end or the run is stopping. A stop signal ends the
// reading, so the records in hand are still dealt; a failed output or a pair
// table out of memory ends the dealing at once. One input is read as it
// comes, with nothing between its block and the dealing; several are merged.
#include "control/dealing.h"
#include "control/run.h"
#include "control/run_counts.h"
#include "control/stop.h"

namespace {

// Counting the records costs the loop nothing unless a report is asked.
template <bool counting>
void deal_one_input(record_source &input) {
    do {
        const uint8_t *record;
        uint64_t counted = 0;  // as count_input_record packs them, kept in a register
        while (!dealing_stopped && (record = next_record(input)) != nullptr) {
            if constexpr (counting) {
                counted += unfolded_record(record_caplen(record));
            }
            deal_next_record(record);
        }
        deal_held_records();  // before the block they lie in is refilled
        if constexpr (counting) {
            input_tallies[0].unfolded += counted;
            note_block_dealt(0);
        }
    } while (!dealing_stopped && refill_records(input));
}

}  // namespace

void process_packets() {
    drain_live_inputs_at_stop();
    if (run_inputs.size() == 1) {
        if (counting_inputs) {
            deal_one_input<true>(run_inputs[0]);
        } else {
            deal_one_input<false>(run_inputs[0]);
        }
    } else {
        deal_merged_inputs();
    }
}
