// Writes a synthetic Ethernet trace for benchmarks and the demo.
//
// Flows follow a skewed size law: every flow has at least one packet and the
// rest are drawn from a Zipf law over the flows, so a few flows are huge and
// most are tiny, as on real links. Both directions of each flow appear. The
// same arguments always give the same bytes: the generator uses its own
// random numbers, not the standard library's distributions.
#include "dissect/bytes.h"

#include <pcap/pcap.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Settings from the command line. Each share is compared against a random_unit draw, so 0 turns a
// feature off and 1 applies it to every candidate.
struct trace_settings {
    uint64_t packets = 1000;
    uint64_t flows = 100;
    uint32_t snaplen = 65535;
    double ipv6_share = 0.2;
    double vlan_share = 0.1;
    double other_share = 0.0;     // non-IP frames (ARP) among all packets
    double fragment_share = 0.0;  // IP packets of 256 payload bytes or more sent in 2 to 5 fragments
    double zipf = 1.1;
    uint64_t clients = 0;  // distinct client addresses; 0: a quarter of the flows
    uint64_t servers = 4096;
    uint64_t seed = 1;
    const char *output = nullptr;
};

// The one generator state every draw advances. main seeds it from --seed before any draw, and the
// order of draws across make_flows, make_schedule and the packet loop fixes the bytes, so adding
// or moving a draw changes every later packet.
uint64_t rng_state = 0;

uint64_t next_random() {  // splitmix64
    uint64_t z = (rng_state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

// Takes the high 64 bits of the draw's 128-bit product with n, which gives a value in [0, n)
// without a modulo; n of 0 gives 0.
uint64_t random_below(uint64_t n) {
    return static_cast<uint64_t>((static_cast<unsigned __int128>(next_random()) * n) >> 64);
}

// Keeps the top 53 bits and scales them by 2^-53, so the result lies in [0, 1) and never reaches
// 1.
double random_unit() {
    return static_cast<double>(next_random() >> 11) * 0x1.0p-53;
}

// Uses no generator state, so the same seed always gives the same IPv6 address bits.
uint64_t mix(uint64_t x) {
    x ^= x >> 33;
    x *= 0xFF51AFD7ED558CCDu;
    x ^= x >> 33;
    x *= 0xC4CEB9FE1A85EC53u;
    return x ^ (x >> 33);
}

enum class transport : uint8_t { tcp, udp, icmp };

// One connection's shape, drawn once by make_flows; only sent changes while its packets are built.
struct flow {
    bool ipv6;
    bool vlan;
    transport proto;
    uint32_t client;  // address seed
    uint32_t server;
    uint16_t client_port;
    uint16_t server_port;
    uint32_t sent;  // packets so far, to alternate directions
};

// Exit status 2 covers an unknown flag, a flag without a value, a second output name and rejected
// settings.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: make_trace [--packets N] [--flows N] [--snaplen N] [--ipv6 SHARE] [--vlan SHARE]\n"
                 "                  [--other SHARE] [--fragments SHARE] [--zipf S] [--clients N] [--servers N]\n"
                 "                  [--seed N] output.pcap\n");
    std::exit(2);
}

