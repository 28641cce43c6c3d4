// Why a packet is not placed, as the tests name and print it.
#pragma once

#include "dissect/dissect.h"

#include <ostream>

// Short names for each unplaced_cause value, so expectations read as EXPECT_EQ(cause, LINK_CUT);
// PLACED is the none value.
constexpr unplaced_cause PLACED = unplaced_cause::none;
constexpr unplaced_cause NOT_IP = unplaced_cause::not_ip;
constexpr unplaced_cause LINK_CUT = unplaced_cause::link_header_cut;
constexpr unplaced_cause LINK_BAD = unplaced_cause::link_header_bad;
constexpr unplaced_cause IP_CUT = unplaced_cause::ip_header_cut;
constexpr unplaced_cause OFFSET_LIMIT = unplaced_cause::offset_limit;
constexpr unplaced_cause ENCRYPTED = unplaced_cause::encrypted;
constexpr unplaced_cause AGGREGATED = unplaced_cause::aggregated;

// gtest's printer uses PrintTo for this type, so a failed expectation shows the cause's name
// rather than its number.
inline void PrintTo(unplaced_cause cause, std::ostream *os) {
    *os << unplaced_cause_name(cause);
}
