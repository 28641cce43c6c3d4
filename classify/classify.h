// Classification: from a pair key to an output index. What other folders use:
// the placement settings and the run's setup, the calls the packet loop makes
// for every placed packet, and the counts others read.
#pragma once

#include "dissect/dissect.h"

#include <array>
#include <cstdint>

constexpr int MAX_OUTPUT_FILES = 256;

// An output's number: 0 .. num_outputs - 1 for the numbered outputs,
// num_outputs for the unplaced one.
using output_index = uint16_t;

// How a pair is given its output.
enum class placement_mode : uint8_t {
    least_loaded,   // the default: the output with the fewest packets, kept in the pair table
    byte_sum_hash,  // "-d": the byte-sum hash modulo the number of outputs
    balanced_hash,  // "-D": a well-mixed hash of the same key
};

struct placement_settings {
    placement_mode mode = placement_mode::least_loaded;
    output_index num_outputs = 0;
};

// The one setup of a run before its first packet, dissection's included:
// the settings, the link layout from the capture's link type (a libpcap DLT_
// value), fresh keyed-hash multipliers, and every table placed by them empty.
void setup_classification(const pairing_settings &pairing_asked, const placement_settings &placement_asked,
                          int datalink);

// What the default mode's table knows of a pair: a keyed fingerprint of the
// unordered pair (fingerprint.cpp). Only classify reads it; it is here so that
// a held packet can carry it.
struct pair_fingerprint {
    uint64_t stored;   // the bits its entry holds
    uint16_t segment;  // the bits that choose where the entry lies
};

// A pair on its way to an output in "-d" and "-D", where only the endpoints count.
struct pending_placement {
    endpoint source;
    endpoint destination;
};

// The mode is decided in these, and nowhere else.
bool placement_uses_pair_table();  // the default mode: worth holding packets for
// "-d" and "-D": the pair's output, from its endpoints alone.
output_index place_by_hash(const pending_placement &pair);

// The default mode's two steps, so that the table's memory reads can start
// when a packet is read and overlap the work on the packets before it: the
// pair's fingerprint, its table reads started; then, when its packet is
// written, its output. Call the second once for each placed packet, in
// packet order: it counts the packet too. NO_MEMORY_FOR_PAIR when the pair is
// new and the table cannot grow.
pair_fingerprint begin_table_placement(const endpoint &source, const endpoint &destination);
output_index finish_table_placement(const pair_fingerprint &pair);
constexpr output_index NO_MEMORY_FOR_PAIR = UINT16_MAX;

// A well-mixed 64-bit hash of the unordered pair, for counting distinct
// pairs where no table remembers them. Called after the pair's
// place_by_hash and before the next one's, so that "-D" reuses the hash it
// placed by.
uint64_t pair_count_hash(const pending_placement &pair);

// The pairs given to an output so far, exact, in the default mode; 0 in "-d"
// and "-D", which keep no pairs.
uint64_t output_pairs(output_index output);
