// Reading a packet's bytes, for every layer of the walk: one test before any
// read, and the reads it allows. Internal to dissect/.
#pragma once

#include "dissect/bytes.h"
#include "dissect/dissect.h"

#include <cstdint>

// Offsets into a packet are 16-bit: a header that would start past this is not taken.
constexpr uint32_t MAX_PACKET_OFFSET = 65535;

// A header of `length` bytes at `offset` that may be read: within the offset
// limit and captured whole. Every read of packet bytes is of a header that
// passed this test, here or in a caller that says so. The sum is formed in 64
// bits, so a length read from the packet cannot wrap it.
inline bool captured(packet_bytes packet, uint32_t offset, uint32_t length) {
    return offset <= MAX_PACKET_OFFSET && uint64_t{offset} + length <= packet.size();
}

// Fields of a header that captured() has passed.
inline uint16_t read_be16(packet_bytes packet, uint32_t offset) {
    return load_be16(packet.data() + offset);
}

inline uint32_t read_be32(packet_bytes packet, uint32_t offset) {
    return load_be32(packet.data() + offset);
}

inline uint16_t read_le16(packet_bytes packet, uint32_t offset) {
    return load_le16(packet.data() + offset);
}

inline uint32_t read_le32(packet_bytes packet, uint32_t offset) {
    return load_le32(packet.data() + offset);
}

inline uint16_t read_host16(packet_bytes packet, uint32_t offset) {
    return load_host16(packet.data() + offset);
}

constexpr uint16_t ETHERTYPE_IPV4 = 0x0800;
constexpr uint16_t ETHERTYPE_IPV6 = 0x86DD;
constexpr uint32_t IPV4_HEADER_MIN = 20;
constexpr uint32_t IPV6_HEADER_LEN = 40;

// IP protocol numbers read by more than one family of layers.
constexpr uint8_t IPPROTO_TCP_NUMBER = 6;
constexpr uint8_t IPPROTO_UDP_NUMBER = 17;
