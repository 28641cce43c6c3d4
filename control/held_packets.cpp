// The road of every record from the input block to its output: its pair key,
// the output chosen for the pair, the write. The same road in both modes.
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
#include "control/outputs.h"
#include "control/run_counts.h"
#include "control/stop.h"
#include "dissect/dissect.h"

namespace {

constexpr size_t HELD_RECORDS_MAX = 32;

struct held_record {
    const uint8_t *record;
    unplaced_cause cause;    // none: it has a pair key
    pending_placement pair;  // when it has a key
};

std::array<held_record, HELD_RECORDS_MAX> held_records;
size_t held_count = 0;

// The pair key from the record's captured bytes, and the table read started;
// otherwise why the record has none.
unplaced_cause take_pair_key(const uint8_t *record, pending_placement &pair) {
    endpoint source{};
    endpoint destination{};
    const unplaced_cause cause =
        get_pair_key(packet_bytes(record + RECORD_HEADER_LEN, record_caplen(record)), source, destination);
    if (cause == unplaced_cause::none) {
        pair = begin_placement(source, destination);
    }
    return cause;
}

// Out of the hot path: a report asked notes why a record is not placed.
[[gnu::noinline]] output_index unplaced_record_output(unplaced_cause cause) {
    note_unplaced_record(cause);
    return unplaced_output();
}

// Out of the hot path: only "-d" and "-D" with a report asked sketch pairs.
[[gnu::noinline]] void sketch_pair(output_index output, const pending_placement &pair) {
    count_pair_hash(output, pair_count_hash(pair));
}

// The output of a record with a pair key; the unplaced output for the rest;
// NO_MEMORY_FOR_PAIR when the pair is new and the table cannot grow.
output_index choose_output(unplaced_cause cause, const pending_placement &pair) {
    if (cause != unplaced_cause::none) [[unlikely]] {
        return unplaced_record_output(cause);
    }
    const output_index output = finish_placement(pair);
    if (sketching_pairs) [[unlikely]] {
        sketch_pair(output, pair);
    }
    return output;
}

// False when the pair table ran out of memory: the run stops, and no record
// is dealt after this one. Inlined into both callers: it is the hot path.
[[gnu::always_inline]] inline bool write_whole_record(output_index output, const uint8_t *record) {
    if (output == NO_MEMORY_FOR_PAIR) [[unlikely]] {
        keep_stop_cause("not enough memory to allocate another IP pair\n");
        stop_dealing();
        return false;
    }
    write_record(outputs[output], record, RECORD_HEADER_LEN + record_caplen(record));
    return true;
}

}  // namespace

bool deal_held_records() {
    for (size_t i = 0; i < held_count; ++i) {
        if (held_records[i].cause == unplaced_cause::none) {
            prefetch_placement(held_records[i].pair);
        }
    }
    bool dealt = true;
    for (size_t i = 0; i < held_count && dealt; ++i) {
        const held_record &h = held_records[i];
        dealt = write_whole_record(choose_output(h.cause, h.pair), h.record);
    }
    held_count = 0;
    return dealt;
}

void deal_record(const uint8_t *record) {
    if (!placement_uses_pair_table()) {
        pending_placement pair;
        const unplaced_cause cause = take_pair_key(record, pair);
        write_whole_record(choose_output(cause, pair), record);
        return;
    }
    if (held_count == HELD_RECORDS_MAX && !deal_held_records()) {
        return;
    }
    held_record &h = held_records[held_count++];
    h.record = record;
    h.cause = take_pair_key(record, h.pair);
}
