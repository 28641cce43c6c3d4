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
extern uint16_t inner;                           // "--inner": pair by the innermost packet of any tunnels
extern uint16_t deterministic;                   // one of these; of "-d" and "-D", the last named wins
constexpr uint16_t NOT_DETERMINISTIC = 0;        // the default: least loaded, through the pair table
constexpr uint16_t DETERMINISTIC_BY_WEIGHT = 1;  // "-d": the byte-sum hash
constexpr uint16_t DETERMINISTIC_BALANCED = 2;   // "-D": the well-mixed hash
