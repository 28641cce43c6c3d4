// The road of one packet to its pair key: the walk through its layers to the
// IP header, then the addresses and the ports.
#include "dissect/fragments.h"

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
    case layer_kind::frame_relay:
        return frame_relay_layer(packet, at.offset);
    case layer_kind::ipnet:
        return ipnet_layer(packet, at.offset);
    case layer_kind::slip:
        return slip_layer(packet, at.offset);
    case layer_kind::switch_tag:
        return switch_tag_layer(packet, at.offset);
    case layer_kind::edsa_tag:
        return edsa_tag_layer(packet, at.offset);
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
// Offsets never decrease, so a header that captured() let through past the
// offset limit is caught here, on the header found.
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
    return at.offset > MAX_PACKET_OFFSET ? stop(unplaced_cause::offset_limit) : at;
}

// Where a walk ended, as the steps after the walk take it.
inline network_header network_header_at(layer end) {
    if (end.kind == layer_kind::unplaced) {
        return {end.cause, 0, 0};
    }
    return {unplaced_cause::none, end.kind == layer_kind::ipv4 ? ETHERTYPE_IPV4 : ETHERTYPE_IPV6,
            static_cast<uint16_t>(end.offset)};
}

// The addresses of the IP header a walk found: none, or why the packet cannot be placed.
inline unplaced_cause get_endpoints(packet_bytes packet, network_header network, endpoint &source,
                                    endpoint &destination) {
    if (network.cause != unplaced_cause::none) {
        return network.cause;
    }
    const bool whole = network.protocol == ETHERTYPE_IPV4
                           ? get_ipv4_endpoints(packet, network.offset, source, destination)
                           : get_ipv6_endpoints(packet, network.offset, source, destination);
    return whole ? unplaced_cause::none : unplaced_cause::ip_header_cut;
}

// The first fragments that "--inner" looked into on its way in, so that their
// later fragments, which cannot be looked into, take the pair found inside.
// Only the outermost few are noted: a crafted packet may nest first fragments
// up to the offset limit, and a deeper one's later fragments keep the pair of
// the header they hold, as without the memory.
constexpr size_t NOTED_FIRST_FRAGMENTS = 8;

struct looked_into_fragments {
    std::array<datagram_key, NOTED_FIRST_FRAGMENTS> keys;
    size_t count = 0;
};

void note_first_fragment(looked_into_fragments &noted, packet_bytes packet, network_header network,
                         const ip_payload &payload) {
    if (noted.count < noted.keys.size()) {
        noted.keys[noted.count++] = make_datagram_key(network.protocol, packet, network.offset, payload);
    }
}

// The whole key under "--inner": the outer header's addresses, then those of
// each packet inside that a tunnel leads to, for as long as one has a network
// header whose addresses are captured; where it has none, the header reached
// so far holds, with its ports. Every step goes forward past an IP header, so
// the walk ends at the offset limit. A road of its own, so that the common
// road is as it was; most packets of most captures carry no tunnel and pay
// only for the look.
[[gnu::noinline, gnu::flatten]] unplaced_cause get_innermost_pair_key(packet_bytes packet, endpoint &source,
                                                                      endpoint &destination) {
    network_header network = find_network_header(packet);
    const unplaced_cause cause = get_endpoints(packet, network, source, destination);
    if (cause != unplaced_cause::none) {
        return cause;
    }
    looked_into_fragments noted;
    ip_payload payload = find_ip_payload(network.protocol, packet, network.offset);
    for (;;) {
        const layer tunnel = tunnel_layer(packet, network, payload);
        if (tunnel.kind == layer_kind::unplaced) {
            break;
        }
        const network_header inside = network_header_at(walk_from(packet, tunnel));
        endpoint inner_source{};
        endpoint inner_destination{};
        if (get_endpoints(packet, inside, inner_source, inner_destination) != unplaced_cause::none) {
            break;
        }
        if (payload.fragment == fragment_kind::first) [[unlikely]] {
            note_first_fragment(noted, packet, network, payload);
        }
        source = inner_source;
        destination = inner_destination;
        network = inside;
        payload = find_ip_payload(network.protocol, packet, network.offset);
    }
    get_payload_ports(network.protocol, packet, network.offset, payload, source, destination);
    for (size_t i = 0; i < noted.count; ++i) {
        remember_first_fragment(noted.keys[i], source, destination);
    }
    return unplaced_cause::none;
}

}  // namespace

// Every layer is inlined here (flatten), so that the common path makes no call.
[[gnu::flatten]] layer walk_layers(packet_bytes packet, layer at) {
    return walk_from(packet, at);
}

network_header find_network_header(packet_bytes packet) {
    return network_header_at(walk_layers(packet, layer_at(link_layout, 0)));
}

unplaced_cause get_pair_key(packet_bytes packet, endpoint &source, endpoint &destination) {
    if (pairing.innermost) [[unlikely]] {
        return get_innermost_pair_key(packet, source, destination);
    }
    const network_header network = find_network_header(packet);
    const unplaced_cause cause = get_endpoints(packet, network, source, destination);
    if (cause != unplaced_cause::none) {
        return cause;
    }
    if (pairing.use_ports) {
        get_ports(network.protocol, packet, network.offset, source, destination);
    }
    return unplaced_cause::none;
}

const char *unplaced_cause_name(unplaced_cause cause) {
    switch (cause) {
    case unplaced_cause::none:
        return "none";
    case unplaced_cause::not_ip:
        return "not-ip";
    case unplaced_cause::link_header_cut:
        return "link-header-cut";
    case unplaced_cause::link_header_bad:
        return "link-header-bad";
    case unplaced_cause::ip_header_cut:
        return "ip-header-cut";
    case unplaced_cause::offset_limit:
        return "offset-limit";
    case unplaced_cause::encrypted:
        return "encrypted";
    case unplaced_cause::aggregated:
        return "aggregated";
    }
    return "unknown";
}
