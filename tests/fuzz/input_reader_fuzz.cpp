// Reads arbitrary bytes as an input trace both through the program's own
// reader and through libpcap, and checks that they hand over the same records
// and end with the same words. Inputs libpcap refuses to open are skipped:
// the program refuses them with libpcap's own text.
#include "control/control.h"

#include <pcap/pcap.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

int input_file = -1;
char input_path[64];

bool nanosecond_magic(const uint8_t *data, size_t size) {
    return size >= 4 &&
           (std::memcmp(data, "\x4d\x3c\xb2\xa1", 4) == 0 || std::memcmp(data, "\xa1\xb2\x3c\x4d", 4) == 0 ||
            std::memcmp(data, "\x0a\x0d\x0d\x0a", 4) == 0);
}

uint32_t field(const uint8_t *record, size_t at) {
    uint32_t v;
    std::memcpy(&v, record + at, sizeof v);
    return v;
}

// The record libpcap hands over next must be this one.
void expect_same_record(pcap_t *library, const uint8_t *record) {
    pcap_pkthdr *header;
    const u_char *data;
    if (pcap_next_ex(library, &header, &data) != 1 || field(record, 0) != static_cast<uint32_t>(header->ts.tv_sec) ||
        field(record, 4) != static_cast<uint32_t>(header->ts.tv_usec) ||
        field(record, CAPLEN_OFFSET) != header->caplen || field(record, 12) != header->len ||
        std::memcmp(record + RECORD_HEADER_LEN, data, header->caplen) != 0) {
        std::abort();
    }
}

void expect_same_end(pcap_t *library) {
    pcap_pkthdr *header;
    const u_char *data;
    const int status = pcap_next_ex(library, &header, &data);
    const std::string expected = status == PCAP_ERROR_BREAK ? ""
                                                            : "error reading tracefile " + std::string(input_path) +
                                                                  ": " + pcap_geterr(library) + "\n";
    if (status == 1 || expected != kept_causes()) {
        std::fprintf(stderr, "expected [%s], got [%s]\n", expected.c_str(), kept_causes());
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (input_file < 0) {
        input_file = memfd_create("input", 0);
        std::snprintf(input_path, sizeof input_path, "/proc/self/fd/%d", input_file);
    }
    if (ftruncate(input_file, 0) != 0 || pwrite(input_file, data, size, 0) != static_cast<ssize_t>(size)) {
        std::abort();
    }
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t *library = pcap_open_offline_with_tstamp_precision(
        input_path, nanosecond_magic(data, size) ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    if (library == nullptr) {
        return 0;
    }
    forget_stop();
    if (!open_input_for_test(input_path) || input_datalink_for_test() != pcap_datalink(library)) {
        std::abort();
    }
    const uint8_t *record;
    while ((record = next_input_record_for_test()) != nullptr) {
        expect_same_record(library, record);
    }
    expect_same_end(library);
    close_input_for_test();
    pcap_close(library);
    return 0;
}
