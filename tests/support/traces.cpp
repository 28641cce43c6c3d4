/*
 * Builds test captures byte by byte and reads captures back through libpcap. Small builders make
 * headers (IPv4, IPv6, TCP, UDP, GRE, ERSPAN, VXLAN, Geneve, GTP-U, MPLS) that concat joins into
 * packets; link_frame wraps an IP packet, optionally behind an encapsulation chain, in the framing
 * of one libpcap link type; ip_fragments splits a payload into IPv4 or IPv6 fragments.
 * savefile_bytes and pcapng_bytes serialize packets into classic pcap or pcapng, while read_trace
 * parses a written file back into test_packet values comparable with operator==. The remaining
 * helpers run captures through tshark, feed bytes through a named pipe, list a capture corpus and
 * own a temporary directory.
 */
#include "support/traces.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

bool operator==(const test_packet &a, const test_packet &b) {
    // A len of 0 stands for the captured size, so a built packet with len 0 equals the one read
    // back, whose len is the real wire length.
    const uint32_t alen = a.len != 0 ? a.len : static_cast<uint32_t>(a.bytes.size());
    const uint32_t blen = b.len != 0 ? b.len : static_cast<uint32_t>(b.bytes.size());
    return a.seconds == b.seconds && a.micros == b.micros && alen == blen && a.bytes == b.bytes;
}

namespace {

// Little-endian, the byte order every writer here uses, matching the magic numbers it writes
// first.
void put_le32(std::vector<uint8_t> &out, uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
}

std::vector<uint8_t> address_bytes(const std::string &text) {
    std::vector<uint8_t> out(16);
    // A colon marks an IPv6 address (16 bytes); anything else is parsed as IPv4 and cut to 4
    // bytes. A parse failure is a non-fatal expectation, leaving zeros.
    if (text.find(':') != std::string::npos) {
        EXPECT_EQ(inet_pton(AF_INET6, text.c_str(), out.data()), 1) << text;
    } else {
        EXPECT_EQ(inet_pton(AF_INET, text.c_str(), out.data()), 1) << text;
        out.resize(4);
    }
    return out;
}

}  // namespace

std::vector<uint8_t> savefile_bytes(const std::vector<test_packet> &packets, uint32_t linktype, uint32_t snaplen,
                                    bool nanoseconds) {
    std::vector<uint8_t> out;
    // The classic pcap magic; the second value tells readers the fraction field holds nanoseconds
    // rather than microseconds.
    put_le32(out, nanoseconds ? 0xa1b23c4d : 0xa1b2c3d4);
    // Format version 2.4 as two little-endian 16-bit numbers, then zero time zone offset and
    // accuracy.
    out.insert(out.end(), {2, 0, 4, 0});
    put_le32(out, 0);
    put_le32(out, 0);
    put_le32(out, snaplen);
    put_le32(out, linktype);
    for (const test_packet &p : packets) {
        put_le32(out, p.seconds);
        put_le32(out, p.micros);
        // The captured length is always the bytes stored; the original length may be larger, to
        // model a packet cut by the snapshot length.
        put_le32(out, static_cast<uint32_t>(p.bytes.size()));
        put_le32(out, p.len != 0 ? p.len : static_cast<uint32_t>(p.bytes.size()));
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
    }
    return out;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // ASSERT_TRUE in a void helper returns from write_file only; the calling test continues unless
    // it checks for a fatal failure.
    ASSERT_TRUE(f.good()) << path;
}

void write_trace(const std::string &path, const std::vector<test_packet> &packets, uint32_t linktype) {
    write_file(path, savefile_bytes(packets, linktype));
}

std::vector<uint8_t> read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    // A missing or unreadable file yields an empty vector, not an error.
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Appends packets until pcap_next_ex stops returning 1 and hands back that last status, so the
// caller can tell a clean end from a read error.
int read_packets(pcap_t *p, std::vector<test_packet> &packets) {
    pcap_pkthdr *h;
    const u_char *data;
    int status;
    while ((status = pcap_next_ex(p, &h, &data)) == 1) {
        test_packet t;
        t.seconds = static_cast<uint32_t>(h->ts.tv_sec);
        t.micros = static_cast<uint32_t>(h->ts.tv_usec);
        t.len = h->len;
        t.bytes.assign(data, data + h->caplen);
        packets.push_back(std::move(t));
    }
    return status;
}

