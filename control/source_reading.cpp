// What every record source's reader shares: the waits of a read, the block,
// the failures, and the outputs' file header.
#include "control/decompress.h"
#include "control/outputs.h"
#include "control/source_readers.h"
#include "control/stop.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

ssize_t read_head_bytes(int fd, bool may_wait, void *buffer, size_t size) {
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

bool input_ready_now(int fd) {
    pollfd watched{fd, POLLIN, 0};
    return poll(&watched, 1, 0) != 0;  // an error too: the read tells it
}

namespace {

constexpr int DRAIN_SILENCE_MS = 1000;

bool drain_at_stop = false;

// A first stop signal, and nothing else, stopped the run: a live source is read on.
bool draining(const record_source &source) {
    return source.live && drain_at_stop && stop_signal != 0 && stop_signals_caught < 2 && !causes_kept() &&
           !dealing_stopped;
}

// A pipe from a fast writer is empty for a moment between its writes: writing
// every output out then would cost many small writes for nothing. Only an
// input silent for this long is waited for with the outputs written out.
constexpr int WRITE_OUT_AFTER_MS = 5;

// An input with nothing to read: the outputs are written out if it stays so
// for a moment. False when a stop signal came meanwhile.
bool input_pauses(int fd) {
    if (!wait_ready(fd, POLLIN, WRITE_OUT_AFTER_MS)) {
        return false;
    }
    if (!input_ready_now(fd)) {
        write_out_outputs();
    }
    return true;
}

}  // namespace

void drain_live_inputs_at_stop() {
    drain_at_stop = true;
}

ssize_t read_input(record_source &source, void *buffer, size_t size) {
    for (;;) {
        const bool drain = stopping && draining(source);
        if (stopping && !drain) {
            errno = EINTR;
            return -1;
        }
        if (source.may_wait) {
            if (source.live && !input_ready_now(source.fd)) {
                if (drain) {
                    write_out_outputs();
                } else if (!input_pauses(source.fd)) {
                    continue;  // a stop signal came while it paused
                }
            }
            if (drain) {
                const wait_ending ending = wait_ready_until_second_stop(source.fd, POLLIN, DRAIN_SILENCE_MS);
                if (ending != wait_ending::ready) {
                    source.fell_silent = ending == wait_ending::timed_out;
                    errno = ending == wait_ending::timed_out ? ETIMEDOUT : EINTR;
                    return -1;
                }
            } else if (!wait_ready(source.fd, POLLIN, -1)) {
                continue;  // a stop signal: the source is drained or read no more
            }
        }
        const ssize_t n = read(source.fd, buffer, size);
        if (n > 0) {
            source.bytes_read += static_cast<uint64_t>(n);
        } else if (n == 0) {
            source.at_end = true;
        }
        if (n >= 0 || errno != EINTR) {
            return n;
        }
    }
}

bool decompression_failed(record_source &source) {
    if (source.decompression < 0 || !source.at_end) {
        return false;
    }
    const char *reason = decompression_error(source.decompression);
    if (reason[0] == '\0') {
        return false;
    }
    // Not read_failed: the records the reader has put in the block are still dealt.
    report_read_error("error reading tracefile %s: %s\n", source.name, reason);
    source.ended = true;
    source.failed = true;
    return true;
}

size_t source_block_size(int count) {
    constexpr size_t BLOCKS_TOTAL = size_t{1} << 20;
    constexpr size_t SMALLEST_BLOCK = size_t{64} << 10;
    constexpr size_t PAGE = 4096;
    if (count <= 1) {
        return BLOCK_SIZE;
    }
    return std::clamp(BLOCKS_TOTAL / static_cast<size_t>(count) / PAGE * PAGE, SMALLEST_BLOCK, BLOCK_SIZE);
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
