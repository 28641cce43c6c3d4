// Control: the run sequence, the traces it reads and writes, the packet loop,
// and the one way every run ends.
#pragma once

#include "control/fatal.h"
#include "control/settings.h"
#include "control/stop.h"

#include <pcap/pcap.h>
#include <sys/types.h>

#include <array>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

constexpr const char *FLOWDEAL_VERSION = FLOWDEAL_VERSION_TEXT;  // the CMake project version

// How reading the command line ends: in a run, or in what it says instead.
enum class command_line_ending : uint8_t {
    run,
    usage,                   // "-h", or the positional arguments too few or too many: status 1
    version,                 // "--version": the version on standard output, status 0
    pattern_without_d,       // a write pattern without "%d"
    pattern_other_argument,  // its first "%" is not "%d"
    pattern_many_arguments,  // a "%" after the "%d"
    too_many_outputs,
    prefix_not_whole_bytes,  // "--p4"/"--p6" not in 8-bit increments
    prefix_too_long,         // not less than the full address length
};

// The address bytes "--p4 X" or "--p6 X" keep, X bits of full_bits; the
// ending is run unless X is refused.
struct prefix_reading {
    uint16_t bytes;
    command_line_ending ending;
};
prefix_reading parse_prefix(const char *text, int full_bits);

// Run sequence.
bool open_trace_files();  // false: the run ends here (refused, or stopped)
void process_packets();

// A savefile's file header, and a record's: 16 bytes in this machine's byte
// order (seconds, fraction, captured length, wire length), then the captured bytes.
constexpr size_t FILE_HEADER_LEN = 24;
constexpr size_t RECORD_HEADER_LEN = 16;
constexpr size_t CAPLEN_OFFSET = 8;

// A record's captured length; its header must lie in memory already.
inline uint32_t record_caplen(const uint8_t *record) {
    uint32_t caplen;
    std::memcpy(&caplen, record + CAPLEN_OFFSET, sizeof caplen);
    return caplen;
}

// The input. Its records are dealt from one block of memory, each whole and in
// the outputs' format: read there straight from the input when it is a savefile
// that needs no conversion, else taken one by one from libpcap.
void open_input();
extern int input_datalink;                                       // a libpcap DLT_ value
extern std::array<uint8_t, FILE_HEADER_LEN> output_file_header;  // as pcap_dump_open writes it for this input
const char *output_header_error();  // libpcap's reason when it cannot write this input's records; else ""
// The next whole record in the block, or null when the block holds no more.
const uint8_t *next_record();
// Reads on into the block; records handed out before are then gone. False at
// the end of the input, on a read error, or when the run is stopping.
bool refill_input();
void close_input();

// open(2) for a trace, which never waits inside the call: a FIFO opened for
// writing before its reader has come is tried again after a short wait. -1
// with errno EINTR when a stop signal came first. The descriptor blocks.
int open_trace(const char *name, int flags, mode_t mode);

// The road of one record: its pair key, its output, its write. In the default
// mode a few records are held so that their table reads overlap; they stay in
// the input block, which is not refilled before deal_held_records.
void deal_record(const uint8_t *record);
void deal_held_records();

// The run's end: every output's buffered records written, every output
// closed, every failure reported; then the process exits (or dies of the
// signal that stopped the run).
[[noreturn]] void finish_run();
