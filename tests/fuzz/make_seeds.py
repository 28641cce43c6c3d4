#!/usr/bin/env python3
"""Writes the fuzzers' seed inputs: for the packet loop, one file per kind of
record sequence it knows; for the input reader, one savefile per kind of file
header and record it meets."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

# Link layouts by their index in the fuzz target's table.
ETHERNET, SLL2, SLL, CHDLC, RAW, NULL, LOOP, PPP = 0, 1, 2, 3, 4, 7, 8, 9
PKTAP, WLAN, IPOIB, RADIOTAP, NFLOG, PFLOG = 6, 11, 12, 13, 14, 15
PORTS_OFF, DETERMINISTIC, INNER = 0x10, 0x20, 0x40


def ipv4(proto=6, ihl=5, fragment=0):
    return bytes([0x40 | ihl, 0, 0, 40, 0, 0, fragment >> 8, fragment & 0xFF, 64, proto, 0, 0,
                  10, 0, 0, 1, 10, 0, 0, 2])


def ipv6(next_header=6):
    return bytes([0x60, 0, 0, 0, 0, 20, next_header, 64]) + bytes([0x20, 1, 0xd, 0xb8] + [0] * 11 + [1]) + \
        bytes([0x20, 1, 0xd, 0xb8] + [0] * 11 + [2])


TCP = struct.pack(">HHIIBBHHH", 1000, 80, 1, 0, 0x50, 0x10, 0, 0, 0)
MACS = bytes(range(12))
HOP_BY_HOP_TO_FRAGMENT = bytes([44, 0, 1, 4, 0, 0, 0, 0])
FIRST_FRAGMENT_TO_TCP = bytes([6, 0, 0, 1, 0, 0, 0, 7])


def eth(*types, payload):
    frame = MACS
    for i, t in enumerate(types):
        frame += struct.pack(">H", t)
        if i + 1 < len(types):
            frame += b"\x00" * (4 if t == 0x8926 else 2)
    return frame + payload


def labels(*values):
    """An MPLS label stack; the last entry has the bottom-of-stack bit."""
    return b"".join(struct.pack(">I", v << 12 | (0x100 if i == len(values) - 1 else 0) | 64) for i, v in enumerate(values))


PPPOE = bytes([0x11, 0, 0, 1, 0, 0x40])


def wlan(control, flags, extra, t, payload):
    """An 802.11 frame, then LLC/SNAP with the Ethernet type t."""
    return bytes([control, flags]) + bytes(22) + extra + b"\xaa\xaa\x03\x00\x00\x00" + struct.pack(">H", t) + payload


def nflog(*records):
    """The NFLOG header, then (type, value) records, lengths little-endian and padded to 4."""
    out = bytes([2, 0, 0, 0])
    for t, value in records:
        out += struct.pack("<HH", 4 + len(value), t) + value + bytes(-len(value) % 4)
    return out


def pktap(inner, frame, length=108):
    return (struct.pack("<III", length, 1, inner) + b"en0").ljust(length, b"\x00") + frame


def cooked2(t, payload, tag=b""):
    return struct.pack(">H", t) + b"\x00" * 18 + tag + payload


def udp(port, payload):
    return struct.pack(">HHHH", 40000, port, 8 + len(payload), 0) + payload


def gre(t, flags=0):
    return bytes([flags, 0]) + struct.pack(">H", t) + bytes(4 * sum(1 for f in (0x80, 0x20, 0x10) if flags & f))


VXLAN = bytes([8, 0, 0, 0, 0, 0, 42, 0])


def geneve(t, words=0):
    return bytes([words, 0]) + struct.pack(">H", t) + bytes([0, 0, 42, 0]) + bytes(4 * words)


def gtpu(*extensions):
    """A user-plane GTP-U header; extensions as (words, next type), the first named by the header."""
    if not extensions:
        return bytes([0x30, 255, 0, 0, 0, 0, 0, 7])
    out = bytes([0x34, 255, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0x85])
    for words, nxt in extensions:
        out += bytes([words]) + bytes(max(4 * words - 2, 2)) + bytes([nxt])  # a zero length still takes 4 bytes
    return out


def record(payload, caplen=None):
    """A record; a caplen above the payload's size repeats the payload."""
    return struct.pack("<I", len(payload) if caplen is None else caplen)[:3] + struct.pack("<H", len(payload)) + payload


