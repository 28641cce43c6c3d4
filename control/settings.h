// The run's settings: what the command line asked for. Set once at start-up
// and read by every subsystem, so this header includes nothing of theirs.
#pragma once

#include <cstdint>

constexpr int MAX_OUTPUT_FILES = 256;

// Written only by parse_command_line.
extern const char *readfile;
extern char *writespec;
extern uint16_t num_files;
extern uint16_t use_ports;
extern uint16_t v4_prefix_bytes;
extern uint16_t v6_prefix_bytes;
extern uint16_t deterministic;
