// Measures what the run's report adds to the reading loop: nanoseconds per
// record to count it and to add its pair to its output's sketch ("-d" and
// "-D"), beside the same loop that only sums the records' fields; and
// nanoseconds per progress call, which the loop makes once per input block.
//
//   report_cost [outputs]      default: 16
#include "bench/bench_random.h"
#include "control/run_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr size_t RECORDS = 1 << 20;
constexpr size_t ROUNDS = 20;
constexpr size_t PROGRESS_CALLS = 10000000;

struct record {
    uint64_t hash;
    uint32_t caplen;
    uint16_t output;
};

// What is timed: the loop alone, the loop counting records as the reading
// loop does, or counting them and adding each pair to its output's sketch.
// (The outputs' writers count once per write, not per record.)
enum class timed : uint8_t { loop_alone, counts, counts_and_sketch };

double ns_per_record(timed what, const std::vector<record> &records) {
    uint64_t sink = 0;
    const auto start = std::chrono::steady_clock::now();
    for (size_t round = 0; round < ROUNDS; ++round) {
        for (const record &r : records) {
            if (what == timed::loop_alone) {
                sink += r.caplen + r.output;
                continue;
            }
            count_input_record(0, r.caplen);
            if (what == timed::counts_and_sketch) {
                count_pair_hash(r.output, r.hash);
            }
        }
        fold_input_counts(0);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (sink == 42 || input_tallies[0].packets == 42) {
        std::puts("");  // keeps the work alive
    }
    return seconds * 1e9 / static_cast<double>(ROUNDS * records.size());
}

// The call as the loop makes it between lines: the clock read and one compare.
double ns_per_progress_call() {
    const int saved = report_fd;
    report_fd = open("/dev/null", O_WRONLY);
    start_progress();
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < PROGRESS_CALLS; ++i) {
        report_progress(i << 20);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    end_progress();
    close(report_fd);
    report_fd = saved;
    return seconds * 1e9 / PROGRESS_CALLS;
}

}  // namespace

int main(int argc, char **argv) {
    const int outputs = argc > 1 ? std::atoi(argv[1]) : 16;
    if (outputs < 1 || outputs > MAX_OUTPUT_FILES) {
        std::fprintf(stderr, "outputs: 1 to %d\n", MAX_OUTPUT_FILES);
        return 1;
    }
    start_report(outputs, true);
    add_report_input("bench", 1 << 30);
    std::vector<record> records(RECORDS);
    for (record &r : records) {
        r.hash = next_random();
        r.caplen = static_cast<uint32_t>(60 + next_random() % 1400);
        r.output = static_cast<uint16_t>(next_random() % static_cast<uint64_t>(outputs));
    }
    for (int repeat = 0; repeat < 3; ++repeat) {
        const double alone = ns_per_record(timed::loop_alone, records);
        const double counts = ns_per_record(timed::counts, records);
        const double sketch = ns_per_record(timed::counts_and_sketch, records);
        std::printf(
            "%d outputs, ns per record: loop alone %.2f, counted %.2f, counted and sketched %.2f; "
            "ns per progress call %.2f\n",
            outputs, alone, counts, sketch, ns_per_progress_call());
    }
    return 0;
}
