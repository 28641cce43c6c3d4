// The keyed hash of the tables whose keys come from packet contents.
//
// Multilinear hashing: a constant plus each 32-bit word times its own random
// 64-bit multiplier, mod 2^64, of which the upper 32 bits are taken. That
// family is strongly universal: two different keys, chosen without knowing
// the multipliers, share a hash with probability 2^-32 and a table position
// with probability 1 / positions, so no trace can crowd one probe run or one
// chain; and it costs a multiply a word where a keyed pseudo-random function
// costs several rounds per word.
#include "dissect/dissect.h"
#include "dissect/setup.h"

#include <sys/random.h>
#include <unistd.h>

#include <ctime>

std::array<uint64_t, 2 * KEYED_HASH_WORDS + 1> keyed_hash_multipliers;

void seed_keyed_hash() {
    if (getrandom(keyed_hash_multipliers.data(), sizeof keyed_hash_multipliers, 0) !=
        static_cast<ssize_t>(sizeof keyed_hash_multipliers)) {
        // No kernel entropy: still vary the multipliers between runs.
        uint64_t x = static_cast<uint64_t>(std::time(nullptr)) ^ static_cast<uint64_t>(getpid()) << 32 ^
                     reinterpret_cast<uintptr_t>(&keyed_hash_multipliers);
        for (uint64_t &k : keyed_hash_multipliers) {
            x += 0x9E3779B97F4A7C15u;  // splitmix64
            uint64_t z = x;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
            k = z ^ (z >> 31);
        }
    }
}