trace_settings parse_arguments(int argc, char **argv) {
    trace_settings s;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A flag given as the last argument has no value and falls to the output or usage branch.
        // A malformed number parses as 0, which the checks below reject for flows, snaplen and
        // servers.
        const bool has_value = i + 1 < argc;
        if (a == "--packets" && has_value) {
            s.packets = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--flows" && has_value) {
            s.flows = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--snaplen" && has_value) {
            s.snaplen = static_cast<uint32_t>(std::strtoul(argv[++i], nullptr, 10));
        } else if (a == "--ipv6" && has_value) {
            s.ipv6_share = std::strtod(argv[++i], nullptr);
        } else if (a == "--vlan" && has_value) {
            s.vlan_share = std::strtod(argv[++i], nullptr);
        } else if (a == "--other" && has_value) {
            s.other_share = std::strtod(argv[++i], nullptr);
        } else if (a == "--fragments" && has_value) {
            s.fragment_share = std::strtod(argv[++i], nullptr);
        } else if (a == "--zipf" && has_value) {
            s.zipf = std::strtod(argv[++i], nullptr);
        } else if (a == "--clients" && has_value) {
            s.clients = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--servers" && has_value) {
            s.servers = std::strtoull(argv[++i], nullptr, 10);
        } else if (a == "--seed" && has_value) {
            s.seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (s.output == nullptr && a.size() > 0 && a[0] != '-') {
            s.output = argv[i];
        } else {
            usage();
        }
    }
    // packets must reach flows because make_schedule gives every flow one packet before drawing
    // the rest.
    if (s.output == nullptr || s.flows == 0 || s.packets < s.flows || s.snaplen < 64 || s.servers == 0) {
        usage();
    }
    return s;
}

std::vector<flow> make_flows(const trace_settings &s) {
    // 443 appears three times, so about three flows in ten draw it.
    static constexpr uint16_t server_ports[] = {80, 443, 443, 443, 22, 25, 53, 8080, 993, 3306};
    std::vector<flow> flows(s.flows);
    for (uint64_t i = 0; i < s.flows; ++i) {
        flow &f = flows[i];
        f.ipv6 = random_unit() < s.ipv6_share;
        f.vlan = random_unit() < s.vlan_share;
        const double kind = random_unit();
        // About 85% of flows are TCP, 12% UDP and 3% ICMP.
        f.proto = kind < 0.85 ? transport::tcp : kind < 0.97 ? transport::udp : transport::icmp;
        // Clients are many, servers few, as addresses cluster on real links.
        f.client = static_cast<uint32_t>(random_below(s.clients != 0 ? s.clients : s.flows / 4 + 16));
        f.server = static_cast<uint32_t>(random_below(s.servers));
        // 64512 values starting at 1024 cover ports 1024 to 65535.
        f.client_port = static_cast<uint16_t>(1024 + random_below(64512));
        f.server_port = server_ports[random_below(std::size(server_ports))];
        f.sent = 0;
    }
    return flows;
}

// Which flow each packet belongs to, in time order: one packet for every flow,
// the rest by the Zipf law, then shuffled.
std::vector<uint32_t> make_schedule(const trace_settings &s) {
    // Running sums of 1/(i+1)^zipf, so flow 0 weighs most; with zipf 1.1, flow 0 weighs 1 and flow
    // 1 about 0.47.
    std::vector<double> cumulative(s.flows);
    double total = 0;
    for (uint64_t i = 0; i < s.flows; ++i) {
        total += 1.0 / std::pow(static_cast<double>(i + 1), s.zipf);
        cumulative[i] = total;
    }
    std::vector<uint32_t> schedule(s.packets);
    // These first entries guarantee each flow at least one packet; the shuffle below scatters
    // them.
    for (uint64_t i = 0; i < s.flows; ++i) {
        schedule[i] = static_cast<uint32_t>(i);
    }
    for (uint64_t i = s.flows; i < s.packets; ++i) {
        const double x = random_unit() * total;
        // lower_bound picks the first sum at or above x, so each flow is chosen in proportion to
        // its weight; the min keeps a rounding overshoot on the last flow.
        const auto it = std::lower_bound(cumulative.begin(), cumulative.end(), x);
        schedule[i] = static_cast<uint32_t>(std::min<uint64_t>(it - cumulative.begin(), s.flows - 1));
    }
    // A Fisher-Yates shuffle over the whole schedule, the guaranteed packets included.
    for (uint64_t i = s.packets - 1; i > 0; --i) {
        std::swap(schedule[i], schedule[random_below(i + 1)]);
    }
    return schedule;
}

