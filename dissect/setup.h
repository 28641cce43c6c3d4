// The parts of a run's state that setup_dissection sets, each kept by the file
// that uses it. Internal to dissect/; called by setup_dissection alone.
#pragma once

// Sets link_layout from the capture's link type, a libpcap DLT_ value (link_layout.cpp).
void choose_link_layout(int datalink);

// Draws the keyed hash's multipliers afresh (keyed_hash.cpp).
void seed_keyed_hash();
