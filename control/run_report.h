// What a run tells about itself when asked: a progress line while it reads,
// and at its end a table of the outputs on standard error and the same
// figures as JSON in a file.
//
// The run fills the counts as it goes; nothing here reads a packet. The
// progress call reads the clock once per input block, not per record.
#pragma once

#include "control/settings.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Where progress lines and the summary go: standard error.
extern int report_fd;
void write_report(const std::string &text);  // all of it, or as much as report_fd takes

// One input: the records read from it and their captured bytes (the sum of
// the records' captured lengths). size is the file's size in bytes where it
// is a regular file (compressed or not), else -1.
struct input_tally {
    std::string name;
    int64_t size;
    uint64_t packets;
    uint64_t bytes;
    uint64_t unfolded;  // records counted since the last fold, packed by count_input_record
};

// One output: what its file holds.
struct output_tally {
    std::string name;
    uint64_t packets;
    uint64_t bytes;  // captured bytes
    uint64_t pairs;  // numbered outputs only: set at the end, exact or estimated
};

// Why some records were not placed: the walk's word for it, and how many.
// The name must live as long as the run (the walk's fixed words do).
struct cause_count {
    const char *name;
    uint64_t packets;
};

extern std::vector<input_tally> input_tallies;
// Indexed as the run's outputs are: tallied_outputs numbered ones, then the
// unplaced one at index tallied_outputs.
extern std::array<output_tally, MAX_OUTPUT_FILES + 1> output_tallies;
extern int tallied_outputs;
extern std::vector<cause_count> unplaced_causes;  // in the walk's order; they add up to its packets
extern bool pairs_estimated;                      // "-d" and "-D": from the sketches; else set by the run
extern bool run_complete;                         // the inputs were read to their end and every record written
extern double run_seconds;                        // the time taken, set by finish_report

// Once the command line is read: every count zero, the clock started. The
// outputs are named before any exists, so that a run stopped early still
// reports each of them.
void start_report(int numbered_outputs, bool estimate_pairs);
void name_report_output(int output, const char *name);
// The input's index for count_input_record; size in bytes where it is a
// regular file, else -1.
size_t add_report_input(const char *name, int64_t size);

// An input's records are counted in one word, so that counting one is a
// single addition: their number above bit 32, their captured bytes below.
constexpr int UNFOLDED_COUNT_SHIFT = 32;
constexpr uint64_t unfolded_record(uint32_t caplen) {
    return uint64_t{1} << UNFOLDED_COUNT_SHIFT | caplen;
}
// They are folded into its packets and bytes once per block read (far less
// than 4 GiB), and at the end.
inline void count_input_record(size_t input, uint32_t caplen) {
    input_tallies[input].unfolded += unfolded_record(caplen);
}
void fold_input_counts(size_t input);

// A distinct-count sketch of each numbered output's pairs (HyperLogLog,
// 2^10 one-byte registers: 1 KiB an output, so that 16 outputs' stay in the
// first-level cache, for a standard error of 1.04 / 32 = 3.25%), fed one
// well-mixed 64-bit hash of the pair per placed record. The register comes
// from the hash's low 10 bits and the rank from the trailing zeros of the
// bits above, so the high bits may be the ones that chose the output (as
// "-D"'s do): the lowest 42 bits must be well mixed.
//
// Every register holds at least the floor, so a rank at or below it changes
// nothing: such a hash reads the ceiling beside the floor, which stays in
// the cache, instead of a random register. Once a few pairs a register are
// in, that is most hashes.
constexpr int PAIR_SKETCH_INDEX_BITS = 10;
constexpr size_t PAIR_SKETCH_REGISTERS = size_t{1} << PAIR_SKETCH_INDEX_BITS;
constexpr double PAIR_SKETCH_STANDARD_ERROR = 1.04 / 32;
struct pair_sketch {
    uint8_t ceiling;  // above every rank: compared with, never raised; first, at offset 0
    uint8_t floor;
    uint32_t above_floor;  // registers holding more than the floor
    // A line of its own for the header, so that the sketches' headers do not crowd one cache set.
    alignas(64) std::array<uint8_t, PAIR_SKETCH_REGISTERS> registers;
};
extern std::array<pair_sketch, MAX_OUTPUT_FILES> pair_sketches;

void raise_sketch_register(pair_sketch &sketch, size_t index, uint8_t rank);

inline void add_to_pair_sketch(pair_sketch &sketch, uint64_t hash) {
    constexpr int rank_bits = 64 - PAIR_SKETCH_INDEX_BITS;
    const auto rank =
        static_cast<uint8_t>(std::countr_zero(hash >> PAIR_SKETCH_INDEX_BITS | uint64_t{1} << rank_bits) + 1);
    const size_t index = hash & (PAIR_SKETCH_REGISTERS - 1);
    // The register's offset in the sketch, or 0 (the ceiling), chosen without
    // a branch: which one it is cannot be predicted.
    const size_t offset = (offsetof(pair_sketch, registers) + index) & -static_cast<size_t>(rank > sketch.floor);
    if (rank > reinterpret_cast<const uint8_t *>(&sketch)[offset]) [[unlikely]] {
        raise_sketch_register(sketch, index, rank);
    }
}

inline void count_pair_hash(int output, uint64_t hash) {
    add_to_pair_sketch(pair_sketches[output], hash);
}

void clear_pair_sketch(pair_sketch &sketch);
double pair_sketch_estimate(const pair_sketch &sketch);

// At the end, after the outputs are closed: the time taken, and with
// estimated pairs each numbered output's estimate (never above its packets).
void finish_report(bool complete);
void estimate_output_pairs();

// Text shared by the reports: 1234567 as "1,234,567"; seconds as h:mm:ss.
std::string grouped_digits(uint64_t value);
std::string clock_text(double seconds);

// The table and the JSON, from the counts alone.
std::string summary_text();
std::string stats_json();
void print_summary();  // summary_text on report_fd
// The JSON written to path: a regular file (or a new one) through a
// temporary file in its folder renamed into place, anything else (a pipe,
// a device, a symbolic link) written directly. False with a message when it
// cannot be written; a temporary file is then removed.
bool write_stats_file(const char *path, std::string &message);

// Progress: start_progress before the reading, report_progress once per
// input block read with the input bytes read so far in all inputs (for a
// compressed input, its compressed bytes), end_progress before any message
// at the end. On a terminal one line is rewritten in place at most four
// times a second, from the first second on, and cleared at the end;
// elsewhere a plain line every ten seconds.
void start_progress();
void report_progress(uint64_t bytes_read);
void end_progress();

// The parts of progress below the clock, for tests.
extern bool progress_on_terminal;
void start_progress_at(uint64_t now_ns, bool on_terminal);
bool progress_due(uint64_t now_ns);  // and when it is, the next one is set
void report_progress_at(uint64_t now_ns, uint64_t bytes_read);
// total_bytes -1: unknown.
std::string progress_line(uint64_t bytes_read, int64_t total_bytes, uint64_t packets, double seconds);
