// The run's report as the run itself feeds it: each dealt record counted
// where the dealing writes it, each input block where it is read, and the
// report made at the end.
//
// A record is counted for its output when the output's writer holds it, and
// as written once the writer's count of written bytes has passed it, so that
// after a failed write the counts are what the file holds: a writer that
// failed writes nothing more, so what it holds then is lost at the end. The
// common case, a record that went into the buffer without a write, costs one
// compare and two additions.
#pragma once

#include "control/output_writer.h"
#include "control/run.h"
#include "control/run_report.h"
#include "dissect/dissect.h"

#include <array>
#include <cstdint>

// For each output, the writer's `written` that its counts agree with.
extern std::array<uint64_t, MAX_OUTPUT_FILES + 1> settled_written;
// The unplaced output's records by cause: those in its buffer and those
// written. Numbered outputs' records count under none, which is never shown.
extern std::array<uint64_t, UNPLACED_CAUSES> buffered_causes;
extern std::array<uint64_t, UNPLACED_CAUSES> written_causes;
// "-d" and "-D" with a summary or statistics asked: each placed record's
// pair goes into its output's sketch.
extern bool sketching_pairs;

// A write has happened since the output's counts last agreed.
void settle_dealt_record(output_index output, const output_writer &out, uint32_t caplen, unplaced_cause cause);

// After the record is given to its output's writer.
inline void count_dealt_record(output_index output, const output_writer &out, uint32_t caplen, unplaced_cause cause) {
    if (out.written != settled_written[output]) [[unlikely]] {
        settle_dealt_record(output, out, caplen, cause);
        return;
    }
    count_record_buffered(output, caplen);
    ++buffered_causes[static_cast<size_t>(cause)];
}

// Once the command line is read: the clock started, every count zero.
void start_run_report();
// Once the outputs exist, before the first record: the inputs, and the progress line when asked.
void start_counting();
// After each block of an input is dealt, before the next is read: its counts
// folded, and the progress line when one is due.
void note_block_dealt(size_t input);
// After end_run has closed every output and told every message: the summary
// and the statistics file when asked. A statistics file that cannot be
// written is a failure of the run too.
run_ending report_run(run_ending ending);
