// What every record source's reader shares: the waits of a read, the block,
// the failures, and the outputs' file header.
#include "control/source_readers.h"
#include "control/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

bool input_may_wait(int fd) {
    struct stat st {};
    return fstat(fd, &st) != 0 || !S_ISREG(st.st_mode);
}

void widen_input_pipe(int fd) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
        fcntl(fd, F_SETPIPE_SZ, static_cast<int>(BLOCK_READ));
    }
}

ssize_t read_input(int fd, bool may_wait, void *buffer, size_t size) {
    for (;;) {
        if (stopping || (may_wait && !wait_ready(fd, POLLIN, -1))) {
            errno = EINTR;
            return -1;
        }
        const ssize_t n = read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool make_room(record_source &source, size_t bytes) {
    if (bytes <= source.block_size) {
        return true;
    }
    auto *bigger = static_cast<uint8_t *>(std::realloc(source.block, bytes));
    if (bigger == nullptr) {
        return false;
    }
    source.block = bigger;
    source.block_size = bytes;
    return true;
}

void read_failed(record_source &source, const char *format, ...) {
    char reason[PCAP_ERRBUF_SIZE + 64];
    va_list args;
    va_start(args, format);
    std::vsnprintf(reason, sizeof reason, format, args);
    va_end(args);
    report_read_error("error reading tracefile %s: %s\n", source.name, reason);
    source.block_start = source.block_end;
    source.ended = true;
    source.failed = true;
}

void refuse_record(record_source &source, uint32_t caplen) {
    if (caplen > source.snapshot) {
        read_failed(source, "invalid packet capture length %u, bigger than snaplen of %u", caplen, source.snapshot);
    } else {
        read_failed(source, "invalid packet capture length %u, bigger than maximum of %u", caplen, source.caplen_limit);
    }
}

void refuse_source(const record_source &source, const char *reason) {
    keep_stop_cause("error opening tracefile %s: %s\n", source.name, reason);
}

void make_output_header(record_source &source, pcap_t *reader) {
    char *bytes = nullptr;
    size_t length = 0;
    FILE *memory = open_memstream(&bytes, &length);
    pcap_dumper_t *dumper = memory != nullptr ? pcap_dump_fopen(reader, memory) : nullptr;
    if (dumper == nullptr) {
        std::snprintf(source.header_error, sizeof source.header_error, "%s",
                      memory != nullptr ? pcap_geterr(reader) : std::strerror(errno));
        if (memory != nullptr) {
            std::fclose(memory);
        }
        std::free(bytes);
        return;
    }
    pcap_dump_flush(dumper);
    if (length == FILE_HEADER_LEN) {
        std::memcpy(source.output_header.data(), bytes, FILE_HEADER_LEN);
    } else {
        std::snprintf(source.header_error, sizeof source.header_error, "%s", "no file header");
    }
    pcap_dump_close(dumper);
    std::free(bytes);
}
