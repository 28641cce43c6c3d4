// The road of one packet to its pair key: the walk through its layers to the
// IP header, then the addresses and the ports.
#include "dissect/dissect.h"

namespace {

// One step of the walk: the header of `at`'s kind read, the next layer named.
layer next_layer(packet_bytes packet, layer at) {
    switch (at.kind) {
    case layer_kind::ethernet:
        return ethernet_layer(packet, at.offset);
    case layer_kind::ethertype:
        return ethertype_layer(packet, at.type, at.offset);
    case layer_kind::ip_version:
        return ip_version_layer(packet, at.offset);
    case layer_kind::mpls:
        return mpls_layer(packet, at.offset);
    case layer_kind::linux_sll:
        return linux_sll_layer(packet, at.offset);
    case layer_kind::linux_sll2:
        return linux_sll2_layer(packet, at.offset);
    case layer_kind::cisco_hdlc:
        return cisco_hdlc_layer(packet, at.offset);
    case layer_kind::ipoib:
        return ipoib_layer(packet, at.offset);
    case layer_kind::bsd_loopback:
        return bsd_loopback_layer(packet, at.offset);
    case layer_kind::openbsd_loopback:
        return openbsd_loopback_layer(packet, at.offset);
    case layer_kind::ppp:
        return ppp_layer(packet, at.offset);
    case layer_kind::ieee802_11:
        return ieee802_11_layer(packet, at.offset);
    case layer_kind::radiotap:
        return radiotap_layer(packet, at.offset);
    case layer_kind::nflog:
        return nflog_layer(packet, at.offset);
    case layer_kind::pktap:
        return pktap_layer(packet, at.offset);
    case layer_kind::pflog:
        return pflog_layer(packet, at.offset);
    case layer_kind::ipv4:
    case layer_kind::ipv6:
    case layer_kind::unplaced:
        break;
    }
    return at;
}

inline bool walk_ends(layer_kind kind) {
    return kind == layer_kind::ipv4 || kind == layer_kind::ipv6 || kind == layer_kind::unplaced;
}

// The walk ends: each layer steps over captured bytes, or hands over at the
// same offset to one that does (MPLS) or that ends the walk (the IP version).
// Offsets never decrease, so the limit on where a header may start is tested
// once, on the header found.
[[gnu::always_inline]] inline layer walk_from(packet_bytes packet, layer at) {
    // An Ethernet frame that carries IP straight away is most packets of most
    // captures: its two steps are taken before the dispatch.
    if (at.kind == layer_kind::ethernet) [[likely]] {
        at = ethernet_layer(packet, at.offset);
        if (at.kind == layer_kind::ethertype) [[likely]] {
            at = ethertype_layer(packet, at.type, at.offset);
        }
    }
    while (!walk_ends(at.kind)) {
        at = next_layer(packet, at);
    }
    return at.offset > MAX_PACKET_OFFSET ? UNPLACED_LAYER : at;
}

inline bool get_endpoints(packet_bytes packet, layer network, endpoint &source, endpoint &destination) {
    const uint16_t offset = static_cast<uint16_t>(network.offset);
    return network.kind == layer_kind::ipv4 ? get_ipv4_endpoints(packet, offset, source, destination)
                                            : get_ipv6_endpoints(packet, offset, source, destination);
}

// "--inner": from the tunnel that the network header in the key carries, into
// each one the packet inside carries, for as long as that packet has a network
// header whose addresses are captured; where it has none, the header reached
// so far holds. Every step goes forward past an IP header, so the walk ends at
// the offset limit. Kept out of line with a walk of its own, so that the path
// without "--inner" is as before.
[[gnu::noinline, gnu::flatten]] layer innermost_network(packet_bytes packet, layer network, layer tunnel,
                                                        endpoint &source, endpoint &destination) {
    do {
        const layer inside = walk_from(packet, tunnel);
        endpoint inner_source{};
        endpoint inner_destination{};
        if (inside.kind == layer_kind::unplaced || !get_endpoints(packet, inside, inner_source, inner_destination)) {
            break;
        }
        source = inner_source;
        destination = inner_destination;
        network = inside;
        tunnel = tunnel_layer(packet, network);
    } while (tunnel.kind != layer_kind::unplaced);
    return network;
}

}  // namespace

