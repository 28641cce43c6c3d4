// Puts the program-wide settings back to their start-of-run values, so unit
// tests can call the placement functions directly, classify's own included.
#pragma once

#include "classify/classify.h"
#include "classify/hashes.h"
#include "classify/pair_table.h"

#include <pcap/dlt.h>

// linktype is a libpcap DLT_ value.
inline void reset_settings(output_index outputs = 4, int linktype = 1) {
    setup_classification(pairing_settings{}, placement_settings{placement_mode::least_loaded, outputs}, linktype);
}
