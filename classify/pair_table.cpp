// Default mode: each pair keeps the output it was given at its first packet.
//
// Which output a pair gets depends only on the order of first packets and the
// packet counts, never on where the pair is stored. So the table stores no
// pair, only its 80-bit keyed fingerprint (fingerprint.cpp): the 16 bits that
// choose its segment are told by where its entry lies, and the entry holds the
// other 64 and the output, 9 bytes. A bucket is 7 entries and its fill count,
// 64 bytes: one cache line, so a look-up costs one miss, started ahead by
// prefetch_pair_bucket.
//
// The table is 65,536 segments, each an array of buckets with linear probing
// inside it, the first bucket chosen by the stored bits. Every segment has the
// same number of buckets, which grows at fixed numbers of pairs, by steps of
// a half, then a quarter, then an eighth: so the table's memory depends only
// on how many pairs it holds. The segments lie in slices of 256, and the
// slices in chunks, each a mapping of at least 2 MiB (so backed by huge pages
// where the kernel allows: a look-up then seldom misses the TLB). A growth
// moves one chunk at a time into new mappings and frees each old chunk once
// its slices are moved, so it needs no more than the grown table and one old
// chunk.
//
// A segment takes pairs up to 31/32 of its slots (so a probe always ends at a
// bucket with room), and the growth points leave room for the mean plus three
// standard deviations of a segment's pairs, the hash being uniform. A pair
// whose segment is at that limit goes to the spill table, a small linear-
// probing table of 16-byte entries that hold the segment too; a growth moves
// spilled pairs back into their segments. A spill table half full grows the
// table early, which a uniform hash makes too rare to plan for.
#include "classify/pair_table.h"

#include <bit>
#include <cmath>

