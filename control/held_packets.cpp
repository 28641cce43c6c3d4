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
#include "dissect/dissect.h"

namespace {

constexpr size_t HELD_RECORDS_MAX = 32;

struct held_record {
    const uint8_t *record;
    bool placed;
    keyed_pair pair;  // when placed
};

std::array<held_record, HELD_RECORDS_MAX> held_records;
size_t held_count = 0;

// The pair key from the record's captured bytes, and the table read started;
// false when the record cannot be placed.
bool take_pair_key(const uint8_t *record, keyed_pair &pair) {
    endpoint source{};
    endpoint destination{};
    if (get_pair_key(packet_bytes(record + RECORD_HEADER_LEN, record_caplen(record)), source, destination) !=
        unplaced_cause::none) {
        return false;
    }
    pair = key_pair(source, destination);
    return true;
}

// The output of a placed record; the unclassified output for the rest.
int choose_output(bool placed, const keyed_pair &pair) {
    if (!placed) {
        return num_files;
    }
    const uint16_t output = output_for_pair(pair);
    if (output == NO_MEMORY_FOR_PAIR) [[unlikely]] {
        fatal("not enough memory to allocate another IP pair\n");
    }
    return output;
}

void write_whole_record(int output, const uint8_t *record) {
    write_record(output, record, RECORD_HEADER_LEN + record_caplen(record));
}

}  // namespace

void deal_held_records() {
    for (size_t i = 0; i < held_count; ++i) {
        if (held_records[i].placed) {
            prefetch_pair(held_records[i].pair);
        }
    }
    for (size_t i = 0; i < held_count; ++i) {
        const held_record &h = held_records[i];
        write_whole_record(choose_output(h.placed, h.pair), h.record);
    }
    held_count = 0;
}

void deal_record(const uint8_t *record) {
    if (!placement_waits_on_memory()) {
        keyed_pair pair;
        const bool placed = take_pair_key(record, pair);
        write_whole_record(choose_output(placed, pair), record);
        return;
    }
    if (held_count == HELD_RECORDS_MAX) {
        deal_held_records();
    }
    held_record &h = held_records[held_count++];
    h.record = record;
    h.placed = take_pair_key(record, h.pair);
}