read_result read_trace(const std::string &path, bool nanoseconds) {
    read_result result;
    char errbuf[PCAP_ERRBUF_SIZE];
    // With nanosecond precision libpcap reports tv_usec in nanoseconds, so micros then holds
    // nanoseconds, matching savefile_bytes(..., true).
    pcap_t *p = pcap_open_offline_with_tstamp_precision(
        path.c_str(), nanoseconds ? PCAP_TSTAMP_PRECISION_NANO : PCAP_TSTAMP_PRECISION_MICRO, errbuf);
    EXPECT_NE(p, nullptr) << path << ": " << errbuf;
    if (p == nullptr) {
        return result;
    }
    result.linktype = pcap_datalink(p);
    // At the end of a savefile pcap_next_ex returns PCAP_ERROR_BREAK; any other final status, such
    // as an error on a truncated record, counts as a read error.
    result.read_error = read_packets(p, result.packets) != PCAP_ERROR_BREAK;
    pcap_close(p);
    return result;
}

std::vector<uint8_t> pcapng_bytes(const std::vector<test_packet> &packets, int decimals, uint32_t linktype) {
    std::vector<uint8_t> out;
    const auto u32 = [&](uint32_t v) { put_le32(out, v); };
    // A 28-byte pcapng section header block: type, length, byte-order magic, version 1.0, an
    // unknown section length as all ones, and the length again.
    u32(0x0A0D0D0A), u32(28), u32(0x1A2B3C4D), u32(0x00000001), u32(0xFFFFFFFF), u32(0xFFFFFFFF), u32(28);
    if (decimals == 6) {
        // An interface description block of 20 bytes: link type with zero reserved bits, snapshot
        // length 65535 and no options, since six decimals is pcapng's default resolution.
        u32(1), u32(20), u32(linktype), u32(65535), u32(20);
    } else {  // if_tsresol (9), one byte, padded; then the end of options
        // The 32-byte form adds two option words and the end-of-options word: 4 + 4 + 4 + 4 + 8 +
        // 4 + 4 = 32.
        u32(1), u32(32), u32(linktype), u32(65535), u32(9 | 1 << 16), u32(static_cast<uint32_t>(decimals)), u32(0);
        u32(32);
    }
    // Units per second at the chosen resolution, 10 to the power decimals: 1000000 for six,
    // 1000000000 for nine.
    uint64_t units = 1;
    for (int i = 0; i < decimals; ++i) {
        units *= 10;
    }
    for (const test_packet &p : packets) {
        // Packet data is padded up to a multiple of 4: 5 bytes take 8, so the block length is 32 +
        // 8 = 40.
        const uint32_t padded = (static_cast<uint32_t>(p.bytes.size()) + 3) & ~3u;
        // The micros field is read as the fraction in the section's units, so with nine decimals
        // it must hold nanoseconds.
        const uint64_t stamp = uint64_t{p.seconds} * units + p.micros;
        // An enhanced packet block on interface 0, its 64-bit timestamp split into high and low
        // words.
        u32(6), u32(32 + padded), u32(0), u32(static_cast<uint32_t>(stamp >> 32)), u32(static_cast<uint32_t>(stamp));
        u32(static_cast<uint32_t>(p.bytes.size())), u32(p.len != 0 ? p.len : static_cast<uint32_t>(p.bytes.size()));
        out.insert(out.end(), p.bytes.begin(), p.bytes.end());
        out.resize(out.size() + padded - p.bytes.size(), 0);
        u32(32 + padded);
    }
    return out;
}

