// The road of every record from the input block to its output: its pair key,
// the output chosen for the pair, the write. "-d" and "-D" deal a record at
// once; the default mode holds it.
//
// In the default mode a trace with many pairs is bound by memory latency:
// every new or rarely seen pair misses the cache in the pair table. So the
// loop holds a few records (they stay where they lie in the input block),
// starts the table reads for all of them, and then chooses their outputs and
// writes them in order. Making a pair key may read and change state (each key
// is made in packet order, once), and outputs and counts are exactly those of
// one record at a time.
#include "classify/classify.h"
#include "control/control.h"
#include "control/dealing.h"
#include "control/outputs.h"
#include "control/run_counts.h"
#include "control/stop.h"
#include "dissect/dissect.h"

std::array<held_record, HELD_RECORDS_MAX> held_records;
size_t held_count = 0;

unplaced_cause take_pair_key(const uint8_t *record, pending_placement &pair) {
    pair = {};
    return get_pair_key(packet_bytes(record + RECORD_HEADER_LEN, record_caplen(record)), pair.source,
                        pair.destination);
}

// The whole of a default-mode key in one body, the walk included: made of
// calls, it spent some 25 instructions a record on saving and restoring
// registers.
[[gnu::flatten]] unplaced_cause take_pair_fingerprint(const uint8_t *record, pair_fingerprint &pair) {
    endpoint source{};
    endpoint destination{};
    const unplaced_cause cause =
        get_pair_key(packet_bytes(record + RECORD_HEADER_LEN, record_caplen(record)), source, destination);
    if (cause == unplaced_cause::none) {
        pair = begin_table_placement(source, destination);
    }
    return cause;
}

[[gnu::noinline]] output_index unplaced_record_output(unplaced_cause cause) {
    note_unplaced_record(cause);
    return unplaced_output();
}

[[gnu::noinline]] void sketch_pair(output_index output, const pending_placement &pair) {
    count_pair_hash(output, pair_count_hash(pair));
}

void stop_for_memory() {
    keep_stop_cause("not enough memory to allocate another IP pair\n");
    stop_dealing();
}

bool deal_held_records() {
    bool dealt = true;
    for (size_t i = 0; i < held_count && dealt; ++i) {
        const held_record &h = held_records[i];
        dealt = write_whole_record(
            h.cause == unplaced_cause::none ? finish_table_placement(h.pair) : unplaced_record_output(h.cause),
            h.record);
    }
    held_count = 0;
    return dealt;
}

void deal_record(const uint8_t *record) {
    deal_next_record(record);
}