// Frame length on the wire: many small acknowledgements, some mid-size, many full.
uint32_t draw_frame_length() {
    // Shares: 40% are 60 to 79 bytes, 15% are 100 to 599, 7% are 600 to 1499, and the remaining
    // 38% are 1514.
    const double x = random_unit();
    if (x < 0.40) {
        return static_cast<uint32_t>(60 + random_below(20));
    }
    if (x < 0.55) {
        return static_cast<uint32_t>(100 + random_below(500));
    }
    if (x < 0.62) {
        return static_cast<uint32_t>(600 + random_below(900));
    }
    return 1514;
}

void put_address(uint8_t *p, bool ipv6, bool server, uint32_t seed) {
    if (ipv6) {
        // seed * 2 + server gives a client and a server with the same seed different interface
        // bits.
        const uint64_t h = mix(seed * 2 + server);
        store_be32(p, 0x20010db8);
        store_be32(p + 4, server ? 0x00000001 : 0x00010000 | (seed >> 16));
        store_be32(p + 8, static_cast<uint32_t>(h >> 32));
        store_be32(p + 12, server ? seed : static_cast<uint32_t>(h));
    } else {
        // IPv4 servers take 192.168 plus the seed's low 16 bits, and clients take 10 plus its low
        // 24 bits.
        store_be32(p, server ? 0xC0A80000u | (seed & 0xFFFF) : 0x0A000000u | (seed & 0xFFFFFF));
    }
}

// Builds one frame of the flow in buffer and returns its length on the wire.
uint32_t build_ip_frame(flow &f, uint8_t *frame) {
    // The first packet always comes from the client. After that, even counts come from the client
    // and odd counts from the server, with a one-in-five flip; sent is tested before the
    // increment.
    const bool from_client = f.sent == 0 || (f.sent % 2 == 0) != (random_unit() < 0.2);
    ++f.sent;
    uint32_t length = draw_frame_length();
    // Clearing the largest frame plus a VLAN tag leaves every field and payload byte not written
    // below at zero.
    std::memset(frame, 0, 1514 + 4);
    // Both directions use the same MAC pair, taken from the flow's server and client seeds.
    store_be32(frame, 0x00163e00 | (f.server & 0xff));
    store_be16(frame + 4, f.client);
    store_be32(frame + 6, 0x00163e01);
    store_be16(frame + 10, f.server);
    uint8_t *p = frame + 12;
    // The tag goes before the EtherType with an ID of 100 to 199, and the wire length grows by its
    // 4 bytes.
    if (f.vlan) {
        store_be16(p, 0x8100);
        store_be16(p + 2, 100 + (f.server % 100));
        p += 4;
        length += 4;
    }
    // The IP protocol numbers: 6 TCP, 17 UDP, and 1 for ICMP or 58 for ICMPv6.
    const uint8_t proto = f.proto == transport::tcp ? 6 : f.proto == transport::udp ? 17 : (f.ipv6 ? 58 : 1);
    uint8_t *ip = p + 2;
    uint8_t *l4;
    // header_end is the IP header's offset, 14 or 18 after a tag.
    const uint32_t header_end = static_cast<uint32_t>(ip - frame);
    if (f.ipv6) {
        // The length is raised to hold the IP header and a 20-byte transport header: with a tag,
        // IPv6 needs at least 18 + 40 + 20 = 78 bytes. The payload length excludes the fixed 40
        // bytes.
        length = std::max<uint32_t>(length, header_end + 40 + 20);
        store_be16(p, 0x86DD);
        store_be32(ip, 0x60000000);
        store_be16(ip + 4, length - header_end - 40);
        ip[6] = proto;
        ip[7] = 64;
        // The source is always the sender's address in the sender's role, and the destination the
        // other end's.
        put_address(ip + 8, true, !from_client, from_client ? f.client : f.server);
        put_address(ip + 24, true, from_client, from_client ? f.server : f.client);
        l4 = ip + 40;
    } else {
        length = std::max<uint32_t>(length, header_end + 20 + 20);
        store_be16(p, 0x0800);
        ip[0] = 0x45;
        store_be16(ip + 2, length - header_end);
        ip[8] = 64;
        ip[9] = proto;
        put_address(ip + 12, false, !from_client, from_client ? f.client : f.server);
        put_address(ip + 16, false, from_client, from_client ? f.server : f.client);
        l4 = ip + 20;
    }
    if (f.proto != transport::icmp) {
        store_be16(l4, from_client ? f.client_port : f.server_port);
        store_be16(l4 + 2, from_client ? f.server_port : f.client_port);
        if (f.proto == transport::tcp) {
            // The sequence advances 1448 a packet; 0x50 is a five-word header and 0x10 the ACK
            // flag.
            store_be32(l4 + 4, f.sent * 1448);
            l4[12] = 0x50;
            l4[13] = 0x10;
        } else {
            // The UDP length runs from its header to the end of the wire frame.
            store_be16(l4 + 4, length - static_cast<uint32_t>(l4 - frame));
        }
    } else {
        // Echo request and reply: 128 and 129 for ICMPv6, 8 and 0 for IPv4.
        l4[0] = f.ipv6 ? (from_client ? 128 : 129) : (from_client ? 8 : 0);
    }
    return length;
}