def seed(settings, *records):
    return bytes(settings) + b"".join(records)


SEEDS = {
    "ipv4_tcp": seed([ETHERNET, 4, 16, 3], record(eth(0x0800, payload=ipv4() + TCP)),
                     record(eth(0x0800, payload=ipv4(17) + TCP))),
    "ipv6_tcp_det": seed([ETHERNET | DETERMINISTIC, 4, 16, 15], record(eth(0x86DD, payload=ipv6() + TCP))),
    "ipv6_extensions": seed([ETHERNET, 4, 16, 3],
                            record(eth(0x86DD, payload=ipv6(0) + HOP_BY_HOP_TO_FRAGMENT + FIRST_FRAGMENT_TO_TCP + TCP))),
    "stacked_tags": seed([ETHERNET, 3, 8, 1],
                         record(eth(0x88A8, 0x8100, 0x9100, 0x8926, 0x0800, payload=ipv4(6, 6) + b"\0" * 4 + TCP))),
    "cooked": seed([SLL2, 4, 16, 7], record(cooked2(0x0800, ipv4() + TCP)),
                   record(cooked2(0x8100, ipv6() + TCP, b"\x00\x05\x86\xdd"))),
    "cooked_v1": seed([SLL, 4, 16, 7], record(b"\x00\x04" + MACS + b"\x00\x00\x08\x00" + ipv4() + TCP)),
    "chdlc": seed([CHDLC, 4, 16, 2], record(b"\x0f\x00\x08\x00" + ipv4() + TCP)),
    "raw": seed([RAW, 4, 16, 2], record(ipv4() + TCP), record(ipv6() + TCP), record(ipv4(6, 5, 0x2001) + TCP)),
    "null": seed([NULL, 4, 16, 2], record(b"\x02\x00\x00\x00" + ipv4() + TCP), record(b"\x00\x00\x00\x1e" + ipv6() + TCP)),
    "loop": seed([LOOP, 4, 16, 2], record(b"\x00\x00\x00\x18" + ipv6() + TCP)),
    "ppp": seed([PPP, 4, 16, 2], record(b"\xff\x03\x00\x21" + ipv4() + TCP), record(b"\x00\x57" + ipv6() + TCP)),
    "notcp": seed([ETHERNET | PORTS_OFF, 0, 0, 255], record(eth(0x0800, payload=ipv4() + TCP)),
                  record(eth(0x0806, payload=b"\1" * 28))),
    "short": seed([ETHERNET, 4, 16, 2], record(eth(0x0800, payload=ipv4()[:19])),
                  record(eth(0x86DD, payload=ipv6()[:39])), record(b"\x08")),
    "mpls_pppoe": seed([ETHERNET, 4, 16, 3], record(eth(0x8847, payload=labels(16, 17) + ipv4() + TCP)),
                       record(eth(0x8864, payload=PPPOE + b"\x00\x57" + ipv6() + TCP)),
                       record(eth(0x8100, 0x8864, payload=PPPOE + b"\x02\x81" + labels(3) + ipv4() + TCP))),
    # 88 47 00 40 repeated: the MPLS type at 12, then label entries without a bottom, past 64 KiB.
    "endless_labels": seed([ETHERNET, 4, 16, 1], record(b"\x88\x47\x00\x40", 70000)),
    "ppp_mpls": seed([PPP, 4, 16, 2], record(b"\xff\x03\x02\x81" + labels(16) + ipv6() + TCP)),
    "ipoib": seed([IPOIB, 4, 16, 2], record(bytes(40) + b"\x08\x00\x00\x00" + ipv4() + TCP),
                  record(bytes(40) + b"\x88\x47\x00\x00" + labels(5) + ipv6() + TCP)),
    "wlan": seed([WLAN, 4, 16, 3], record(wlan(0x08, 0x01, b"", 0x0800, ipv4() + TCP)),
                 record(wlan(0x88, 0x83, bytes(6) + b"\x00\x00" + bytes(4), 0x86DD, ipv6() + TCP)),
                 record(wlan(0x88, 0x01, b"\x80\x00", 0x0800, ipv4() + TCP))),
    "radiotap": seed([RADIOTAP, 4, 16, 3],
                     record(b"\x00\x00\x0e\x00\x0e\x00\x00\x00\x00\x0c\x6c\x09\xa0\x00" +
                            wlan(0x88, 0x01, b"\x00\x00", 0x0800, ipv4() + TCP)),
                     record(b"\x00\x00\xff\xff" + bytes(4))),
    "nflog": seed([NFLOG, 4, 16, 3], record(nflog((1, b"\x08\x00\x03\x00"), (10, b"ab\x00"), (9, ipv4() + TCP))),
                  record(nflog((9, ipv6() + TCP))), record(bytes([2, 0, 0, 0, 0, 0, 9, 0]) + ipv4())),
    "pktap": seed([PKTAP, 4, 16, 3], record(pktap(1, eth(0x0800, payload=ipv4() + TCP))),
                  record(pktap(0, b"\x1e\x00\x00\x00" + ipv6() + TCP)),
                  record(pktap(258, pktap(1, eth(0x0800, payload=ipv4() + TCP))))),
    "pflog": seed([PFLOG, 4, 16, 2], record((b"\x3d\x02" + bytes(62)) + ipv4() + TCP),
                  record((b"\x3d\x18" + bytes(62)) + ipv6() + TCP)),
    # "--inner": each tunnel, tags and nesting inside, and ones that stop.
    "tunnels": seed([ETHERNET | INNER, 4, 16, 3],
                    record(eth(0x0800, payload=ipv4(4) + ipv4() + TCP)),
                    record(eth(0x86DD, payload=ipv6(41) + ipv6() + TCP)),
                    record(eth(0x0800, payload=ipv4(47) + gre(0x0800, 0xB0) + ipv4() + TCP)),
                    record(eth(0x0800, payload=ipv4(47) + gre(0x6558, 0x20) + eth(0x8100, 0x86DD, payload=ipv6() + TCP))),
                    record(eth(0x0800, payload=ipv4(47) + gre(0x88BE) + eth(0x0800, payload=ipv4() + TCP))),
                    record(eth(0x0800, payload=ipv4(47) + gre(0x88BE, 0x10) + bytes(8) + eth(0x0800, payload=ipv4() + TCP))),
                    record(eth(0x86DD, payload=ipv6(47) + gre(0x22EB, 0x10) + bytes(11) + b"\x01" + bytes(8) +
                               eth(0x0800, payload=ipv4() + TCP))),
                    record(eth(0x0800, payload=ipv4(47) + gre(0x8847) + labels(16) + ipv4() + TCP)),
                    record(eth(0x0800, payload=ipv4(17) + udp(4789, VXLAN + eth(0x0800, payload=ipv4() + TCP)))),
                    record(eth(0x86DD, payload=ipv6(17) + udp(8472, VXLAN + eth(0x86DD, payload=ipv6() + TCP)))),
                    record(eth(0x0800, payload=ipv4(17) + udp(6081, geneve(0x6558, 2) + eth(0x0800, payload=ipv4() + TCP)))),
                    record(eth(0x0800, payload=ipv4(17) + udp(6081, geneve(0x86DD) + ipv6() + TCP))),
                    record(eth(0x0800, payload=ipv4(17) + udp(2152, gtpu((1, 0x40), (2, 0)) + ipv4() + TCP))),
                    record(eth(0x0800, payload=ipv4(17) + udp(2152, gtpu((1, 0x40), (0, 0)) + ipv4() + TCP))),
                    record(eth(0x0800, payload=ipv4(17, 5, 0x2000) + udp(2152, gtpu() + ipv6() + TCP))),
                    record(eth(0x0800, payload=ipv4(47, 5, 0x0010) + gre(0x0800) + ipv4() + TCP)),
                    record(eth(0x0800, payload=ipv4(4, 0) + ipv4() + TCP)),
                    record(eth(0x0800, payload=ipv4(4) + ipv4(47) + gre(0x0800) + ipv4(17) +
                               udp(4789, VXLAN + eth(0x0800, payload=ipv4() + TCP))))),
    # Outer fragments of tunnel packets: the first looked into, the later ones following it, with and without ports.
    "tunnel_fragments": seed([ETHERNET | INNER, 4, 16, 3],
                             record(eth(0x0800, payload=ipv4(47, 5, 0x2000) + gre(0x0800) + ipv4() + TCP)),
                             record(eth(0x0800, payload=ipv4(47, 5, 0x0006) + TCP)),
                             record(eth(0x86DD, payload=ipv6(44) + bytes([47, 0, 0, 1, 0, 0, 0, 9]) + gre(0x86DD) +
                                        ipv6() + TCP)),
                             record(eth(0x86DD, payload=ipv6(44) + bytes([47, 0, 0, 0x30, 0, 0, 0, 9]) + TCP))),
    "tunnel_fragments_notcp": seed([ETHERNET | INNER | PORTS_OFF, 3, 8, 3],
                                   record(eth(0x0800, payload=ipv4(17, 5, 0x2000) + udp(4789, VXLAN + eth(0x0800, payload=ipv4() + TCP)))),
                                   record(eth(0x0800, payload=ipv4(17, 5, 0x0006) + TCP))),
    # A GRE packet that holds itself, level after level, past 64 KiB; the same
    # through Ethernet frames, and IPv6 in IPv6.
    "gre_holding_itself": seed([RAW | INNER, 4, 16, 3], record(ipv4(47) + gre(0x0800), 70000)),
    "gre_ethernet_holding_itself": seed([ETHERNET | INNER, 4, 16, 3],
                                        record(eth(0x0800, payload=ipv4(47) + gre(0x6558)), 100000)),
    "ipv6_holding_itself": seed([RAW | INNER | PORTS_OFF, 4, 8, 3], record(ipv6(41), 70000)),
    "gtpu_extensions_to_the_end": seed([ETHERNET | INNER, 4, 16, 1],
                                       record(eth(0x0800, payload=ipv4(17) + udp(2152, gtpu(*[(1, 0x85)] * 2000))))),
    # First fragments, then later ones that follow them, IPv4 and IPv6, in the held path and under "-d".
    "fragments": seed([ETHERNET, 4, 16, 3], record(eth(0x0800, payload=ipv4(6, 5, 0x2000) + TCP)),
                      record(eth(0x86DD, payload=ipv6(44) + FIRST_FRAGMENT_TO_TCP + TCP)),
                      record(eth(0x0800, payload=ipv4(6, 5, 0x0003) + TCP)),
                      record(eth(0x86DD, payload=ipv6(44) + bytes([6, 0, 0, 0x18, 0, 0, 0, 7]) + TCP))),
    "fragments_det": seed([ETHERNET | DETERMINISTIC, 4, 16, 3], record(eth(0x0800, payload=ipv4(6, 5, 0x2000) + TCP)),
                          record(eth(0x0800, payload=ipv4(6, 5, 0x0003) + TCP))),
    # The held buffer filled exactly (two records of 32 KiB), then records of no bytes and of over 64 KiB.
    "held_buffer_edges": seed([ETHERNET, 4, 16, 3], record(eth(0x0800, payload=ipv4() + TCP), 32768),
                              record(eth(0x0800, payload=ipv4() + TCP), 32768), record(b""),
                              record(eth(0x86DD, payload=ipv6() + TCP), 70000), record(b"")),
}


