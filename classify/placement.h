// Classify's own: the run's placement settings, and a whole placement in one call.
#pragma once

#include "classify/classify.h"

// Written only by setup_classification; unit tests may set it directly.
extern placement_settings placement;

// For tests and benchmarks: both steps of a placement at once, as the packet
// loop takes them for one packet.
output_index classify_pair(const endpoint &source, const endpoint &destination);