// A broadcast ARP request padded to 60 bytes, asking between two random 10.0.0.x addresses.
uint32_t build_arp_frame(uint8_t *frame) {
    std::memset(frame, 0, 60);
    std::memset(frame, 0xff, 6);
    store_be32(frame + 6, 0x00163e02);
    store_be16(frame + 12, 0x0806);
    store_be16(frame + 14, 1);
    store_be16(frame + 16, 0x0800);
    frame[18] = 6;
    frame[19] = 4;
    store_be16(frame + 20, 1);
    store_be32(frame + 28, 0x0A000000u | static_cast<uint32_t>(random_below(256)));
    store_be32(frame + 38, 0x0A000000u | static_cast<uint32_t>(random_below(256)));
    return 60;
}

// Writes the IP packet in `frame` (`length` bytes on the wire) as 2 to 5
// fragments, in order, as a stack sends a datagram too big for the path.
// The first holds the whole transport header.
void dump_fragments(pcap_dumper_t *out, pcap_pkthdr &header, const uint8_t *frame, uint32_t length, uint32_t snaplen,
                    uint32_t identification) {
    // The IP header follows a VLAN tag at 18, else at 14; its version nibble picks 40 or 20 header
    // bytes.
    const uint32_t ip = (frame[12] == 0x81 && frame[13] == 0x00) ? 18 : 14;
    const bool ipv6 = frame[ip] >> 4 == 6;
    const uint32_t ip_header = ipv6 ? 40 : 20;
    const uint32_t payload = length - ip - ip_header;
    uint32_t pieces = static_cast<uint32_t>(2 + random_below(4));
    // Offsets count 8-byte units, so the piece is rounded up to a multiple of 8, then the count is
    // recomputed. For a 1460-byte payload and 4 pieces, the piece is 368 and the sizes are 368,
    // 368, 368 and 356.
    const uint32_t piece = (payload / pieces + 7) & ~7u;
    pieces = (payload + piece - 1) / piece;
    // One static buffer is reused, so each fragment is written out before the next is built.
    static uint8_t fragment[2048];
    for (uint32_t k = 0; k < pieces; ++k) {
        const uint32_t at = k * piece;
        const uint32_t size = std::min(piece, payload - at);
        const bool more = k + 1 < pieces;
        // The headers are recopied each time because the last fragment rewrote their fields.
        std::memcpy(fragment, frame, ip + ip_header);
        uint8_t *h = fragment + ip;
        uint32_t data = ip + ip_header;
        if (ipv6) {
            // The payload length counts the 8-byte fragment header. That header takes the original
            // next header, and the IP header's becomes 44. Because at is a multiple of 8, at |
            // more places the offset and the more-fragments bit correctly.
            store_be16(h + 4, 8 + size);
            uint8_t *f = h + 40;
            f[0] = h[6];
            f[1] = 0;
            store_be16(f + 2, at | (more ? 1 : 0));
            store_be32(f + 4, identification);
            h[6] = 44;
            data += 8;
        } else {
            store_be16(h + 2, 20 + size);
            store_be16(h + 4, identification);
            // 0x2000 is the more-fragments flag and the offset is in 8-byte units. The checksum
            // field is zeroed before the 20 header bytes are summed, and the carries are folded
            // twice.
            store_be16(h + 6, (more ? 0x2000 : 0) | at / 8);
            store_be16(h + 10, 0);
            uint32_t sum = 0;
            for (uint32_t i = 0; i < 20; i += 2) {
                sum += static_cast<uint32_t>(h[i] << 8 | h[i + 1]);
            }
            sum = (sum & 0xFFFF) + (sum >> 16);
            store_be16(h + 10, ~(sum + (sum >> 16)) & 0xFFFF);
        }
        std::memcpy(fragment + data, frame + ip + ip_header + at, size);
        header.len = data + size;
        header.caplen = std::min(header.len, snaplen);
        // Each fragment is stamped one microsecond after the last, carrying into seconds.
        if (++header.ts.tv_usec == 1000000) {
            header.ts.tv_usec = 0;
            ++header.ts.tv_sec;
        }
        pcap_dump(reinterpret_cast<u_char *>(out), &header, fragment);
    }
}

}  // namespace