// Every layer is inlined here (flatten), so that the common path makes no call.
[[gnu::flatten]] layer walk_layers(packet_bytes packet, layer at) {
    return walk_from(packet, at);
}

network_header find_network_header(packet_bytes packet) {
    const layer network = walk_layers(packet, {link_layout, 0, 0});
    if (network.kind == layer_kind::unplaced) {
        return {false, 0, 0};
    }
    return {true, network.kind == layer_kind::ipv4 ? ETHERTYPE_IPV4 : ETHERTYPE_IPV6,
            static_cast<uint16_t>(network.offset)};
}

namespace {

inline bool get_outer_endpoints(packet_bytes packet, network_header network, endpoint &source, endpoint &destination) {
    return network.protocol == ETHERTYPE_IPV4 ? get_ipv4_endpoints(packet, network.offset, source, destination)
                                              : get_ipv6_endpoints(packet, network.offset, source, destination);
}

// A fragment of the outer packet under "--inner". A first fragment that was
// looked into is remembered with the pair of the packet inside, which its
// later fragments, never looked into, then take. One that was not looked into
// follows the outer header's own rule, which the port step applies when ports
// are taken.
void follow_outer_fragment(packet_bytes packet, network_header outer, const ip_payload &payload, bool looked_into,
                           endpoint &source, endpoint &destination) {
    if (!looked_into) {
        follow_fragment(outer.protocol, packet, outer.offset, payload, source, destination);
    } else if (payload.fragment == fragment_kind::first) {
        remember_first_fragment(make_datagram_key(outer.protocol, packet, outer.offset, payload), source, destination);
    }
}

// The whole key under "--inner": the outer header's addresses, those of the
// innermost packet when it can be reached, then its ports. A road of its own,
// so that the common road is as it was. Most packets of most captures carry
// no tunnel: they pay only for the look.
[[gnu::noinline, gnu::flatten]] bool get_innermost_pair_key(packet_bytes packet, endpoint &source,
                                                            endpoint &destination) {
    const network_header outer = find_network_header(packet);
    if (!outer.found || !get_outer_endpoints(packet, outer, source, destination)) {
        return false;
    }
    layer network = {outer.protocol == ETHERTYPE_IPV4 ? layer_kind::ipv4 : layer_kind::ipv6, 0, outer.offset};
    const ip_payload outer_payload = find_ip_payload(outer.protocol, packet, outer.offset);
    const layer tunnel = tunnel_layer(packet, network, outer_payload);
    if (tunnel.kind != layer_kind::unplaced) {
        network = innermost_network(packet, network, tunnel, source, destination);
    }
    const bool looked_into = network.offset != outer.offset;
    if (use_ports) {  // the innermost header's own fragments follow their first as well
        get_tcp_ports(network.kind == layer_kind::ipv4 ? ETHERTYPE_IPV4 : ETHERTYPE_IPV6, packet,
                      static_cast<uint16_t>(network.offset), source, destination);
    }
    if (outer_payload.fragment != fragment_kind::none && (looked_into || !use_ports)) [[unlikely]] {
        follow_outer_fragment(packet, outer, outer_payload, looked_into, source, destination);
    }
    return true;
}

}  // namespace

bool get_pair_key(packet_bytes packet, endpoint &source, endpoint &destination) {
    if (inner) [[unlikely]] {
        return get_innermost_pair_key(packet, source, destination);
    }
    const network_header network = find_network_header(packet);
    if (!network.found || !get_outer_endpoints(packet, network, source, destination)) {
        return false;
    }
    if (use_ports) {
        get_tcp_ports(network.protocol, packet, network.offset, source, destination);
    }
    return true;
}
