// Classify's own: the hashes of "-d" and "-D", and the outputs they give.
#pragma once

#include "classify/placement.h"

#include <cstdint>

// "-d": the byte-sum hash, below this prime, modulo the number of outputs.
constexpr uint32_t BYTE_SUM_MODULUS = 48611;
uint32_t endpoint_weight(const endpoint &e);
uint32_t byte_sum_hash(const endpoint &a, const endpoint &b);
output_index byte_sum_output(uint32_t hash);

// "-D": a well-mixed symmetric hash of the same key, fixed for good, and its output.
uint64_t balanced_pair_hash(const endpoint &a, const endpoint &b);
output_index balanced_output(uint64_t hash);