// The child opens the pipe for writing, which blocks until a reader opens it, so the program under
// test can be started afterwards; the pipe is created first so the path exists for both sides.
fifo_feeder::fifo_feeder(const std::string &fifo_path, const std::vector<uint8_t> &bytes) : path(fifo_path) {
    EXPECT_EQ(mkfifo(path.c_str(), 0600), 0) << path;
    pid = fork();
    if (pid == 0) {
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f != nullptr) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        // _exit skips the forked copy's exit handlers and gtest teardown, which belong to the
        // parent.
        _exit(0);
    }
}

// Reaps the writer once; a second call does nothing because pid is reset to -1.
void fifo_feeder::wait() {
    if (pid > 0) {
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// Big-endian, network order, as the protocol headers below need.
std::vector<uint8_t> be16(uint16_t value) {
    return {static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
}

std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// The header is always 20 bytes with total length, identification, flags and checksum left zero;
// callers that need them set them, as ip_fragments does. TTL is 64.
std::vector<uint8_t> ipv4_header(const std::string &source, const std::string &destination, uint8_t protocol,
                                 uint8_t ihl) {
    std::vector<uint8_t> h(20);
    h[0] = static_cast<uint8_t>(0x40 | ihl);
    h[8] = 64;
    h[9] = protocol;
    const auto s = address_bytes(source);
    const auto d = address_bytes(destination);
    std::copy(s.begin(), s.end(), h.begin() + 12);
    std::copy(d.begin(), d.end(), h.begin() + 16);
    return h;
}

// Payload length is left zero; hop limit is 64, with addresses at bytes 8 and 24.
std::vector<uint8_t> ipv6_header(const std::string &source, const std::string &destination, uint8_t next_header) {
    std::vector<uint8_t> h(40);
    h[0] = 0x60;
    h[6] = next_header;
    h[7] = 64;
    const auto s = address_bytes(source);
    const auto d = address_bytes(destination);
    std::copy(s.begin(), s.end(), h.begin() + 8);
    std::copy(d.begin(), d.end(), h.begin() + 24);
    return h;
}

std::vector<uint8_t> tcp_header(uint16_t source_port, uint16_t destination_port) {
    std::vector<uint8_t> h(20);
    h[0] = static_cast<uint8_t>(source_port >> 8);
    h[1] = static_cast<uint8_t>(source_port);
    h[2] = static_cast<uint8_t>(destination_port >> 8);
    h[3] = static_cast<uint8_t>(destination_port);
    // Data offset 5 words: a 20-byte header with no options, flags, sequence or window.
    h[12] = 0x50;
    return h;
}

// Fixed destination and source MAC addresses, then the type; no frame check sequence is appended.
std::vector<uint8_t> ethernet(uint16_t type, const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> f = {0, 1, 2, 3, 4, 5, 0, 1, 2, 3, 4, 6};
    const auto t = be16(type);
    f.insert(f.end(), t.begin(), t.end());
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

std::vector<uint8_t> udp_header(uint16_t source_port, uint16_t destination_port) {
    // The length field is 8, the header alone, and the checksum is zero.
    return concat({be16(source_port), be16(destination_port), {0, 8, 0, 0}});
}

std::vector<uint8_t> gre_header(uint16_t type, uint8_t flags) {
    std::vector<uint8_t> h = concat({{flags, 0x00}, be16(type)});
    // Each of the three option bits set in flags adds one 4-byte field, in the order they appear
    // in the header; flags 0xA0 gives 4 + 8 = 12 bytes.
    for (const uint8_t option : {0x80, 0x20, 0x10}) {
        if ((flags & option) != 0) {
            h.insert(h.end(), {0x11, 0x22, 0x33, 0x44});
        }
    }
    return h;
}

std::vector<uint8_t> erspan_ii_header() {
    return {0x10, 0x64, 0x00, 0x01, 0x00, 0x00, 0x00, 0x05};  // version 1, VLAN 100, session 1, index 5
}

std::vector<uint8_t> erspan_iii_header(bool platform_subheader) {
    std::vector<uint8_t> h = {0x20, 0x64, 0x00, 0x01, 0x12, 0x34, 0x56, 0x78, 0x00, 0x00, 0x00, 0x00};
    if (platform_subheader) {
        // Sets the flag that announces the platform subheader, then appends its 8 bytes.
        h[11] = 0x01;
        h.insert(h.end(), {0x08, 0x00, 0x00, 0x00, 0xAB, 0xCD, 0xEF, 0x01});
    }
    return h;
}

std::vector<uint8_t> vxlan_header() {
    return {0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x2A, 0x00};  // VNI 42
}

std::vector<uint8_t> geneve_header(uint16_t type, uint8_t option_words) {
    // The first byte is the option length in 4-byte words, and each word is filled by the loop:
    // two words give an 8-byte base plus 8 bytes of options.
    std::vector<uint8_t> h = concat({{option_words, 0x00}, be16(type), {0x00, 0x00, 0x2A, 0x00}});
    for (uint8_t i = 0; i < option_words; ++i) {
        h.insert(h.end(), {0x01, 0x02, 0x80, 0x00});
    }
    return h;
}

std::vector<uint8_t> gtpu_header(uint8_t message, std::vector<uint8_t> extensions, uint8_t first_extension_type) {
    // The GTP length field is left zero.
    std::vector<uint8_t> h = {0x30, message, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07};  // TEID 7
    if (!extensions.empty()) {
        // The E flag announces extensions; the 4 bytes after the base header are sequence number,
        // N-PDU number and the type of the first extension. extensions must already be fully
        // encoded.
        h[0] |= 0x04;
        h.insert(h.end(), {0x00, 0x00, 0x00, first_extension_type});
        h.insert(h.end(), extensions.begin(), extensions.end());
    }
    return h;
}

std::vector<uint8_t> mpls_labels(std::initializer_list<uint32_t> labels) {
    std::vector<uint8_t> out;
    size_t left = labels.size();
    for (const uint32_t label : labels) {
        // Label in the top 20 bits, the bottom-of-stack bit only on the last entry, TTL in the low
        // byte: label 16 last gives 0x00010140.
        const uint32_t entry = label << 12 | (--left == 0 ? 1u << 8 : 0u) | 64;  // TTL 64
        out.insert(out.end(), {static_cast<uint8_t>(entry >> 24), static_cast<uint8_t>(entry >> 16),
                               static_cast<uint8_t>(entry >> 8), static_cast<uint8_t>(entry)});
    }
    return out;
}

namespace {

// The Ethernet type that starts `how`, and the bytes between it and the IP packet.
struct type_chain {
    uint16_t type;
    std::vector<uint8_t> bytes;
};

// The plain case returns the IP type itself with no bytes between; every other case ends its bytes
// just where the IP packet starts.
type_chain chain_for(carried how, bool v4) {
    const uint16_t ip_type = v4 ? 0x0800 : 0x86DD;
    const std::vector<uint8_t> ppp_ip = be16(v4 ? 0x0021 : 0x0057);
    const std::vector<uint8_t> pppoe = {0x11, 0x00, 0x2b, 0x0c, 0x05, 0xdc};  // version and type, code, session, length
    switch (how) {
    case carried::vlan:
        // A VLAN tag: tag control 0x0007, then the inner type.
        return {0x8100, concat({{0x00, 0x07}, be16(ip_type)})};
    case carried::mpls:
        return {0x8847, mpls_labels({16, 17})};
    case carried::pppoe:
        // PPPoE session header, then the PPP protocol number for IPv4 or IPv6.
        return {0x8864, concat({pppoe, ppp_ip})};
    case carried::pppoe_mpls:
        // PPP protocol 0x0281 here and in link_frame's PPP case announces the MPLS stack that
        // follows.
        return {0x8864, concat({pppoe, be16(0x0281), mpls_labels({16, 17})})};
    case carried::arista:  // subtype 1, a 64-bit timestamp
        return {0xD28B, concat({{0x00, 0x01, 0x00, 0x10, 0x5c, 0xee, 0xed, 0x57, 0x38, 0x4f, 0x59, 0xc8},
                                be16(0x8100),
                                {0x00, 0x07},
                                be16(ip_type)})};
    case carried::macsec:  // SC set, E clear: the packet number, the SCI, then the type
        return {0x88E5, concat({{0x20, 0x00, 0x00, 0x00, 0x00, 0x44, 0x2e, 0xb7, 0x3f, 0x39, 0x95, 0xc3, 0x00, 0x01},
                                be16(ip_type)})};
    case carried::nsh:  // 3 words: MD type 2, the next protocol, the path, one word of metadata
        return {0x894F,
                {0x00, 0x03, 0x02, static_cast<uint8_t>(v4 ? 1 : 2), 0x00, 0x00, 0x2a, 0xff, 0x01, 0x02, 0x03, 0x04}};
    case carried::plain:
        break;
    }
    return {ip_type, {}};
}

// Little-endian, for the NFLOG record fields.
void put_le16(std::vector<uint8_t> &out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v));
    out.push_back(static_cast<uint8_t>(v >> 8));
}

// A QoS data frame to the distribution system, then LLC/SNAP.
std::vector<uint8_t> wlan_data_frame(uint16_t type, const std::vector<uint8_t> &payload) {
    // Frame control and duration bytes; the rest up to 24 bytes is filled with 0x5a, then 8 bytes
    // of LLC/SNAP precede the type.
    std::vector<uint8_t> f = {0x88, 0x01, 0x2c, 0x00};
    f.resize(24, 0x5a);  // three addresses and the sequence control
    f.insert(f.end(), {0x00, 0x00, 0xAA, 0xAA, 0x03, 0x00, 0x00, 0x00});
    return concat({f, be16(type), payload});
}

// Flags, rate and channel: 14 bytes.
const std::vector<uint8_t> RADIOTAP_HEADER = {0x00, 0x00, 0x0e, 0x00, 0x0e, 0x00, 0x00,
                                              0x00, 0x00, 0x0c, 0x6c, 0x09, 0xa0, 0x00};

// A packet-header record, a prefix record of 7 bytes (padded to 8), then the
// payload record; their lengths and types little-endian, as libpcap hands
// them over on this machine.
std::vector<uint8_t> nflog_frame(const std::vector<uint8_t> &ip, bool v4) {
    // Address family, version and resource id, then the records the comment above lists.
    std::vector<uint8_t> f = {static_cast<uint8_t>(v4 ? 2 : 10), 0, 0, 0};
    put_le16(f, 8), put_le16(f, 1);
    f.insert(f.end(), {static_cast<uint8_t>(v4 ? 0x08 : 0x86), static_cast<uint8_t>(v4 ? 0x00 : 0xDD), 3, 0});
    put_le16(f, 7), put_le16(f, 10);
    f.insert(f.end(), {'a', 'b', 0, 0});
    put_le16(f, static_cast<uint16_t>(4 + ip.size())), put_le16(f, 9);
    f = concat({f, ip});
    // Pads the payload record to a 4-byte boundary: a 41-byte IP packet makes 24 + 41 = 65 bytes,
    // padded to 68.
    f.resize((f.size() + 3) & ~size_t{3}, 0);
    return f;
}

// The 108-byte header of macOS's packet tap, naming an Ethernet frame on en0.
std::vector<uint8_t> pktap_header() {
    std::vector<uint8_t> h = {108, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 'e', 'n', '0'};
    h.resize(108, 0);
    return h;
}

// 61 bytes, padded to 64: length, family, action, reason, then names and rule numbers.
std::vector<uint8_t> pflog_header(bool v4) {
    std::vector<uint8_t> h = {61, static_cast<uint8_t>(v4 ? 2 : 24), 0, 1, 'e', 'm', '0'};
    h.resize(64, 0);
    return h;
}

}  // namespace

// Link types whose frames carry IP with no Ethernet type field can hold only plain IP; PPP also
// names MPLS by protocol number. Every other link type here carries a type field, so any chain
// fits.
bool link_carries(int datalink, carried how) {
    switch (datalink) {
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
    case DLT_NULL:
    case DLT_LOOP:
    case DLT_NFLOG:
    case DLT_PFLOG:
    case DLT_IPNET:
    case DLT_SLIP:
        return how == carried::plain;
    case DLT_PPP:
    case DLT_PPP_SERIAL:
        return how == carried::plain || how == carried::mpls;
    default:
        return true;
    }
}

std::vector<uint8_t> link_frame(int datalink, const std::vector<uint8_t> &ip, carried how) {
    EXPECT_TRUE(link_carries(datalink, how)) << datalink;
    // The IP version comes from the high nibble of the first byte; an empty packet is treated as
    // IPv6.
    const bool v4 = !ip.empty() && ip[0] >> 4 == 4;
    const type_chain chain = chain_for(how, v4);
    const std::vector<uint8_t> typed = concat({chain.bytes, ip});  // all that follows the Ethernet type
    switch (datalink) {
    case DLT_RAW:
    case DLT_IPV4:
    case DLT_IPV6:
        return ip;
    case DLT_NULL:  // captured on a little-endian host; 28 is FreeBSD's AF_INET6
        return concat({{static_cast<uint8_t>(v4 ? 2 : 28), 0, 0, 0}, ip});
    case DLT_LOOP:
        // A 4-byte address family in network byte order, unlike DLT_NULL's host order.
        return concat({{0, 0, 0, static_cast<uint8_t>(v4 ? 2 : 24)}, ip});
    case DLT_PPP:
    case DLT_PPP_SERIAL:
        return concat(
            {{0xFF, 0x03},
             how == carried::mpls ? concat({be16(0x0281), mpls_labels({16, 17})}) : be16(v4 ? 0x0021 : 0x0057),
             ip});
    case DLT_C_HDLC:
        // Address 0x0F and control 0, then the Ethernet type.
        return concat({{0x0F, 0x00}, be16(chain.type), typed});
    case DLT_LINUX_SLL:
        // A 14-byte cooked header of filler bytes ending in the protocol type; SLL2 below puts the
        // type first, in a 20-byte header.
        return concat({std::vector<uint8_t>(14, 0x01), be16(chain.type), typed});
    case DLT_LINUX_SLL2:
        return concat({be16(chain.type), std::vector<uint8_t>(18, 0x02), typed});
    case DLT_IPOIB:
        // 40 bytes of filler, the type, then 2 reserved bytes.
        return concat({std::vector<uint8_t>(40, 0x03), be16(chain.type), {0, 0}, typed});
    case DLT_IEEE802_11:
        return wlan_data_frame(chain.type, typed);
    case DLT_IEEE802_11_RADIO:
        return concat({RADIOTAP_HEADER, wlan_data_frame(chain.type, typed)});
    case DLT_NFLOG:
        return nflog_frame(ip, v4);
    case DLT_USER2:
#if DLT_PKTAP != DLT_USER2
    case DLT_PKTAP:
#endif
        return concat({pktap_header(), ethernet(chain.type, typed)});
    case DLT_PFLOG:
        return concat({pflog_header(v4), ip});
    case DLT_FRELAY:  // IP by its NLPID, anything else behind SNAP after a padding byte
        if (how == carried::plain) {
            return concat({{0x18, 0x41, 0x03, static_cast<uint8_t>(v4 ? 0xCC : 0x8E)}, ip});
        }
        return concat({{0x18, 0x41, 0x03, 0x00, 0x80, 0x00, 0x00, 0x00}, be16(chain.type), typed});
    case DLT_IPNET:  // version, family, type, length, interface and zone numbers
        return concat(
            {{1, static_cast<uint8_t>(v4 ? 2 : 26), 0, 0, 0, 0, 0, 0x54, 0, 0, 0, 2}, std::vector<uint8_t>(12, 0), ip});
    case DLT_SLIP:  // the direction, then room for a compressed header
        return concat({{1}, std::vector<uint8_t>(15, 0), ip});
    case DLT_DSA_TAG_BRCM:
    case DLT_DSA_TAG_DSA: {
        auto f = ethernet(chain.type, typed);
        // The switch tag goes between the MAC addresses and the type, at byte 12; EDSA below
        // inserts an 8-byte tag at the same place.
        f.insert(f.begin() + 12, {0xc0, 0x0a, 0x00, 0x00});
        return f;
    }
    case DLT_DSA_TAG_BRCM_PREPEND:
        // This tag precedes the whole Ethernet frame instead.
        return concat({{0x20, 0x00, 0x00, 0x01}, ethernet(chain.type, typed)});
    case DLT_DSA_TAG_EDSA: {
        auto f = ethernet(chain.type, typed);
        f.insert(f.begin() + 12, {0xda, 0xda, 0x00, 0x00, 0xc0, 0x0a, 0x00, 0x00});
        return f;
    }
    default:
        return ethernet(chain.type, typed);
    }
}

namespace {

void put_be16(std::vector<uint8_t> &bytes, size_t at, uint16_t value) {
    bytes[at] = static_cast<uint8_t>(value >> 8);
    bytes[at + 1] = static_cast<uint8_t>(value);
}

void set_ipv4_checksum(std::vector<uint8_t> &header) {
    // The checksum field must be zero while summing, or a stale value would enter the sum.
    put_be16(header, 10, 0);
    uint32_t sum = 0;
    for (size_t i = 0; i + 1 < header.size(); i += 2) {
        sum += static_cast<uint32_t>(header[i] << 8 | header[i + 1]);
    }
    // Folds carries back into 16 bits: 0x1A003 becomes 0xA003 + 1 = 0xA004, then the sum is
    // complemented.
    while (sum > 0xFFFF) {
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    put_be16(header, 10, static_cast<uint16_t>(~sum));
}

}  // namespace

std::vector<test_packet> ip_fragments(const std::string &source, const std::string &destination, uint8_t protocol,
                                      uint32_t identification, const std::vector<uint8_t> &payload, size_t pieces) {
    const bool v4 = source.find(':') == std::string::npos;
    // Fragment offsets count 8-byte units, so each piece but the last is the even share rounded up
    // to a multiple of 8: 100 bytes in 3 pieces gives 40, 40 and 20, at offsets 0, 40 and 80.
    const size_t piece = pieces == 1 ? payload.size() : (payload.size() / pieces + 7) & ~size_t{7};
    EXPECT_TRUE(pieces >= 1 && piece * (pieces - 1) < payload.size()) << "too little payload for the pieces";
    std::vector<test_packet> frames;
    for (size_t k = 0; k < pieces; ++k) {
        const size_t at = k * piece;
        const size_t length = k + 1 == pieces ? payload.size() - at : piece;
        const std::vector<uint8_t> data(payload.begin() + static_cast<long>(at),
                                        payload.begin() + static_cast<long>(at + length));
        const bool more = k + 1 < pieces;
        if (v4) {
            auto header = ipv4_header(source, destination, protocol);
            put_be16(header, 2, static_cast<uint16_t>(20 + length));
            put_be16(header, 4, static_cast<uint16_t>(identification));
            // More-fragments flag 0x2000 with the offset in 8-byte units; offset 40 gives 5.
            put_be16(header, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | at / 8));
            set_ipv4_checksum(header);
            frames.push_back({0, 0, 0, ethernet(0x0800, concat({header, data}))});
            continue;
        }
        // A single piece needs no fragment header, so an unfragmented IPv6 packet is built.
        if (pieces == 1) {
            auto header = ipv6_header(source, destination, protocol);
            put_be16(header, 4, static_cast<uint16_t>(length));
            frames.push_back({0, 0, 0, ethernet(0x86DD, concat({header, data}))});
            continue;
        }
        // Next header 44 is the IPv6 fragment header, whose 8 bytes count in the payload length.
        auto header = ipv6_header(source, destination, 44);
        put_be16(header, 4, static_cast<uint16_t>(8 + length));
        std::vector<uint8_t> fragment = {protocol, 0, 0, 0};
        // Since at is a multiple of 8, its low three bits are free for the more-fragments flag,
        // leaving the offset in the upper 13 bits; the 32-bit identification follows.
        put_be16(fragment, 2, static_cast<uint16_t>(at | (more ? 1 : 0)));
        fragment = concat(
            {fragment, be16(static_cast<uint16_t>(identification >> 16)), be16(static_cast<uint16_t>(identification))});
        frames.push_back({0, 0, 0, ethernet(0x86DD, concat({header, fragment, data}))});
    }
    return frames;
}

test_packet tcp4(const std::string &source, uint16_t sport, const std::string &destination, uint16_t dport) {
    return {0, 0, 0, ethernet(0x0800, concat({ipv4_header(source, destination, 6), tcp_header(sport, dport)}))};
}

test_packet udp4(const std::string &source, const std::string &destination) {
    // The UDP header is 8 zero bytes, ports included.
    return {0, 0, 0, ethernet(0x0800, concat({ipv4_header(source, destination, 17), std::vector<uint8_t>(8)}))};
}

test_packet tcp6(const std::string &source, uint16_t sport, const std::string &destination, uint16_t dport) {
    return {0, 0, 0, ethernet(0x86DD, concat({ipv6_header(source, destination, 6), tcp_header(sport, dport)}))};
}

test_packet arp_frame() {
    // An ARP type with a 28-byte body of ones; no field is meaningful.
    return {0, 0, 0, ethernet(0x0806, std::vector<uint8_t>(28, 1))};
}

std::optional<std::vector<std::string>> corpus_captures() {
    const std::filesystem::path corpus = CORPUS_DIR;
    // No corpus directory gives nullopt, so tests can tell "no corpus" from a corpus with no
    // captures.
    if (!std::filesystem::is_directory(corpus)) {
        return std::nullopt;
    }
    std::vector<std::string> captures;
    for (const auto &entry : std::filesystem::directory_iterator(corpus)) {
        // Any name containing ".pcap" matches, so .pcapng files are listed too.
        if (entry.path().filename().string().find(".pcap") != std::string::npos) {
            captures.push_back(entry.path().string());
        }
    }
    // Sorted so tests walk the captures in the same order on every run.
    std::sort(captures.begin(), captures.end());
    return captures;
}

bool have_tshark() {
    // tshark counts as present only if it runs and exits with 0.
    return std::system("tshark -v >/dev/null 2>&1") == 0;
}

std::vector<std::string> tshark_fields(const std::string &capture, const std::string &filter,
                                       const std::vector<std::string> &fields, bool unreadable_allowed) {
    // The capture and filter are placed inside single quotes for the shell; stderr is discarded.
    // With -T fields tshark prints one line per matching packet, the fields separated by tabs.
    std::string command = "tshark -n -r '" + capture + "' -Y '" + filter + "' -T fields";
    for (const std::string &field : fields) {
        command += " -e " + field;
    }
    command += " 2>/dev/null";
    std::vector<std::string> lines;
    FILE *output = popen(command.c_str(), "r");
    EXPECT_NE(output, nullptr) << command;
    if (output == nullptr) {
        return lines;
    }
    std::string line;
    for (int c = std::fgetc(output); c != EOF; c = std::fgetc(output)) {
        if (c == '\n') {
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(static_cast<char>(c));
        }
    }
    // A non-zero exit fails the test unless the caller allows captures tshark cannot read fully.
    const int status = pclose(output);
    EXPECT_TRUE(status == 0 || unreadable_allowed) << command;
    return lines;
}

scratch_dir::scratch_dir() {
    char pattern[] = "/tmp/flowdeal-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    EXPECT_NE(made, nullptr);
    // Falls back to /tmp after recording a failure if mkdtemp fails.
    path = made != nullptr ? made : "/tmp";
}

scratch_dir::~scratch_dir() {
    std::error_code ignored;
    // Removes the directory and everything in it; errors are ignored so a destructor never throws.
    std::filesystem::remove_all(path, ignored);
}
