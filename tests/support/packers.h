// Compressed streams packed by each format's own library, as the formats'
// tools write them, for the tests of compressed inputs.
#pragma once

#include "control/decompress.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

std::vector<uint8_t> gzip_pack(const std::vector<uint8_t> &in);
// With a checksum, as the zstd tool writes by default.
std::vector<uint8_t> zstd_pack(const std::vector<uint8_t> &in);
// Small blocks and a content checksum, so a cut or a damaged byte has many places to fall.
std::vector<uint8_t> lz4_pack(const std::vector<uint8_t> &in);
std::vector<uint8_t> xz_pack(const std::vector<uint8_t> &in);
// 100 kB blocks: several in a stream.
std::vector<uint8_t> bzip2_pack(const std::vector<uint8_t> &in);

struct packer {
    compression kind;
    const char *name;
    std::vector<uint8_t> (*pack)(const std::vector<uint8_t> &);
    size_t magic_len;  // the first bytes that tell the format
};

constexpr std::array<packer, 5> PACKERS{{
    {compression::gzip, "gzip", gzip_pack, 2},
    {compression::zstd, "zstd", zstd_pack, 4},
    {compression::lz4, "lz4", lz4_pack, 4},
    {compression::xz, "xz", xz_pack, 6},
    {compression::bzip2, "bzip2", bzip2_pack, 4},
}};
