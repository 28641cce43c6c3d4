// Control: the run sequence, the traces it reads and writes, and the packet
// loop. What other folders use of it: the record layout, the prefix option's
// reading, and the entry points that tests drive parts of the run by.
#pragma once

#include "classify/classify.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

// A savefile's file header, and a record's: 16 bytes in this machine's byte
// order (seconds, fraction, captured length, wire length), then the captured bytes.
constexpr size_t FILE_HEADER_LEN = 24;
constexpr size_t RECORD_HEADER_LEN = 16;
constexpr size_t CAPLEN_OFFSET = 8;

// A record's captured length; its header must lie in memory already.
inline uint32_t record_caplen(const uint8_t *record) {
    uint32_t caplen;
    std::memcpy(&caplen, record + CAPLEN_OFFSET, sizeof caplen);
    return caplen;
}

// How reading the command line ends: in a run, or in what it says instead.
enum class command_line_ending : uint8_t {
    run,
    usage,                   // "-h", or the positional arguments too few or too many: status 1
    version,                 // "--version": the version on standard output, status 0
    pattern_without_d,       // a write pattern without "%d"
    pattern_other_argument,  // its first "%" is not "%d"
    pattern_many_arguments,  // a "%" after the "%d"
    too_many_outputs,
    prefix_not_whole_bytes,  // "--p4"/"--p6" not in 8-bit increments
    prefix_too_long,         // not less than the full address length
};

// The address bytes "--p4 X" or "--p6 X" keep, X bits of full_bits; the
// ending is run unless X is refused.
struct prefix_reading {
    uint16_t bytes;
    command_line_ending ending;
};
prefix_reading parse_prefix(const char *text, int full_bits);

// The road of one record: its pair key, its output, its write. In the default
// mode a few records are held so that their table reads overlap; they stay in
// the input block, which is not refilled before deal_held_records. False from
// deal_held_records when the pair table ran out of memory: the run stops.
void deal_record(const uint8_t *record);
bool deal_held_records();

// For tests only: parts of the run driven without its sequence (the fuzz
// targets), one process reading many inputs.

// The reader: `name` opened as the run opens its input; false when refused
// or stopped, the cause in kept_causes().
bool open_input_for_test(const char *name);
int input_datalink_for_test();
// The next record, read on as the packet loop reads on; null at the end of the input.
const uint8_t *next_input_record_for_test();
void close_input_for_test();
// The causes a run's end would report, in the order met, or "".
const char *kept_causes();
// Forgets every stop and kept cause: the next input starts afresh.
void forget_stop();

// The dealing: every output a run can have (buffers for the most outputs)
// written to `path`; the run's outputs then are `count` numbered ones and
// the unplaced one.
void open_outputs_for_test(const char *path);
void set_output_count_for_test(output_index count);
// Every output's buffer written out first.
uint64_t bytes_written_for_test();