def savefile(records, magic=0xa1b2c3d4, order="<", version=(2, 4), snaplen=64, linktype=1, modified=False):
    out = struct.pack(order + "IHHiIII", magic, version[0], version[1], 0, 0, snaplen, linktype)
    for i, (caplen, length, data) in enumerate(records):
        out += struct.pack(order + "IIII", 1000 + i, i, caplen, length)
        if modified:
            out += struct.pack(order + "I", 7) + b"\x08\x00\x04\x00"
        out += data
    return out


# Short, empty, longer than the snapshot length, and a file cut in the last record.
RECORDS = [(14, 60, eth(0x0806, payload=b"")), (0, 0, b""), (80, 80, bytes(range(80))), (20, 20, b"\1" * 10)]

READER_SEEDS = {
    "micro": savefile(RECORDS),
    "nano": savefile(RECORDS, magic=0xa1b23c4d),
    "swapped": savefile(RECORDS, order=">"),
    "modified": savefile(RECORDS, magic=0xa1b2cd34, modified=True),
    "version_2_3": savefile(RECORDS, version=(2, 3)),
    "dbus": savefile([(300000, 300000, b"\2" * 100)], snaplen=0, linktype=231),
    "usb_mmapped": savefile(RECORDS, linktype=220),
}


def write_seeds(folder, seeds):
    folder = os.path.join(HERE, folder)
    os.makedirs(folder, exist_ok=True)
    for old in os.listdir(folder):
        os.remove(os.path.join(folder, old))
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    write_seeds("seeds", SEEDS)
    write_seeds("reader_seeds", READER_SEEDS)
