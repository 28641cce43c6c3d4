// Small traces written and read by the tests.
#pragma once

#include <pcap/pcap.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

struct test_packet {
    uint32_t seconds = 0;
    uint32_t micros = 0;
    uint32_t len = 0;            // on the wire; 0 means the size of bytes
    std::vector<uint8_t> bytes;  // captured bytes: caplen is their size
};

bool operator==(const test_packet &a, const test_packet &b);

// Writes a savefile byte by byte, so tests can also cut it anywhere.
// With nanoseconds set, the file has the nanosecond magic and `micros` holds nanoseconds.
std::vector<uint8_t> savefile_bytes(const std::vector<test_packet> &packets, uint32_t linktype = 1,
                                    uint32_t snaplen = 65535, bool nanoseconds = false);
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
void write_trace(const std::string &path, const std::vector<test_packet> &packets, uint32_t linktype = 1);
std::vector<uint8_t> read_file(const std::string &path);

// A pcapng file: one section, one interface of the given link type whose
// timestamps count 10^-`decimals` seconds (an if_tsresol option unless 6),
// and one enhanced packet block a packet; `micros` holds the fraction in those units.
std::vector<uint8_t> pcapng_bytes(const std::vector<test_packet> &packets, int decimals = 6, uint32_t linktype = 1);

// Reads a trace through libpcap; fails the test when it cannot be opened.
// With nanoseconds set, `micros` of each packet holds nanoseconds.
struct read_result {
    std::vector<test_packet> packets;
    int linktype = -1;
    bool read_error = false;
};
read_result read_trace(const std::string &path, bool nanoseconds = false);
// Every record libpcap hands over from an open trace, into `packets`; the
// status that ended the reading (PCAP_ERROR_BREAK at a clean end).
int read_packets(pcap_t *p, std::vector<test_packet> &packets);

// Writes bytes into a new FIFO from a child process; wait() reaps it.
struct fifo_feeder {
    std::string path;
    int pid = -1;
    fifo_feeder(const std::string &path, const std::vector<uint8_t> &bytes);
    void wait();
    ~fifo_feeder() { wait(); }
};

// Frame builders. Addresses are given as text ("10.0.0.1", "2001:db8::1").
std::vector<uint8_t> ipv4_header(const std::string &source, const std::string &destination, uint8_t protocol,
                                 uint8_t ihl = 5);
std::vector<uint8_t> ipv6_header(const std::string &source, const std::string &destination, uint8_t next_header);
std::vector<uint8_t> tcp_header(uint16_t source_port, uint16_t destination_port);
std::vector<uint8_t> ethernet(uint16_t type, const std::vector<uint8_t> &payload);
// How an IP packet is carried where a link header names it: straight away,
// behind an 802.1Q tag, an MPLS label stack of two entries, a PPPoE session,
// a PPPoE session holding a label stack, an Arista timestamp and an 802.1Q
// tag, a MACsec SecTAG (integrity only), or an NSH header with metadata.
enum class carried { plain, vlan, mpls, pppoe, pppoe_mpls, arista, macsec, nsh };
inline constexpr carried EVERY_CARRIER[] = {carried::plain,      carried::vlan,   carried::mpls,   carried::pppoe,
                                            carried::pppoe_mpls, carried::arista, carried::macsec, carried::nsh};
// Whether a link type's header can name each of those: by an Ethernet type,
// or (PPP) by a PPP protocol, which names no tags nor PPPoE.
bool link_carries(int datalink, carried how);
// An IP packet (IPv4 when its first nibble is 4, else IPv6) behind the link
// header of a libpcap DLT_ value, as a capture of that link type holds it.
std::vector<uint8_t> link_frame(int datalink, const std::vector<uint8_t> &ip, carried how = carried::plain);
// An MPLS label stack of the given labels; the last has the bottom-of-stack bit.
std::vector<uint8_t> mpls_labels(std::initializer_list<uint32_t> labels);
std::vector<uint8_t> concat(std::initializer_list<std::vector<uint8_t>> parts);
// Tunnel headers, each to be followed by what it carries.
std::vector<uint8_t> udp_header(uint16_t source_port, uint16_t destination_port);
// GRE version 0; `flags` is its first byte: checksum 0x80, key 0x20 and
// sequence 0x10 each add a 4-byte field.
std::vector<uint8_t> gre_header(uint16_t type, uint8_t flags = 0);
std::vector<uint8_t> erspan_ii_header();
// With the platform-specific subheader flag set, 8 bytes of it follow.
std::vector<uint8_t> erspan_iii_header(bool platform_subheader);
std::vector<uint8_t> vxlan_header();
std::vector<uint8_t> geneve_header(uint16_t type, uint8_t option_words = 0);
// GTP-U version 1. Extension headers are given whole (their lengths and next
// types set); the first one's type is given to the header, which then has the E flag.
std::vector<uint8_t> gtpu_header(uint8_t message = 255, std::vector<uint8_t> extensions = {},
                                 uint8_t first_extension_type = 0x85);
std::vector<uint8_t> be16(uint16_t value);

// One IP datagram (IPv4 when the addresses are) sent as Ethernet frames: its
// payload (a transport header and data) cut into `pieces` fragments, in
// order, each but the last a multiple of 8 bytes long. Lengths, offsets and
// the IPv4 checksum are set as a stack sets them; IPv4 keeps the low 16 bits
// of the identification. One piece is the whole datagram, unfragmented.
std::vector<test_packet> ip_fragments(const std::string &source, const std::string &destination, uint8_t protocol,
                                      uint32_t identification, const std::vector<uint8_t> &payload, size_t pieces);

test_packet tcp4(const std::string &source, uint16_t sport, const std::string &destination, uint16_t dport);
test_packet udp4(const std::string &source, const std::string &destination);
test_packet tcp6(const std::string &source, uint16_t sport, const std::string &destination, uint16_t dport);
test_packet arp_frame();

// The real captures in CORPUS_DIR (the FLOWDEAL_CORPUS_DIR option; by default
// ../shared/corpus beside the checkout), by name; none when the folder is not
// there, and a test that uses it skips, naming the folder.
std::optional<std::vector<std::string>> corpus_captures();

// Whether tshark is installed, to read captures independently of this program;
// a test that needs it skips when it is not.
bool have_tshark();
// The fields tshark gives for each packet of a capture that the display
// filter keeps: one line a packet, the fields tab-separated. Unless
// `unreadable_allowed`, tshark must read the capture to its end.
std::vector<std::string> tshark_fields(const std::string &capture, const std::string &filter,
                                       const std::vector<std::string> &fields, bool unreadable_allowed = false);

// A scratch directory removed when the test ends.
struct scratch_dir {
    std::string path;
    scratch_dir();
    ~scratch_dir();
    std::string operator/(const std::string &name) const { return path + "/" + name; }
};
