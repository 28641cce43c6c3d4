// Where the mode decides how a pair is placed: by hash alone ("-d", "-D") or through the pair table.
#include "classify/classify.h"

bool placement_waits_on_memory() {
    return deterministic == NOT_DETERMINISTIC;
}

pair_placement prepare_pair(const endpoint &source, const endpoint &destination) {
    pair_placement pair{source, destination, {}};
    if (deterministic == NOT_DETERMINISTIC) {
        pair.key = make_table_key(source, destination);
        prefetch_pair_slot(pair.key);
    }
    return pair;
}

void prefetch_pair(const pair_placement &pair) {
    if (deterministic == NOT_DETERMINISTIC) {
        prefetch_pair_entry(pair.key);
    }
}

uint16_t place_pair(const pair_placement &pair) {
    switch (deterministic) {
    case DETERMINISTIC_BY_WEIGHT:
        return deterministic_file(pair_hash(pair.source, pair.destination));
    case DETERMINISTIC_BALANCED:
        return balanced_file(balanced_pair_hash(pair.source, pair.destination));
    default:
        return pair_table_lookup(pair.key);
    }
}

uint16_t classify_pair(const endpoint &source, const endpoint &destination) {
    return place_pair(prepare_pair(source, destination));
}
