// The run's report as the run itself feeds it. Nothing is counted per record
// unless a report is asked, and then little: each output's writer counts the
// records it wrote once per write; the inputs' records are counted where the
// reading loop hands them out; an unplaced record's cause is noted as it is
// dealt; and under "-d" and "-D" each placed record's pair goes into its
// output's sketch.
#pragma once

#include "control/output_writer.h"
#include "control/run.h"
#include "control/run_report.h"
#include "dissect/dissect.h"

#include <cstdint>
#include <vector>

// "--progress", "--summary" or "--stats": the inputs' records are counted.
extern bool counting_inputs;
// "--summary" or "--stats": causes noted, outputs' writers count.
extern bool counting_outputs;
// And under "-d" and "-D": each placed record's pair goes into its output's sketch.
extern bool sketching_pairs;

// The causes of the unplaced output's records that its writer has not yet
// counted as written, in the order dealt.
extern std::vector<unplaced_cause> pending_causes;
// Settled when this many are pending; raised when the writer's buffer holds
// more, so that settling stays rare.
extern size_t pending_causes_limit;
void settle_causes();

// Each record given to the unplaced output, with why.
inline void note_unplaced_record(unplaced_cause cause) {
    if (counting_outputs) {
        pending_causes.push_back(cause);
        if (pending_causes.size() >= pending_causes_limit) [[unlikely]] {
            settle_causes();
        }
    }
}

// Once the command line is read: the clock started, every count zero.
void start_run_report();
// Once the outputs exist, before the first record: the inputs, the writers'
// counts, and the progress line when asked.
void start_counting();
// After each block of an input is dealt, before the next is read: its counts
// folded, and the progress line when one is due.
void note_block_dealt(size_t input);
// After end_run has closed every output and told every message: the summary
// and the statistics file when asked. A statistics file that cannot be
// written is a failure of the run too.
run_ending report_run(run_ending ending);
