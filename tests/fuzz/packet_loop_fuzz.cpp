// Feeds arbitrary records, under arbitrary settings, through the packet loop's
// own body: the held records, the header walk, the key, the classification
// and the writes through the outputs' buffers (to /dev/null). Then checks that
// the outputs' counts are those of placing the same records one at a time,
// and that every byte dealt was written.
//
// Input: four setting bytes, then records, each a 24-bit little-endian caplen
// (below 3 * 65536), a 16-bit count of bytes given, and those bytes; a record
// is filled up to its caplen by repeating them, so small inputs make big records.
//   byte 0: bits 0-3 link layout, bit 4 ports off, bit 5 "-d", bit 6 "--inner"
//   byte 1: IPv4 prefix bytes (mod 5), byte 2: IPv6 prefix bytes (mod 17)
//   byte 3: number of outputs - 1
#include "classify/classify.h"
#include "control/control.h"

#include <pcap/pcap.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr std::array<int, 16> LAYOUTS = {
    DLT_EN10MB, DLT_LINUX_SLL2, DLT_LINUX_SLL, DLT_C_HDLC,     DLT_RAW,        DLT_IPV4,  DLT_PKTAP,
    DLT_NULL,   DLT_LOOP,       DLT_PPP,       DLT_PPP_SERIAL, DLT_IEEE802_11, DLT_IPOIB, DLT_IEEE802_11_RADIO,
    DLT_NFLOG,  DLT_PFLOG};
constexpr uint32_t MAX_RECORD = 3 * 65536;

// A record as the input block holds it: the 16-byte header, then the captured bytes.
struct record {
    std::vector<uint8_t> bytes;
    uint32_t caplen() const { return static_cast<uint32_t>(bytes.size() - RECORD_HEADER_LEN); }
};

bool outputs_started = false;

// Every output on /dev/null, with the buffers of the most outputs a run can have.
void open_null_outputs() {
    if (outputs_started) {
        return;
    }
    outputs_started = true;
    num_files = MAX_OUTPUT_FILES;
    allocate_output_buffers();
    for (int i = 0; i <= MAX_OUTPUT_FILES; ++i) {
        start_output(i, open("/dev/null", O_WRONLY | O_CLOEXEC));
    }
}

uint64_t bytes_written() {
    uint64_t total = 0;
    for (int i = 0; i <= MAX_OUTPUT_FILES; ++i) {
        flush_output(i);
        total += output_files[i].written;
    }
    return total;
}

void apply_settings(const uint8_t *data) {
    pairing_settings asked;
    asked.use_ports = (data[0] & 0x10) == 0;
    asked.innermost = (data[0] & 0x40) != 0;
    asked.v4_prefix_bytes = data[1] % 5;
    asked.v6_prefix_bytes = data[2] % 17;
    num_files = static_cast<output_index>(data[3] + 1);
    const placement_mode mode = (data[0] & 0x20) ? placement_mode::byte_sum_hash : placement_mode::least_loaded;
    setup_classification(asked, {mode, num_files}, LAYOUTS[(data[0] & 0x0F) % LAYOUTS.size()]);
}

std::vector<record> read_records(const uint8_t *data, size_t size) {
    std::vector<record> records;
    size_t at = 0;
    while (at + 5 <= size) {
        const uint32_t caplen = (data[at] | data[at + 1] << 8 | data[at + 2] << 16) % MAX_RECORD;
        const size_t given =
            std::min<size_t>({caplen, size - at - 5, size_t{data[at + 3]} | size_t{data[at + 4]} << 8});
        at += 5;
        record r;
        r.bytes.resize(RECORD_HEADER_LEN + caplen);
        const uint32_t fields[4] = {static_cast<uint32_t>(records.size()), 0, caplen, caplen};
        std::memcpy(r.bytes.data(), fields, sizeof fields);
        for (size_t i = 0; i < caplen && given > 0; ++i) {
            r.bytes[RECORD_HEADER_LEN + i] = data[at + i % given];
        }
        at += given;
        records.push_back(std::move(r));
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) {
        return 0;
    }
    open_null_outputs();
    // Each record in a buffer of exactly its size, so any read past caplen is
    // caught; they stay where they are while held, as in the input block.
    const std::vector<record> records = read_records(data + 4, size - 4);

    apply_settings(data);
    const uint64_t written_before = bytes_written();
    uint64_t dealt_bytes = 0;
    for (const record &r : records) {
        deal_record(r.bytes.data());
        dealt_bytes += r.bytes.size();
    }
    deal_held_records();
    if (bytes_written() - written_before != dealt_bytes) {
        std::abort();
    }
    std::array<uint64_t, MAX_OUTPUT_FILES> dealt{};
    uint64_t placed = 0;
    for (int i = 0; i < MAX_OUTPUT_FILES; ++i) {
        dealt[i] = output_packets[i];
        placed += dealt[i];
        if (i >= placement.num_files && dealt[i] != 0) {
            std::abort();
        }
    }
    if (placed > records.size()) {
        std::abort();
    }

    // The same records one at a time, without holding: the same counts.
    apply_settings(data);  // a fresh run: the table and the fragment memory empty
    for (const record &r : records) {
        endpoint source{}, destination{};
        if (get_pair_key(packet_bytes(r.bytes.data() + RECORD_HEADER_LEN, r.caplen()), source, destination) ==
            unplaced_cause::none) {
            const uint16_t k = classify_pair(source, destination);  // counted where the mode counts
            if (k >= placement.num_files) {
                std::abort();
            }
        }
    }
    for (int i = 0; i < MAX_OUTPUT_FILES; ++i) {
        if (output_packets[i] != dealt[i]) {
            std::abort();
        }
    }
    return 0;
}
