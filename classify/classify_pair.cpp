// Where the mode decides how a pair is placed: by hash alone ("-d", "-D") or through the pair table.
#include "classify/hashes.h"
#include "classify/pair_table.h"

placement_settings placement;

namespace {

uint64_t last_balanced_hash = 0;  // of the pair finish_placement placed last under "-D"

}  // namespace

void setup_classification(const pairing_settings &pairing_asked, const placement_settings &placement_asked,
                          int datalink) {
    setup_dissection(pairing_asked, datalink);
    placement = placement_asked;
    seed_fingerprints();
    clear_pair_table();  // its entries were placed by the old multipliers
}

bool placement_uses_pair_table() {
    return placement.mode == placement_mode::least_loaded;
}

pending_placement begin_placement(const endpoint &source, const endpoint &destination) {
    pending_placement pair{source, destination, {}};
    if (placement.mode == placement_mode::least_loaded) {
        pair.fingerprint = fingerprint_pair(source, destination);
        prefetch_pair_bucket(pair.fingerprint);
    }
    return pair;
}

void prefetch_placement(const pending_placement &pair) {
    if (placement.mode == placement_mode::least_loaded) {
        prefetch_next_pair_bucket(pair.fingerprint);
    }
}

output_index finish_placement(const pending_placement &pair) {
    switch (placement.mode) {
    case placement_mode::byte_sum_hash:
        return byte_sum_output(byte_sum_hash(pair.source, pair.destination));
    case placement_mode::balanced_hash:
        last_balanced_hash = balanced_pair_hash(pair.source, pair.destination);
        return balanced_output(last_balanced_hash);
    case placement_mode::least_loaded:
    default: {
        // Counted here, before the next pair is given an output, so that the
        // least-loaded choice sees every placed packet.
        const output_index output = pair_table_find_or_add(pair.fingerprint);
        if (output != NO_MEMORY_FOR_PAIR) [[likely]] {
            count_placed_packet(output);
        }
        return output;
    }
    }
}

uint64_t pair_count_hash(const pending_placement &pair) {
    return placement.mode == placement_mode::balanced_hash ? last_balanced_hash
                                                           : balanced_pair_hash(pair.source, pair.destination);
}

output_index classify_pair(const endpoint &source, const endpoint &destination) {
    return finish_placement(begin_placement(source, destination));
}
