// The walk's state for one run, set before its first packet.
#include "dissect/setup.h"
#include "dissect/fragments.h"

pairing_settings pairing;

void setup_dissection(const pairing_settings &settings, int datalink) {
    pairing = settings;
    choose_link_layout(datalink);
    seed_keyed_hash();
    clear_fragment_memory();  // its slots were placed by the old multipliers
}
