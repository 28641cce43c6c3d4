// The dealing of one record, inline in the loops that take records one by
// one (a call for every record cost them 7 to 10 instructions a record);
// the pair key, the placement and the write stay out of line.
#pragma once

#include "classify/classify.h"
#include "control/control.h"
#include "control/outputs.h"
#include "control/run_counts.h"

#include <array>

constexpr size_t HELD_RECORDS_MAX = 32;

struct held_record {
    const uint8_t *record;
    unplaced_cause cause;   // none: it has a pair key
    pair_fingerprint pair;  // when it has a key
};

// The records held in the default mode, their table reads started.
extern std::array<held_record, HELD_RECORDS_MAX> held_records;
extern size_t held_count;

// The pair key from the record's captured bytes; otherwise why the record
// has none. The default mode's takes the key's fingerprint and starts the
// table reads.
unplaced_cause take_pair_key(const uint8_t *record, pending_placement &pair);
unplaced_cause take_pair_fingerprint(const uint8_t *record, pair_fingerprint &pair);
// The pair table is out of memory: the run stops, and no record is dealt
// after this one.
void stop_for_memory();

// Out of line, since they are rare: the unplaced output, its cause noted for
// a report; a placed pair added to its output's sketch ("-d" and "-D" with a
// report asked).
output_index unplaced_record_output(unplaced_cause cause);
void sketch_pair(output_index output, const pending_placement &pair);

// "-d" and "-D": the output of a record with a pair key; the unplaced output
// for the rest.
inline output_index choose_output(unplaced_cause cause, const pending_placement &pair) {
    if (cause != unplaced_cause::none) [[unlikely]] {
        return unplaced_record_output(cause);
    }
    const output_index output = place_by_hash(pair);
    if (sketching_pairs) [[unlikely]] {
        sketch_pair(output, pair);
    }
    return output;
}

// False when the pair table ran out of memory.
inline bool write_whole_record(output_index output, const uint8_t *record) {
    if (output == NO_MEMORY_FOR_PAIR) [[unlikely]] {
        stop_for_memory();
        return false;
    }
    write_record(outputs[output], record, RECORD_HEADER_LEN + record_caplen(record));
    return true;
}

// A record dealt at once, as -d and -D deal them.
inline void deal_record_at_once(const uint8_t *record) {
    pending_placement pair;
    const unplaced_cause cause = take_pair_key(record, pair);
    write_whole_record(choose_output(cause, pair), record);
}

// Always in the loop that calls it: as a call of its own, grown by the
// default mode's key, it cost "-d" and "-D" some 28 instructions a record in
// saved registers.
[[gnu::always_inline]] inline void deal_next_record(const uint8_t *record) {
    if (!placement_uses_pair_table()) {
        deal_record_at_once(record);
        return;
    }
    if (held_count == HELD_RECORDS_MAX && !deal_held_records()) {
        return;
    }
    held_record &h = held_records[held_count++];
    h.record = record;
    h.cause = take_pair_fingerprint(record, h.pair);
}
