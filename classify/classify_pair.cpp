// Where the mode decides how a pair is placed: by hash alone ("-d", "-D") or through the pair table.
#include "classify/classify.h"

bool placement_waits_on_memory() {
    return deterministic == NOT_DETERMINISTIC;
}

keyed_pair key_pair(const endpoint &source, const endpoint &destination) {
    keyed_pair pair{source, destination, {}};
    if (deterministic == NOT_DETERMINISTIC) {
        pair.key = make_table_key(source, destination);
        prefetch_pair_slot(pair.key);
    }
    return pair;
}

void prefetch_pair(const keyed_pair &pair) {
    if (deterministic == NOT_DETERMINISTIC) {
        prefetch_pair_entry(pair.key);
    }
}

uint16_t output_for_pair(const keyed_pair &pair) {
    switch (deterministic) {
    case DETERMINISTIC_BY_WEIGHT:
        return deterministic_file(pair_hash(pair.source, pair.destination));
    case DETERMINISTIC_BALANCED:
        return balanced_file(balanced_pair_hash(pair.source, pair.destination));
    default: {
        // Counted here, before the next pair is given an output, so that the
        // least-loaded choice sees every placed packet.
        const uint16_t file = pair_table_lookup(pair.key);
        if (file != NO_MEMORY_FOR_PAIR) [[likely]] {
            count_placed_packet(file);
        }
        return file;
    }
    }
}

uint16_t classify_pair(const endpoint &source, const endpoint &destination) {
    return output_for_pair(key_pair(source, destination));
}
