// A table of packets and where the walk to their network header ends, shared
// by the walk tests of every link layout and encapsulation. The test itself is
// in dissect_test.cpp; each file instantiates its own tables of cases.
#pragma once

#include "dissect/walk.h"
#include "support/pair_key.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <vector>

struct walk_case {
    const char *name;
    int linktype;  // a libpcap DLT_ value
    std::vector<uint8_t> bytes;
    unplaced_cause cause;  // PLACED when the walk finds an IP header
    uint16_t protocol;
    uint16_t offset;
};

inline void PrintTo(const walk_case &c, std::ostream *os) {
    *os << c.name;
}

class header_walk : public testing::TestWithParam<walk_case> {};