namespace {

constexpr uint32_t SEGMENT_BITS = 16;
constexpr uint32_t SEGMENTS = uint32_t{1} << SEGMENT_BITS;
constexpr uint32_t SEGMENTS_PER_SLICE = 256;
constexpr uint32_t SLICES = SEGMENTS / SEGMENTS_PER_SLICE;
constexpr size_t CHUNK_BYTES_MIN = size_t{2} << 20;
constexpr uint32_t BUCKET_SLOTS = 7;

static_assert(MAX_OUTPUT_FILES <= 256, "an entry keeps its output in a byte");

struct pair_bucket {
    std::array<uint64_t, BUCKET_SLOTS> stored;
    std::array<uint8_t, BUCKET_SLOTS> output;
    uint8_t used;  // slots 0 .. used - 1 hold entries
};

static_assert(sizeof(pair_bucket) == 64, "a bucket is one cache line");

struct spilled_pair {
    uint64_t stored;
    uint16_t segment;
    uint8_t output;
    uint8_t used;
    uint32_t unused;
};

static_assert(sizeof(spilled_pair) == 16);

// Buckets per segment at each level of growth, far past what a machine can map.
constexpr uint32_t LEVEL_BUCKETS_MAX = uint32_t{1} << 24;

constexpr uint32_t next_level_buckets(uint32_t buckets) {
    return buckets < 8    ? buckets * 2
           : buckets < 32 ? buckets + buckets / 2
           : buckets < 64 ? buckets + buckets / 4
                          : buckets + buckets / 8;
}

constexpr uint32_t count_levels() {
    uint32_t levels = 1;
    for (uint32_t b = 1; b < LEVEL_BUCKETS_MAX; b = next_level_buckets(b)) {
        ++levels;
    }
    return levels;
}

constexpr uint32_t LEVELS = count_levels();

constexpr std::array<uint32_t, LEVELS> make_levels() {
    std::array<uint32_t, LEVELS> buckets{};
    buckets[0] = 1;
    for (uint32_t i = 1; i < LEVELS; ++i) {
        buckets[i] = next_level_buckets(buckets[i - 1]);
    }
    return buckets;
}

constexpr std::array<uint32_t, LEVELS> LEVEL_BUCKETS = make_levels();

// Where 256 segments lie, and how many buckets each has.
struct slice {
    pair_bucket *buckets;
    uint32_t segment_buckets;
    uint32_t level;
};

// A mapping that holds the buckets of the slices first .. end - 1 at a level.
struct chunk {
    table_memory memory;
    uint32_t first;
    uint32_t end;
    uint32_t level;
};

std::array<slice, SLICES> slices{};
std::array<chunk, 2 * SLICES> chunks{};  // the old chunks and the new ones, during a growth
uint32_t chunk_count = 0;
bool table_made = false;
uint32_t table_level = 0;  // of every slice, but after a growth that found no memory
uint64_t pair_count = 0;
uint64_t grow_at = 0;                                    // the pairs the table holds at its level
std::array<uint32_t, SEGMENTS> segment_pairs{};          // in the segment's own buckets
std::array<uint64_t, SEGMENTS / 64> spilled_segments{};  // a bit for each segment with pairs in the spill table
spilled_pair *spill = nullptr;
uint64_t spill_mask = 0;
uint64_t spill_count = 0;
table_memory spill_memory{nullptr, 0};
std::array<uint64_t, MAX_OUTPUT_FILES> pairs_given{};

uint32_t segment_limit(uint32_t buckets) {
    const uint32_t slots = buckets * BUCKET_SLOTS;
    return slots - (slots + 31) / 32;
}

// The mean pairs a segment may have at a level: the mean plus three standard
// deviations plus one within the limit (a segment's pairs are near Poisson).
double level_mean(uint32_t level) {
    const double root = (-3.0 + std::sqrt(9.0 + 4.0 * (segment_limit(LEVEL_BUCKETS[level]) - 1.0))) / 2.0;
    return root * root;
}

uint64_t growth_point(uint32_t level) {
    return static_cast<uint64_t>(level_mean(level) * SEGMENTS);
}

// Entries for the spill table at a level. Half of them, the most it is let
// hold, are some fifteen times what the segments above their limit hold on
// average when the level is full.
uint64_t spill_capacity(uint32_t level) {
    return std::bit_ceil(static_cast<uint64_t>(1024.0 + 512.0 * std::sqrt(level_mean(level))));
}

uint32_t first_bucket(uint64_t stored, uint32_t buckets) {
    return static_cast<uint32_t>((stored >> 32) * buckets >> 32);
}

const slice &slice_of(uint16_t segment) {
    return slices[segment / SEGMENTS_PER_SLICE];
}

pair_bucket *segment_start(const slice &s, uint16_t segment) {
    return s.buckets + size_t{segment % SEGMENTS_PER_SLICE} * s.segment_buckets;
}

uint64_t slice_bytes(uint32_t level) {
    return uint64_t{SEGMENTS_PER_SLICE} * LEVEL_BUCKETS[level] * sizeof(pair_bucket);
}

// Slices to a chunk at a level: enough for CHUNK_BYTES_MIN.
uint32_t chunk_slices(uint32_t level) {
    return static_cast<uint32_t>(
        std::min<uint64_t>(SLICES, (CHUNK_BYTES_MIN + slice_bytes(level) - 1) / slice_bytes(level)));
}

bool has_spilled(uint16_t segment) {
    return (spilled_segments[segment / 64] >> (segment % 64) & 1) != 0;
}

void put_in_bucket(pair_bucket &bucket, uint64_t stored, uint8_t output) {
    bucket.stored[bucket.used] = stored;
    bucket.output[bucket.used] = output;
    ++bucket.used;
}

// Into the first bucket with room from the pair's first one; there is one,
// since a segment stays below its slots.
void put_in_segment(pair_bucket *segment, uint32_t buckets, uint64_t stored, uint8_t output) {
    uint32_t b = first_bucket(stored, buckets);
    while (segment[b].used == BUCKET_SLOTS) {
        b = b + 1 == buckets ? 0 : b + 1;
    }
    put_in_bucket(segment[b], stored, output);
}

void put_in_spill(uint64_t stored, uint16_t segment, uint8_t output) {
    uint64_t i = stored & spill_mask;
    while (spill[i].used != 0) {
        i = (i + 1) & spill_mask;
    }
    spill[i] = {stored, segment, output, 1, 0};
    ++spill_count;
    spilled_segments[segment / 64] |= uint64_t{1} << (segment % 64);
}

// A pair's entry, in its segment while the segment is below its limit.
void store_pair(uint64_t stored, uint16_t segment, uint8_t output) {
    const slice &s = slice_of(segment);
    if (segment_pairs[segment] < segment_limit(s.segment_buckets)) {
        put_in_segment(segment_start(s, segment), s.segment_buckets, stored, output);
        ++segment_pairs[segment];
    } else {
        put_in_spill(stored, segment, output);
    }
}

const spilled_pair *find_in_spill(const pair_fingerprint &pair) {
    for (uint64_t i = pair.stored & spill_mask; spill[i].used != 0; i = (i + 1) & spill_mask) {
        if (spill[i].stored == pair.stored && spill[i].segment == pair.segment) {
            return &spill[i];
        }
    }
    return nullptr;
}

// A new spill table for a level; the old one, if any, stays until its pairs are moved.
bool make_spill(uint32_t level, spilled_pair *&table, uint64_t &mask, table_memory &memory) {
    const uint64_t capacity = spill_capacity(level);
    table = static_cast<spilled_pair *>(allocate_table_memory(capacity * sizeof(spilled_pair), memory));
    mask = capacity - 1;
    return table != nullptr;
}

void free_table() {
    for (uint32_t i = 0; i < chunk_count; ++i) {
        free_table_memory(chunks[i].memory);
    }
    chunk_count = 0;
    slices = {};
    free_table_memory(spill_memory);
    spill = nullptr;
    spill_mask = 0;
}

// A chunk for the slices first .. end - 1 at a level, each slice's entries
// moved into it (none when the table is new); false when it cannot be mapped.
bool move_slices(uint32_t first, uint32_t end, uint32_t level) {
    table_memory memory;
    const uint64_t bytes = (end - first) * slice_bytes(level);
    if (static_cast<size_t>(bytes) != bytes) {
        return false;  // more than a 32-bit process can map
    }
    auto *buckets = static_cast<pair_bucket *>(allocate_table_memory(static_cast<size_t>(bytes), memory));
    if (buckets == nullptr) {
        return false;
    }
    const uint32_t new_buckets = LEVEL_BUCKETS[level];
    for (uint32_t i = first; i < end; ++i) {
        slice &from = slices[i];
        pair_bucket *to = buckets + size_t{i - first} * SEGMENTS_PER_SLICE * new_buckets;
        for (size_t segment = 0; from.buckets != nullptr && segment < SEGMENTS_PER_SLICE; ++segment) {
            const pair_bucket *old = from.buckets + segment * from.segment_buckets;
            for (uint32_t b = 0; b < from.segment_buckets; ++b) {
                for (uint32_t k = 0; k < old[b].used; ++k) {
                    put_in_segment(to + segment * new_buckets, new_buckets, old[b].stored[k], old[b].output[k]);
                }
            }
        }
        from = {to, new_buckets, level};
    }
    chunks[chunk_count++] = {memory, first, end, level};
    return true;
}

// Frees the chunks of an earlier level whose slices have all moved on to this one.
void free_moved_chunks(uint32_t level) {
    uint32_t kept = 0;
    for (uint32_t i = 0; i < chunk_count; ++i) {
        bool moved = chunks[i].level != level;
        for (uint32_t s = chunks[i].first; s < chunks[i].end && moved; ++s) {
            moved = slices[s].level == level;
        }
        if (moved) {
            free_table_memory(chunks[i].memory);
        } else {
            chunks[kept++] = chunks[i];
        }
    }
    chunk_count = kept;
}

// The slices not yet at a level, a chunk at a time in slice order, each old
// chunk freed once its slices are moved. False when a mapping cannot be had:
// the slices moved so far stay moved and the rest as they were.
bool move_to_level(uint32_t level) {
    const uint32_t span = chunk_slices(level);
    for (uint32_t first = 0; first < SLICES;) {
        if (slices[first].level == level && slices[first].buckets != nullptr) {
            ++first;
            continue;
        }
        uint32_t end = first + 1;
        while (end < SLICES && end - first < span && !(slices[end].level == level && slices[end].buckets != nullptr)) {
            ++end;
        }
        if (!move_slices(first, end, level)) {
            return false;
        }
        free_moved_chunks(level);
        first = end;
    }
    return true;
}

// The first pair's: the spill table, then every slice at the first level.
bool make_table() {
    if (!make_spill(0, spill, spill_mask, spill_memory)) {
        return false;
    }
    if (!move_to_level(0)) {
        free_table();
        return false;
    }
    table_made = true;
    table_level = 0;
    grow_at = growth_point(0);
    return true;
}

// The next level. False when a mapping cannot be had: the slices moved so
// far stay moved, the rest and the spill table as they were, and the next
// call goes on from there.
[[gnu::cold]] bool grow_table() {
    const uint32_t level = table_level + 1;
    if (level == LEVELS) {
        return false;
    }
    spilled_pair *new_spill;
    uint64_t new_mask;
    table_memory new_spill_memory;
    if (!make_spill(level, new_spill, new_mask, new_spill_memory)) {
        return false;
    }
    if (!move_to_level(level)) {
        free_table_memory(new_spill_memory);
        return false;
    }
    // The spilled pairs, back into their segments where the limit now lets them.
    const spilled_pair *old_spill = spill;
    const uint64_t old_entries = spill_mask + 1;
    table_memory old_spill_memory = spill_memory;
    spill = new_spill;
    spill_mask = new_mask;
    spill_memory = new_spill_memory;
    spill_count = 0;
    spilled_segments = {};
    for (uint64_t i = 0; i < old_entries; ++i) {
        if (old_spill[i].used != 0) {
            store_pair(old_spill[i].stored, old_spill[i].segment, old_spill[i].output);
        }
    }
    free_table_memory(old_spill_memory);
    table_level = level;
    grow_at = growth_point(level);
    return true;
}

bool needs_growth(uint16_t segment) {
    if (!table_made) {
        return true;
    }
    const bool to_spill = segment_pairs[segment] >= segment_limit(slice_of(segment).segment_buckets);
    return pair_count >= grow_at || (to_spill && spill_count + 1 > (spill_mask + 1) / 2);
}

void count_new_pair(output_index output) {
    ++pair_count;
    ++pairs_given[output];
}

// A pair the table does not hold: the table made or grown if it must be,
// then the pair given the least-loaded output and stored.
[[gnu::noinline]] output_index add_pair(const pair_fingerprint &pair) {
    while (needs_growth(pair.segment)) {
        if (!(table_made ? grow_table() : make_table())) {
            return NO_MEMORY_FOR_PAIR;
        }
    }
    const output_index output = least_loaded_output();
    store_pair(pair.stored, pair.segment, static_cast<uint8_t>(output));
    count_new_pair(output);
    return output;
}

// The common case of a new pair, in the bucket with room that the look-up
// ended at: the table needs no growth and the segment is below its limit.
output_index add_pair_at(const pair_fingerprint &pair, pair_bucket &bucket, uint32_t segment_buckets) {
    uint32_t &in_segment = segment_pairs[pair.segment];
    if (pair_count >= grow_at || in_segment >= segment_limit(segment_buckets)) [[unlikely]] {
        return add_pair(pair);
    }
    const output_index output = least_loaded_output();
    put_in_bucket(bucket, pair.stored, static_cast<uint8_t>(output));
    ++in_segment;
    count_new_pair(output);
    return output;
}

}  // namespace

