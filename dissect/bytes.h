// Integers at any alignment, in a named byte order: the one set of loads and
// stores for the project, packet fields and savefile headers alike (control/
// includes it too). The caller has checked that the bytes are there.
#pragma once

#include <cstdint>
#include <cstring>

// Network order, as protocol headers hold their fields.
inline uint16_t load_be16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

inline uint32_t load_be32(const uint8_t *bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// Network order, as the traces made for benchmarks write their headers: the
// low 16 bits of a value that fields of any width are computed in.
inline void store_be16(uint8_t *bytes, uint32_t value) {
    bytes[0] = static_cast<uint8_t>(value >> 8);
    bytes[1] = static_cast<uint8_t>(value);
}

inline void store_be32(uint8_t *bytes, uint32_t value) {
    store_be16(bytes, value >> 16);
    store_be16(bytes + 2, value);
}

// Little-endian, as radiotap and PKTAP headers hold theirs.
inline uint16_t load_le16(const uint8_t *bytes) {
    return static_cast<uint16_t>(bytes[0] | bytes[1] << 8);
}

inline uint32_t load_le32(const uint8_t *bytes) {
    return bytes[0] | uint32_t{bytes[1]} << 8 | uint32_t{bytes[2]} << 16 | uint32_t{bytes[3]} << 24;
}

// This machine's order, as libpcap hands over its own headers and as a
// savefile written here holds them.
inline uint16_t load_host16(const uint8_t *bytes) {
    uint16_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

inline uint32_t load_host32(const uint8_t *bytes) {
    uint32_t value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
}

inline void store_host32(uint8_t *bytes, uint32_t value) {
    std::memcpy(bytes, &value, sizeof value);
}
