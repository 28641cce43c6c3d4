// Classify's own: the default mode's pair table, the least-loaded choice, and their memory.
#pragma once

#include "classify/placement.h"

#include <array>
#include <cstddef>
#include <cstdint>

// Every pair, in either direction, keeps the output it was given at its first
// packet. Emptying the table zeroes the counts too.
void clear_pair_table();
table_key make_table_key(const endpoint &source, const endpoint &destination);
void prefetch_pair_slot(const table_key &key);
void prefetch_pair_entry(const table_key &key);
// The pair's output, given now if the pair is new; NO_MEMORY_FOR_PAIR when
// it is new and the table cannot grow.
output_index pair_table_find_or_add(const table_key &key);
uint64_t pair_table_pairs();

// Packets placed in each output so far by the default mode, which the
// least-loaded choice balances on.
extern std::array<uint64_t, MAX_OUTPUT_FILES> output_packets;
inline void count_placed_packet(output_index output) {
    ++output_packets[output];
}
output_index least_loaded_output();
// The counts were set anew: the next choice looks at all of them.
void forget_loads();

// Memory for the table's big arrays: zeroed, aligned for huge pages where they help, or null.
struct table_memory {
    void *base;
    size_t length;
};
void *allocate_table_memory(size_t bytes, table_memory &memory);
void free_table_memory(table_memory &memory);