void clear_pair_table() {
    if (table_made) {
        free_table();
        segment_pairs = {};
        spilled_segments = {};
    }
    spill_count = 0;
    table_made = false;
    table_level = 0;
    pair_count = 0;
    grow_at = 0;
    output_packets = {};  // the counts of placements that are forgotten with them
    pairs_given = {};
    forget_loads();
}

void prefetch_pair_bucket(const pair_fingerprint &pair) {
    const slice &s = slice_of(pair.segment);
    if (s.buckets != nullptr) {
        __builtin_prefetch(segment_start(s, pair.segment) + first_bucket(pair.stored, s.segment_buckets));
        __builtin_prefetch(&segment_pairs[pair.segment]);  // a new pair's limit
    }
}

output_index pair_table_find_or_add(const pair_fingerprint &pair) {
    const slice &s = slice_of(pair.segment);
    if (s.buckets == nullptr) [[unlikely]] {
        return add_pair(pair);
    }
    pair_bucket *segment = segment_start(s, pair.segment);
    uint32_t b = first_bucket(pair.stored, s.segment_buckets);
    for (;;) {
        const pair_bucket &bucket = segment[b];
        for (uint32_t i = 0; i < bucket.used; ++i) {
            if (bucket.stored[i] == pair.stored) {
                return bucket.output[i];
            }
        }
        if (bucket.used < BUCKET_SLOTS) {
            break;
        }
        b = b + 1 == s.segment_buckets ? 0 : b + 1;
    }
    if (has_spilled(pair.segment)) [[unlikely]] {
        if (const spilled_pair *spilled = find_in_spill(pair)) {
            return spilled->output;
        }
        return add_pair(pair);
    }
    return add_pair_at(pair, segment[b], s.segment_buckets);
}

uint64_t output_pairs(output_index output) {
    return pairs_given[output];
}

uint64_t pair_table_pairs() {
    return pair_count;
}

uint64_t pair_table_bytes() {
    uint64_t bytes = spill_memory.length;
    for (uint32_t i = 0; i < chunk_count; ++i) {
        bytes += chunks[i].memory.length;
    }
    return bytes;
}

uint64_t spilled_pairs_for_test() {
    return spill_count;
}
