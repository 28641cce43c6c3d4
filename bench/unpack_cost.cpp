// Reads a compressed file whole through the decompression thread and its
// pipe, a megabyte a read as the input reader does, and reports the time: to
// be set beside the format's own tool, `zstd -dc FILE > /dev/null`.
//   unpack_cost FILE
#include "control/decompress.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Bytes read first from the file to tell its format; the same bytes are then passed to
// start_decompression along with the descriptor.
constexpr size_t HEAD_LEN = 64;
// One mebibyte, 2^20 = 1,048,576 bytes, for each read of the pipe.
constexpr size_t READ_LEN = size_t{1} << 20;

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    // The clock starts before open, so the time covers opening, format detection, starting the
    // thread and finishing it.
    const auto start = std::chrono::steady_clock::now();
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], std::strerror(errno));
        return 1;
    }
    std::array<uint8_t, HEAD_LEN> head{};
    const ssize_t head_len = read(fd, head.data(), head.size());
    // A failed read returns -1, which is clamped to an empty span here.
    const compression kind = compression_of(std::span(head).first(head_len > 0 ? static_cast<size_t>(head_len) : 0));
    if (kind == compression::none) {
        std::fprintf(stderr, "%s: not compressed\n", argv[1]);
        return 1;
    }
    const int pipe_read = start_decompression(0, fd, std::span(head).first(static_cast<size_t>(head_len)), kind);
    if (pipe_read < 0) {
        std::fprintf(stderr, "%s: %s\n", argv[1], decompression_error(0));
        return 1;
    }
    std::vector<uint8_t> block(READ_LEN);
    uint64_t total = 0;
    ssize_t n;
    // The loop ends at end of pipe (0) or on a read error (-1).
    while ((n = read(pipe_read, block.data(), block.size())) > 0) {
        total += static_cast<uint64_t>(n);
    }
    close(pipe_read);
    // The error text is copied before finish_decompression(0) is called.
    const std::string error = decompression_error(0);
    const uint64_t compressed = compressed_bytes_read(0);
    finish_decompression(0);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // MB here is 1e6 bytes: 500,000,000 bytes in 2 s prints 250 MB/s.
    std::printf("%s: %llu bytes from %llu compressed in %.3f s (%.0f MB/s out)%s%s\n", compression_name(kind),
                static_cast<unsigned long long>(total), static_cast<unsigned long long>(compressed), seconds,
                static_cast<double>(total) / seconds / 1e6, error.empty() ? "" : "; error: ", error.c_str());
    // Exit status is 1 whenever an error was reported, however many bytes were read.
    return error.empty() ? 0 : 1;
}
