// Feeding the run's report from the dealing, and making it at the end.
#include "control/run_counts.h"

#include "control/outputs.h"
#include "control/settings.h"

#include <algorithm>
#include <cstdio>

std::array<uint64_t, MAX_OUTPUT_FILES + 1> settled_written{};
std::array<uint64_t, UNPLACED_CAUSES> buffered_causes{};
std::array<uint64_t, UNPLACED_CAUSES> written_causes{};
bool sketching_pairs = false;

namespace {

constexpr uint64_t BUFFERED_BYTES_MASK = (uint64_t{1} << BUFFERED_COUNT_SHIFT) - 1;

// The bytes the buffered records take in the file, record headers included.
uint64_t buffered_file_bytes(output_index output) {
    const uint64_t buffered = output_buffered[output];
    return (buffered & BUFFERED_BYTES_MASK) + RECORD_HEADER_LEN * (buffered >> BUFFERED_COUNT_SHIFT);
}

// The buffered records are in the file when `written` passed them all: a
// writer adds a buffer's bytes only once the whole buffer is written. The
// bytes it advanced past them are returned.
uint64_t settle_buffer(output_index output, const output_writer &out) {
    const uint64_t advanced = out.written - settled_written[output];
    const uint64_t buffered = buffered_file_bytes(output);
    const bool unplaced = output == unplaced_output();
    settled_written[output] = out.written;
    if (advanced < buffered) {
        count_buffer_lost(output);
        if (unplaced) {
            buffered_causes.fill(0);
        }
        return 0;
    }
    count_buffer_written(output);
    if (unplaced) {
        for (size_t i = 0; i < UNPLACED_CAUSES; ++i) {
            written_causes[i] += buffered_causes[i];
        }
        buffered_causes.fill(0);
    }
    return advanced - buffered;
}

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
        settle_buffer(i, outputs[i]);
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

void settle_dealt_record(output_index output, const output_writer &out, uint32_t caplen, unplaced_cause cause) {
    const uint64_t past_buffer = settle_buffer(output, out);
    const auto index = static_cast<size_t>(cause);
    if (past_buffer >= RECORD_HEADER_LEN + caplen) {  // too long for the buffer: written on its own
        count_record_written(output, caplen);
        ++written_causes[index];
    } else if (out.error == 0) {
        count_record_buffered(output, caplen);
        ++buffered_causes[index];
    }
}

void start_run_report() {
    const bool estimate = mode_asked != placement_mode::least_loaded;
    start_report(num_files, estimate);
    sketching_pairs = estimate && (summary_asked || stats_path != nullptr);
}

void start_counting() {
    for (output_index i = 0; i < outputs_created; ++i) {
        settled_written[i] = outputs[i].written;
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
