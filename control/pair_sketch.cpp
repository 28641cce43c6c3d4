// The pairs of an output in "-d" and "-D", where no table remembers them:
// a HyperLogLog sketch, read with Ertl's improved raw estimator ("New
// cardinality estimation algorithms for HyperLogLog sketches", 2017). It
// works from the registers' histogram, needs no table of bias corrections
// and no switch to linear counting, and keeps the standard error of
// 1.04 / sqrt(registers) from a handful of pairs to billions of them.
#include "control/run_report.h"

#include <algorithm>
#include <cmath>
#include <limits>

std::array<pair_sketch, MAX_OUTPUT_FILES> pair_sketches;

namespace {

constexpr int RANK_BITS = 64 - PAIR_SKETCH_INDEX_BITS;  // a register holds 0 .. RANK_BITS + 1

// x + sum over k >= 1 of x^(2^k) 2^(k-1): the part of the estimate's
// denominator from the empty registers.
double sigma(double x) {
    if (x == 1.0) {
        return std::numeric_limits<double>::infinity();
    }
    double y = 1.0;
    double z = x;
    double before;
    do {
        x *= x;
        before = z;
        z += x * y;
        y += y;
    } while (z != before);
    return z;
}

// (1 - x - sum over k >= 1 of (1 - x^(2^-k))^2 2^-k) / 3: the part from the
// registers at the largest rank.
double tau(double x) {
    if (x == 0.0 || x == 1.0) {
        return 0.0;
    }
    double y = 1.0;
    double z = 1.0 - x;
    double before;
    do {
        x = std::sqrt(x);
        before = z;
        y *= 0.5;
        z -= (1.0 - x) * (1.0 - x) * y;
    } while (z != before);
    return z / 3.0;
}

}  // namespace

void clear_pair_sketch(pair_sketch &sketch) {
    sketch = pair_sketch{};
    sketch.ceiling = UINT8_MAX;
}

// Rare: a register rises a few times in a whole run. When the last register
// at the floor rises, the floor rises to the least register.
void raise_sketch_register(pair_sketch &sketch, size_t index, uint8_t rank) {
    if (rank <= sketch.registers[index]) {  // a sketch not cleared: its ceiling is 0
        return;
    }
    const bool was_at_floor = sketch.registers[index] == sketch.floor;
    sketch.registers[index] = rank;
    if (was_at_floor && ++sketch.above_floor == PAIR_SKETCH_REGISTERS) {
        sketch.floor = *std::min_element(sketch.registers.begin(), sketch.registers.end());
        sketch.above_floor = static_cast<uint32_t>(std::count_if(sketch.registers.begin(), sketch.registers.end(),
                                                                 [&](uint8_t held) { return held > sketch.floor; }));
    }
}

double pair_sketch_estimate(const pair_sketch &sketch) {
    std::array<uint32_t, RANK_BITS + 2> histogram{};
    for (const uint8_t rank : sketch.registers) {
        ++histogram[rank];
    }
    constexpr auto m = static_cast<double>(PAIR_SKETCH_REGISTERS);
    if (histogram[0] == PAIR_SKETCH_REGISTERS) {
        return 0.0;
    }
    double z = m * tau(1.0 - histogram[RANK_BITS + 1] / m);
    for (int k = RANK_BITS; k >= 1; --k) {
        z = 0.5 * (z + histogram[k]);
    }
    z += m * sigma(histogram[0] / m);
    return m * m / (2.0 * std::log(2.0)) / z;
}