int main(int argc, char **argv) {
    const trace_settings s = parse_arguments(argc, argv);
    rng_state = s.seed;
    std::vector<flow> flows = make_flows(s);
    const std::vector<uint32_t> schedule = make_schedule(s);

    // A dead handle gives the dumper the Ethernet link type and snaplen without capturing.
    pcap_t *dead = pcap_open_dead(DLT_EN10MB, static_cast<int>(s.snaplen));
    pcap_dumper_t *out = pcap_dump_open(dead, s.output);
    if (out == nullptr) {
        std::fprintf(stderr, "make_trace: %s\n", pcap_geterr(dead));
        return 1;
    }
    static uint8_t frame[2048];
    pcap_pkthdr header{};
    // A fixed start time keeps the same arguments giving the same bytes.
    header.ts.tv_sec = 1700000000;
    uint32_t identification = 1;
    for (const uint32_t flow_index : schedule) {
        // The draw happens only when the share is above 0, so a run without --other consumes no
        // draw here.
        const bool other = s.other_share > 0 && random_unit() < s.other_share;
        header.len = other ? build_arp_frame(frame) : build_ip_frame(flows[flow_index], frame);
        header.caplen = std::min(header.len, s.snaplen);
        // Gaps of 1 to 200 microseconds keep tv_usec from passing one second by more than a single
        // carry.
        header.ts.tv_usec += static_cast<suseconds_t>(1 + random_below(200));
        if (header.ts.tv_usec >= 1000000) {
            header.ts.tv_usec -= 1000000;
            ++header.ts.tv_sec;
        }
        // Only a share drawn here changes the bytes: without fragments, the trace of old.
        if (!other && s.fragment_share > 0 && header.len >= 18 + 40 + 256 && random_unit() < s.fragment_share) {
            // The identification rises once per fragmented datagram, so its fragments share one
            // value and no other datagram uses it.
            dump_fragments(out, header, frame, header.len, s.snaplen, identification++);
            continue;
        }
        pcap_dump(reinterpret_cast<u_char *>(out), &header, frame);
    }
    // Flushing before closing lets a failed write end the run with status 1.
    if (pcap_dump_flush(out) != 0) {
        std::perror("make_trace");
        return 1;
    }
    pcap_dump_close(out);
    pcap_close(dead);
    return 0;
}
