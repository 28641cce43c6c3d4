// Classification: from a pair key to an output index.
#pragma once

#include "dissect/dissect.h"

#include <array>
#include <cstddef>
#include <cstdint>

constexpr uint32_t PAIR_TABLE_SIZE = 48611;
constexpr int MAX_OUTPUT_FILES = 256;

// An output's number: 0 .. num_files - 1 for the numbered outputs, num_files
// for the unplaced one.
using output_index = uint16_t;

// How a pair is given its output.
enum class placement_mode : uint8_t {
    least_loaded,   // the default: the output with the fewest packets, kept in the pair table
    byte_sum_hash,  // "-d": the byte-sum hash modulo the number of outputs
    balanced_hash,  // "-D": a well-mixed hash of the same key
};

// The run's placement, written only by setup_classification; unit tests may set it directly.
struct placement_settings {
    placement_mode mode = placement_mode::least_loaded;
    output_index num_files = 0;
};
extern placement_settings placement;

// The one setup of a run before its first packet, dissection's included:
// the settings, the link layout from the capture's link type (a libpcap DLT_
// value), fresh keyed-hash multipliers, and every table placed by them empty.
void setup_classification(const pairing_settings &pairing_asked, const placement_settings &placement_asked,
                          int datalink);

// The symmetric hash of both modes, and "-d"'s output from it.
uint32_t endpoint_weight(const endpoint &e);
uint32_t pair_hash(const endpoint &a, const endpoint &b);
uint16_t deterministic_file(uint32_t hash);

// "-D": a well-mixed symmetric hash of the same key, fixed for good, and its output.
uint64_t balanced_pair_hash(const endpoint &a, const endpoint &b);
uint16_t balanced_file(uint64_t hash);

// A pair as the table stores it: the two endpoints in a fixed order, so that
// both directions are one key, and the key's hash. The hash is keyed afresh
// every run; it decides only where a pair is stored, never which output it gets.
struct table_key {
    std::array<uint64_t, 4> address;  // the lower endpoint's address words, then the higher one's
    std::array<uint16_t, 2> port;     // their ports, in the same order
    uint32_t hash;
};

// A pair on its way to an output: its placement begins when its packet is
// read, so that in the default mode the table's memory reads can start, and
// finishes when the packet is written. In "-d" and "-D" only the endpoints count.
struct pending_placement {
    endpoint source;
    endpoint destination;
    table_key key;  // default mode only
};

// The mode is decided in these, and nowhere else.
bool placement_uses_pair_table();  // the default mode: worth holding packets for
pending_placement begin_placement(const endpoint &source, const endpoint &destination);
void prefetch_placement(const pending_placement &pair);
// The pair's output; NO_MEMORY_FOR_PAIR when it is new and the table cannot
// grow. Call it once for each placed packet, in packet order: in the default
// mode it counts the packet too.
output_index finish_placement(const pending_placement &pair);
constexpr output_index NO_MEMORY_FOR_PAIR = UINT16_MAX;
// Both steps at once.
uint16_t classify_pair(const endpoint &source, const endpoint &destination);

// Default mode: every pair, in either direction, keeps the output it was
// given at its first packet. Emptying the table zeroes the counts too.
void clear_pair_table();
table_key make_table_key(const endpoint &source, const endpoint &destination);
void prefetch_pair_slot(const table_key &key);
void prefetch_pair_entry(const table_key &key);
uint16_t pair_table_lookup(const table_key &key);  // or NO_MEMORY_FOR_PAIR
uint64_t pair_table_pairs();

// Packets placed in each output so far by the default mode, which the
// least-loaded choice balances on.
extern std::array<uint64_t, MAX_OUTPUT_FILES> output_packets;
inline void count_placed_packet(uint16_t file) {
    ++output_packets[file];
}
uint16_t least_loaded_file();
// The counts were set anew: the next choice looks at all of them.
void forget_loads();

// Memory for the table's big arrays: zeroed, aligned for huge pages where they help, or null.
struct table_memory {
    void *base;
    size_t length;
};
void *allocate_table_memory(size_t bytes, table_memory &memory);
void free_table_memory(table_memory &memory);
