/*
 * Packs a byte buffer into a gzip, zstd, LZ4 frame, xz or bzip2 stream in one call to each
 * library, so tests can feed compressed inputs without the command-line tools. Each packer sizes
 * its output by the library's worst-case bound, compresses into it in one call, records a failure
 * as a non-fatal gtest expectation, and trims the buffer to the bytes written.
 */
#include "support/packers.h"

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lz4frame.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

using bytes = std::vector<uint8_t>;

bytes gzip_pack(const bytes &in) {
    z_stream z{};
    // Window bits of 16 + MAX_WBITS make zlib write a gzip header and trailer rather than a zlib
    // wrapper; level 6 and memory level 8 are zlib's defaults.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    bytes out(deflateBound(&z, in.size()));
    z.next_in = const_cast<Bytef *>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    // With the whole input given and an output of deflateBound bytes, one Z_FINISH call must reach
    // Z_STREAM_END.
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

bytes zstd_pack(const bytes &in) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, 1);
    // ZSTD_compressBound is large enough that ZSTD_compress2 cannot run out of room.
    bytes out(ZSTD_compressBound(in.size()));
    const size_t n = ZSTD_compress2(c, out.data(), out.size(), in.data(), in.size());
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(n);
    ZSTD_freeCCtx(c);
    return out;
}

bytes lz4_pack(const bytes &in) {
    LZ4F_preferences_t prefs{};
    prefs.frameInfo.blockSizeID = LZ4F_max64KB;
    prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
    bytes out(LZ4F_compressFrameBound(in.size(), &prefs));
    const size_t n = LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs);
    EXPECT_FALSE(LZ4F_isError(n));
    out.resize(n);
    return out;
}

bytes xz_pack(const bytes &in) {
    // lzma_stream_buffer_bound covers the whole .xz stream, headers and the CRC64 check included,
    // at preset 1.
    bytes out(lzma_stream_buffer_bound(in.size()));
    size_t n = 0;
    EXPECT_EQ(lzma_easy_buffer_encode(1, LZMA_CHECK_CRC64, nullptr, in.data(), in.size(), out.data(), &n, out.size()),
              LZMA_OK);
    out.resize(n);
    return out;
}

bytes bzip2_pack(const bytes &in) {
    // The documented bzip2 worst case: input plus 1% plus 600 bytes.
    bytes out(in.size() + in.size() / 100 + 600);
    auto n = static_cast<unsigned>(out.size());
    // Block size 1 means 100 kB blocks, verbosity 0, and work factor 0 picks the library's
    // default.
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(reinterpret_cast<char *>(out.data()), &n,
                                       reinterpret_cast<char *>(const_cast<uint8_t *>(in.data())),
                                       static_cast<unsigned>(in.size()), 1, 0, 0),
              BZ_OK);
    out.resize(n);
    return out;
}
