// Telling an input's format from its first bytes.
#include "control/source_readers.h"
#include "control/stop.h"
#include "dissect/bytes.h"

#include <cstring>

namespace {

constexpr uint32_t MAGIC_MICRO = 0xa1b2c3d4;
constexpr uint32_t MAGIC_NANO = 0xa1b23c4d;
constexpr uint8_t PCAPNG_SECTION[4] = {0x0a, 0x0d, 0x0d, 0x0a};

}  // namespace

// Reads until the head is full or the input ends; a short head is kept and just fails the later
// format tests. Returns false only when a read fails while the run is stopping; any other read
// failure still returns true.
bool read_input_head(int fd, input_head &head) {
    const bool may_wait = input_may_wait(fd);
    while (head.length < head.bytes.size()) {
        const ssize_t n =
            read_head_bytes(fd, may_wait, head.bytes.data() + head.length, head.bytes.size() - head.length);
        if (n <= 0) {
            return n == 0 || !stopping;
        }
        head.length += static_cast<size_t>(n);
    }
    return true;
}

bool head_is_nanosecond(const input_head &head) {
    const uint32_t magic = load_host32(head.bytes.data());
    // A nanosecond savefile counts in either byte order, so a byte-swapped one is still read at
    // nanoseconds.
    const bool nano_savefile = head.length >= 4 && (magic == MAGIC_NANO || magic == __builtin_bswap32(MAGIC_NANO));
    const bool pcapng = head.length >= 4 && std::memcmp(head.bytes.data(), PCAPNG_SECTION, 4) == 0;
    return nano_savefile || pcapng;
}

// A savefile in this machine's byte order, at the version libpcap writes.
bool head_is_plain_savefile(const input_head &head) {
    const uint32_t magic = load_host32(head.bytes.data());
    // Passes only at exactly the file header's length and in host byte order: a byte-swapped
    // magic, or a head cut short, gives false.
    return head.length == FILE_HEADER_LEN && (magic == MAGIC_MICRO || magic == MAGIC_NANO) &&
           load_host16(head.bytes.data() + 4) == PCAP_VERSION_MAJOR &&
           load_host16(head.bytes.data() + 6) == PCAP_VERSION_MINOR;
}
