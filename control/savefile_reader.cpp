// The tool's own reader, for a savefile in this machine's byte order at the
// version libpcap writes: its records need no conversion, they are already
// what the outputs hold. So libpcap judges only its 24-byte file header, from
// a copy in memory, and the records are then read with read(2) a megabyte at
// a time, checked as libpcap checks them: a captured length above the
// snapshot length is cut to it (the rest skipped), one above the link type's
// maximum is refused, and a file cut inside a record ends with libpcap's own
// words.
#include "control/source_readers.h"
#include "control/stop.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

constexpr size_t SNAPLEN_OFFSET = 16;

// libpcap's reader over a copy of a file header, or null with its reason.
pcap_t *header_reader(const std::array<uint8_t, FILE_HEADER_LEN> &header, bool nanosecond, char *errbuf) {
    FILE *copy = fmemopen(const_cast<uint8_t *>(header.data()), header.size(), "rb");
    if (copy == nullptr) {
        std::snprintf(errbuf, PCAP_ERRBUF_SIZE, "%s", std::strerror(errno));
        return nullptr;
    }
    pcap_t *reader = pcap_fopen_offline_with_tstamp_precision(
        copy, nanosecond ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (reader == nullptr) {
        std::fclose(copy);
    }
    return reader;
}

// The link type's largest captured length, as libpcap takes it: the snapshot
// length it gives a header that names none.
uint32_t link_type_caplen_limit(const record_source &source) {
    std::array<uint8_t, FILE_HEADER_LEN> header = source.head.bytes;
    std::memset(header.data() + SNAPLEN_OFFSET, 0, 4);
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *reader = header_reader(header, source.nanosecond, errbuf);
    if (reader == nullptr) {
        return UINT32_MAX;
    }
    const auto limit = static_cast<uint32_t>(pcap_snapshot(reader));
    pcap_close(reader);
    return limit;
}

// The end of the file: clean only at a record boundary. libpcap names the
// bytes it tried to read in one go: up to the snapshot length first, then the
// rest of a longer record.
void end_of_file(record_source &source) {
    const size_t left = source.block_end - source.block_start;
    if (decompression_failed(source)) {
        source.block_start = source.block_end;  // a record it cut short
        return;
    }
    if (left != 0 && left < RECORD_HEADER_LEN) {
        read_failed(source, "truncated dump file; tried to read %zu header bytes, only got %zu", RECORD_HEADER_LEN,
                    left);
    } else if (left != 0) {
        const uint32_t caplen = record_caplen(source.block + source.block_start);
        const size_t got = left - RECORD_HEADER_LEN;
        const uint32_t snapshot = source.snapshot;
        const uint32_t wanted = got < std::min(caplen, snapshot) ? std::min(caplen, snapshot) : caplen;
        read_failed(source, "truncated dump file; tried to read %u captured bytes, only got %zu", wanted, got);
    }
    source.ended = true;
}

bool refill_from_savefile(record_source &source) {
    const size_t left = source.block_end - source.block_start;
    std::memmove(source.block, source.block + source.block_start, left);
    source.block_start = 0;
    source.block_end = left;
    if (left >= RECORD_HEADER_LEN && !make_room(source, RECORD_HEADER_LEN + size_t{record_caplen(source.block)})) {
        read_failed(source, "out of memory");
        return false;
    }
    const ssize_t n = read_input(source, source.block + source.block_end, source.block_size - source.block_end);
    if (n > 0) {
        source.block_end += static_cast<size_t>(n);
        return true;
    }
    if (n == 0) {
        end_of_file(source);
    } else if (!stopping) {
        read_failed(source, "error reading dump file: %s", std::strerror(errno));
    }
    source.ended = true;  // at a stop, a record cut short by it is left out
    return false;
}

}  // namespace

reader_fit open_savefile_reader(record_source &source) {
    if (!head_is_plain_savefile(source.head)) {
        return reader_fit::other_reader;
    }
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    pcap_t *judge = header_reader(source.head.bytes, source.nanosecond, errbuf);
    if (judge == nullptr) {
        refuse_source(source, errbuf);
        return reader_fit::refused;
    }
    // libpcap rewrites the wire length of some of these records as it reads them.
    if (pcap_datalink(judge) == DLT_USB_LINUX_MMAPPED) {
        pcap_close(judge);
        return reader_fit::other_reader;
    }
    source.datalink = pcap_datalink(judge);
    source.snapshot = static_cast<uint32_t>(pcap_snapshot(judge));
    make_output_header(source, judge);
    pcap_close(judge);
    source.caplen_limit = link_type_caplen_limit(source);
    posix_fadvise(source.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    source.refill = refill_from_savefile;
    return reader_fit::opened;
}
