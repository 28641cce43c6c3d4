// libpcap's route, for every input the tool's own reader does not take
// (pcapng, byte-swapped or older savefiles, and link types whose records
// libpcap rewrites): libpcap reads it record by record, and each record is
// copied into the block in the outputs' format, so the run sees one kind of
// block whatever the format.
//
// libpcap reads through a stream that replays the head first, then reads on
// through read_input: it reads nothing more once the run is stopping, and a
// pipe's wait is ended by a stop signal.
#include "control/source_readers.h"
#include "control/stop.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

ssize_t read_replayed(void *cookie, char *buffer, size_t size) {
    record_source &source = *static_cast<record_source *>(cookie);
    input_head &head = source.head;
    size_t &given = source.library.head_given;
    if (given < head.length) {
        const size_t n = std::min(size, head.length - given);
        std::memcpy(buffer, head.bytes.data() + given, n);
        given += n;
        return static_cast<ssize_t>(n);
    }
    return read_input(source, buffer, size);
}

int close_replayed(void *cookie) {
    return close(static_cast<record_source *>(cookie)->fd);
}

void store32(uint8_t *p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}

// Appends libpcap's record in the outputs' format, when it fits.
bool append_record(record_source &source, const pcap_pkthdr *header, const u_char *data) {
    const size_t length = RECORD_HEADER_LEN + header->caplen;
    if (source.block_size - source.block_end < length) {
        return false;
    }
    uint8_t *record = source.block + source.block_end;
    store32(record, static_cast<uint32_t>(header->ts.tv_sec));
    store32(record + 4, static_cast<uint32_t>(header->ts.tv_usec));
    store32(record + CAPLEN_OFFSET, header->caplen);
    store32(record + 12, header->len);
    if (header->caplen != 0) {
        std::memcpy(record + RECORD_HEADER_LEN, data, header->caplen);
    }
    source.block_end += length;
    return true;
}

// Whether libpcap's stream holds no byte it has not handed over: its next
// record then needs a read. (glibc's stream fields, as gnulib reads them.)
bool nothing_buffered(const library_route &library) {
    const FILE *stream = pcap_file(library.reader);
    return stream == nullptr || stream->_IO_read_ptr >= stream->_IO_read_end;
}

bool refill_from_library(record_source &source) {
    library_route &library = source.library;
    source.block_start = 0;
    source.block_end = 0;
    if (library.pending_header != nullptr) {
        if (!make_room(source, RECORD_HEADER_LEN + size_t{library.pending_header->caplen})) {
            read_failed(source, "out of memory");
            return false;
        }
        append_record(source, library.pending_header, library.pending_data);
        library.pending_header = nullptr;
    }
    // After a stop signal too, until libpcap needs a read: what it has read is dealt.
    for (;;) {
        // A live input's records go to the outputs before the run waits for more.
        if (source.live && source.block_end != 0 && nothing_buffered(library) && !input_ready_now(source.fd)) {
            break;
        }
        pcap_pkthdr *header = nullptr;
        const u_char *data = nullptr;
        const int status = pcap_next_ex(library.reader, &header, &data);
        if (status != 1) {
            if (!decompression_failed(source) && status != PCAP_ERROR_BREAK && !stopping) {
                report_read_error("error reading tracefile %s: %s\n", source.name, pcap_geterr(library.reader));
                source.failed = true;
            }
            source.ended = true;
            break;
        }
        if (!append_record(source, header, data)) {
            library.pending_header = header;  // valid until libpcap reads on
            library.pending_data = data;
            break;
        }
    }
    return source.block_end != 0;
}

void close_library_reader(record_source &source) {
    pcap_close(source.library.reader);  // closes the descriptor too
    source.library.reader = nullptr;
    std::free(source.library.stream_buffer);
    source.library.stream_buffer = nullptr;
}

}  // namespace

reader_fit open_library_reader(record_source &source) {
    library_route &library = source.library;
    library.head_given = 0;
    FILE *stream = fopencookie(&source, "rb", cookie_io_functions_t{read_replayed, nullptr, nullptr, close_replayed});
    if (stream == nullptr) {
        keep_stop_cause("error opening tracefile %s: %s: %s\n", source.name, source.name, std::strerror(errno));
        return reader_fit::refused;
    }
    // A read(2) for a block rather than for every few KiB. (Without the
    // memory, stdio's own buffer does.)
    const size_t stream_buffer_size = std::min(BLOCK_READ, source.block_size);
    library.stream_buffer = static_cast<char *>(std::malloc(stream_buffer_size));
    if (library.stream_buffer != nullptr) {
        setvbuf(stream, library.stream_buffer, _IOFBF, stream_buffer_size);
    }
    char errbuf[PCAP_ERRBUF_SIZE] = "";
    library.reader = pcap_fopen_offline_with_tstamp_precision(
        stream, source.nanosecond ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (library.reader == nullptr) {
        const bool stopped = stopping != 0;
        if (!stopped) {
            refuse_source(source, errbuf);
        }
        std::fclose(stream);  // closes the descriptor too
        source.fd = -1;
        std::free(library.stream_buffer);
        library.stream_buffer = nullptr;
        return stopped ? reader_fit::stopped : reader_fit::refused;
    }
    source.datalink = pcap_datalink(library.reader);
    make_output_header(source, library.reader);
    source.refill = refill_from_library;
    source.close = close_library_reader;
    return reader_fit::opened;
}
