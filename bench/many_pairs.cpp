// Writes a savefile of many distinct pairs to standard output, so that a run
// with hundreds of millions of pairs needs no trace on disk:
//
//   many_pairs PAIRS [PACKETS_A_PAIR] | flowdeal - out%d 16
//
// Pair i is one IPv4 TCP connection from its own client address and port
// (a bijection of i, so no two pairs are one) to one of 4,096 servers; its
// packets alternate direction, and the pairs come in order of i, a pair's
// packets one after another. Every frame is 54 bytes: Ethernet, IPv4, TCP.
#include "dissect/bytes.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t FRAME = 54;
constexpr uint32_t RECORD = 16 + FRAME;

// A bijection of the low 40 bits: odd multipliers and xor-shifts within them.
uint64_t scramble(uint64_t x) {
    constexpr uint64_t MASK = (uint64_t{1} << 40) - 1;
    x = (x * 0x9E3779B97Fu) & MASK;
    x ^= x >> 21;
    x = (x * 0xC2B2AE3D27u) & MASK;
    return x ^ (x >> 17);
}

void write_record(std::vector<uint8_t> &out, uint64_t pair, uint64_t packet) {
    const uint64_t client = scramble(pair);
    const auto client_address = static_cast<uint32_t>(0x0A000000u | (client >> 16));  // 10.0.0.0/8
    const auto client_port = static_cast<uint32_t>(client & 0xFFFF);
    const auto server_address = static_cast<uint32_t>(0xC0A80000u | (pair % 4096));
    const bool reply = packet % 2 == 1;
    uint8_t r[RECORD] = {};
    const auto seconds = static_cast<uint32_t>(1700000000 + pair / 1000000);
    const auto micros = static_cast<uint32_t>(pair % 1000000);
    std::memcpy(r, &seconds, 4);
    std::memcpy(r + 4, &micros, 4);
    std::memcpy(r + 8, &FRAME, 4);
    std::memcpy(r + 12, &FRAME, 4);
    uint8_t *f = r + 16;
    store_be32(f, 0x00163e00);
    store_be32(f + 6, 0x00163e01);
    store_be16(f + 12, 0x0800);
    uint8_t *ip = f + 14;
    ip[0] = 0x45;
    store_be16(ip + 2, 40);
    ip[8] = 64;
    ip[9] = 6;
    store_be32(ip + 12, reply ? server_address : client_address);
    store_be32(ip + 16, reply ? client_address : server_address);
    uint8_t *tcp = ip + 20;
    store_be16(tcp, reply ? 443 : client_port);
    store_be16(tcp + 2, reply ? client_port : 443);
    tcp[12] = 0x50;
    tcp[13] = 0x10;
    out.insert(out.end(), r, r + RECORD);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: many_pairs PAIRS [PACKETS_A_PAIR] > trace.pcap\n");
        return 2;
    }
    const uint64_t pairs = std::strtoull(argv[1], nullptr, 10);
    const uint64_t packets = argc == 3 ? std::strtoull(argv[2], nullptr, 10) : 1;
    if (pairs > (uint64_t{1} << 40) || packets == 0) {
        std::fprintf(stderr, "many_pairs: at most 2^40 pairs, at least one packet a pair\n");
        return 2;
    }
    // The savefile header in this machine's byte order, as libpcap writes it.
    const uint32_t header[6] = {0xA1B2C3D4u, 2 | 4u << 16, 0, 0, 65535, 1};
    std::fwrite(header, sizeof header, 1, stdout);
    std::vector<uint8_t> out;
    out.reserve(1 << 20);
    for (uint64_t i = 0; i < pairs; ++i) {
        for (uint64_t k = 0; k < packets; ++k) {
            write_record(out, i, k);
        }
        if (out.size() >= (1 << 20) - 64 * RECORD) {
            if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size()) {
                return 1;
            }
            out.clear();
        }
    }
    if (std::fwrite(out.data(), 1, out.size(), stdout) != out.size() || std::fflush(stdout) != 0) {
        return 1;
    }
    return 0;
}
