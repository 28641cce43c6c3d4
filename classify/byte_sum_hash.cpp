// "-d": the symmetric byte-sum hash, and the output it gives.
#include "classify/hashes.h"

uint32_t endpoint_weight(const endpoint &e) {
    uint32_t sum = 0;
    for (const uint8_t byte : e.address) {
        sum += byte;
    }
    return sum * (e.port == 0 ? 1u : e.port);
}

// At most 2 * 16 * 255 * 65535, below 2^31: the sum cannot overflow.
uint32_t byte_sum_hash(const endpoint &a, const endpoint &b) {
    return (endpoint_weight(a) + endpoint_weight(b)) % BYTE_SUM_MODULUS;
}

output_index byte_sum_output(uint32_t hash) {
    return static_cast<output_index>(hash % placement.num_outputs);
}
