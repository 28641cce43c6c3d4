// Feeding the run's report from the dealing, and making it at the end.
#include "control/run_counts.h"

#include "control/outputs.h"
#include "control/settings.h"

#include <algorithm>
#include <cstdio>

bool counting_inputs = false;
bool counting_outputs = false;
bool sketching_pairs = false;
std::vector<unplaced_cause> pending_causes;
size_t pending_causes_limit = 0;

namespace {

constexpr size_t PENDING_CAUSES_MIN_LIMIT = 4096;
std::array<uint64_t, UNPLACED_CAUSES> written_causes{};
uint64_t causes_settled_records = 0;  // the unplaced writer's records whose causes are in written_causes

void add_inputs_to_report() {
    for (int i = 0; i < input_count; ++i) {
        const int64_t size = static_cast<size_t>(i) < run_inputs.size() ? input_size(i) : -1;
        add_report_input(input_names[i], size);
    }
}

uint64_t all_input_bytes_read() {
    uint64_t bytes = 0;
    for (size_t i = 0; i < run_inputs.size(); ++i) {
        bytes += input_bytes_read(static_cast<int>(i));
    }
    return bytes;
}

// What the closed outputs hold, their names, the causes and the pairs.
void settle_report() {
    for (output_index i = 0; i < outputs_created; ++i) {
        output_tallies[i].packets = outputs[i].records;
        output_tallies[i].bytes = outputs[i].captured;
    }
    if (outputs_created > unplaced_output()) {
        settle_causes();
    }
    if (input_tallies.empty()) {
        add_inputs_to_report();  // the run ended while opening them
    }
    if (prepare_output_names()) {
        for (output_index i = 0; i <= num_files; ++i) {
            name_report_output(i, output_name(i));
        }
    }
    for (size_t i = 1; i < UNPLACED_CAUSES; ++i) {
        unplaced_causes.push_back({unplaced_cause_name(static_cast<unplaced_cause>(i)), written_causes[i]});
    }
    // The pairs given to each output; after a failed write some of them may
    // have lost all their packets, so never more than the packets it holds.
    if (!pairs_estimated) {
        for (output_index i = 0; i < num_files; ++i) {
            output_tallies[i].pairs = std::min(output_pairs(i), output_tallies[i].packets);
        }
    }
}

}  // namespace

void settle_causes() {
    const output_writer &out = outputs[unplaced_output()];
    const auto written = static_cast<size_t>(out.records - causes_settled_records);
    for (size_t i = 0; i < written && i < pending_causes.size(); ++i) {
        ++written_causes[static_cast<size_t>(pending_causes[i])];
    }
    // After a failed write nothing more reaches the output: the rest is lost.
    const size_t kept = out.error != 0 ? pending_causes.size() : std::min(written, pending_causes.size());
    pending_causes.erase(pending_causes.begin(), pending_causes.begin() + static_cast<ptrdiff_t>(kept));
    causes_settled_records = out.records;
    pending_causes_limit = std::max(PENDING_CAUSES_MIN_LIMIT, 2 * pending_causes.size());
}

void start_run_report() {
    const bool estimate = mode_asked != placement_mode::least_loaded;
    start_report(num_files, estimate);
    counting_outputs = summary_asked || stats_path != nullptr;
    counting_inputs = counting_outputs || progress_asked;
    sketching_pairs = estimate && counting_outputs;
    written_causes.fill(0);
    pending_causes.clear();
    pending_causes_limit = PENDING_CAUSES_MIN_LIMIT;
    causes_settled_records = 0;
}

void start_counting() {
    for (output_index i = 0; i < outputs_created; ++i) {
        outputs[i].counting = counting_outputs;
    }
    add_inputs_to_report();
    if (progress_asked) {
        start_progress();
    }
}

void note_block_dealt(size_t input) {
    fold_input_counts(input);
    if (progress_asked) {
        report_progress(all_input_bytes_read());
    }
}

run_ending report_run(run_ending ending) {
    settle_report();
    finish_report(ending.status == 0 && ending.signal_number == 0);
    if (summary_asked) {
        print_summary();
    }
    std::string message;
    if (stats_path != nullptr && !write_stats_file(stats_path, message)) {
        write_report(message);
        ending.status = 1;
    }
    return ending;
}
