// IP and what follows its header: the addresses, the IPv6 extension walk,
// fragments, the ports and the tunnels. Internal to dissect/.
#pragma once

#include "dissect/walk.h"

#include <array>
#include <cstdint>

// The addresses of an IP header (ip.cpp), cut to the run's prefixes; false
// when the header is not captured whole.
bool get_ipv4_endpoints(packet_bytes packet, uint16_t offset, endpoint &source, endpoint &destination);
bool get_ipv6_endpoints(packet_bytes packet, uint16_t offset, endpoint &source, endpoint &destination);
// Zeroes the address bytes from keep_bytes up to the family's full_bytes.
void mask_address(std::array<uint8_t, 16> &address, uint16_t keep_bytes, uint16_t full_bytes);

enum class fragment_kind : uint8_t {
    none,   // a whole datagram
    first,  // offset 0 with more fragments to come: it holds the transport header
    later,  // a nonzero offset: no transport header
};

// What follows an IP header that is captured whole: the header reached after
// any IPv6 extension headers, and whether the packet is a fragment.
struct ip_payload {
    uint8_t protocol;  // the header at offset: IPv4's protocol, or the last IPv6 next header reached
    uint32_t offset;   // may lie past the captured bytes
    fragment_kind fragment;
    // For a fragment, what names its datagram besides the addresses: IPv4's
    // protocol and 16-bit identification, or the IPv6 Fragment header's next
    // header and 32-bit identification.
    uint8_t datagram_protocol;
    uint32_t identification;
};

// The caller has checked that the IP header is captured (20 or 40 bytes).
ip_payload find_ip_payload(uint16_t protocol, packet_bytes packet, uint16_t offset);
// Where ports are taken: fills both ports from a TCP header captured whole
// (and under "--ports" from the first four bytes of a UDP, UDP-Lite, SCTP or
// DCCP header), or leaves both 0; a fragment then takes its datagram's pair
// where the fragment memory knows it.
void get_ports(uint16_t protocol, packet_bytes packet, uint16_t offset, endpoint &source, endpoint &destination);
// The same step for a header whose payload is already found, as "--inner"
// finds it for the tunnel look: the ports where ports are taken, and for a
// fragment its datagram's pair by the fragment memory, with or without ports.
// The caller has checked that the IP header is captured.
void get_payload_ports(uint16_t protocol, packet_bytes packet, uint16_t offset, const ip_payload &payload,
                       endpoint &source, endpoint &destination);

// Tunnels (tunnels.cpp): the layer of the packet that an IP header whose
// addresses are captured carries, given the payload that find_ip_payload
// found for it, or unplaced when it carries none that can be read. The inner
// layer always starts past the IP header.
layer tunnel_layer(packet_bytes packet, network_header network, const ip_payload &payload);
