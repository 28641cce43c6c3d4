#!/usr/bin/env python3
"""Times flowdeal against cp and a plain libpcap copy of the same trace, side by side.

Every case is run several rounds; within a round the commands of one trace run
one after another, and their order alternates between rounds, so that drift on
a shared machine hits all of them alike. Reported: median wall time, median
user+sys time, peak resident memory, and ratios measured within this one run.
Outputs go to --out, by default a directory on tmpfs (/dev/shm), so that a
slow disk does not hide what the program itself costs.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# name: make_trace arguments
TRACES = {
    "a": ["--packets", "1500000", "--flows", "200000", "--snaplen", "65535", "--ipv6", "0.2", "--vlan", "0.1",
          "--seed", "1"],
    "b": ["--packets", "10000000", "--flows", "2000000", "--snaplen", "96", "--ipv6", "0.2", "--vlan", "0.1",
          "--seed", "2"],
    # trace b's shape, but the 2 million flows run between 200 thousand pairs of hosts
    "c": ["--packets", "10000000", "--flows", "2000000", "--snaplen", "96", "--ipv6", "0.2", "--vlan", "0.1",
          "--clients", "1000", "--servers", "100", "--seed", "3"],
    # 20 million flows, most of them one packet: the pair table far larger than the cache
    "f": ["--packets", "30000000", "--flows", "20000000", "--snaplen", "64", "--ipv6", "0.2", "--vlan", "0.1",
          "--seed", "6"],
}

# Case g's pairs, written by bench/many_pairs into a pipe: no trace on disk.
MANY_PAIRS = 100000000

# (case, trace, label, command template); IN, OUT, FLOWDEAL are filled in,
# also inside a shell command.
CASES = [
    ("a", "a", "tcpdump -r -w (floor)", ["tcpdump", "-r", "IN", "-w", "OUT/copy.pcap"]),
    ("a", "a", "cp", ["cp", "IN", "OUT/copy.pcap"]),
    ("a", "a", "flowdeal -d, 16", ["FLOWDEAL", "-d", "IN", "OUT/part%d", "16"]),
    ("a", "a", "flowdeal -D, 16", ["FLOWDEAL", "-D", "IN", "OUT/part%d", "16"]),
    ("a", "a", "flowdeal, 16", ["FLOWDEAL", "IN", "OUT/part%d", "16"]),
    ("a", "a", "flowdeal -d, 16, from a pipe", ["sh", "-c", "cat IN | FLOWDEAL -d - OUT/part%d 16"]),
    # Each part into a command of its own; user+sys counts the commands too.
    ("a", "a", "flowdeal -d, 16, into commands", ["FLOWDEAL", "-d", "IN", "| cat > /dev/null", "16"]),
    ("b", "b", "tcpdump -r -w (floor)", ["tcpdump", "-r", "IN", "-w", "OUT/copy.pcap"]),
    ("b", "b", "cp", ["cp", "IN", "OUT/copy.pcap"]),
    ("b", "b", "flowdeal -d, 16", ["FLOWDEAL", "-d", "IN", "OUT/part%d", "16"]),
    ("b", "b", "flowdeal -D, 16", ["FLOWDEAL", "-D", "IN", "OUT/part%d", "16"]),
    ("b", "b", "flowdeal, 16", ["FLOWDEAL", "IN", "OUT/part%d", "16"]),
    ("b", "b", "flowdeal -d, 16, from a pipe", ["sh", "-c", "cat IN | FLOWDEAL -d - OUT/part%d 16"]),
    ("b", "b", "flowdeal, 16, from a pipe", ["sh", "-c", "cat IN | FLOWDEAL - OUT/part%d 16"]),
    ("b", "b", "flowdeal -d, 16, into commands", ["FLOWDEAL", "-d", "IN", "| cat > /dev/null", "16"]),
    # The report's cost: progress and statistics against the same run without them.
    ("b", "b", "flowdeal -d, 16, --progress --stats",
     ["FLOWDEAL", "-d", "--progress", "--stats", "OUT/stats.json", "IN", "OUT/part%d", "16"]),
    ("b", "b", "flowdeal, 16, --progress --stats",
     ["FLOWDEAL", "--progress", "--stats", "OUT/stats.json", "IN", "OUT/part%d", "16"]),
    ("c", "c", "tcpdump -r -w (floor)", ["tcpdump", "-r", "IN", "-w", "OUT/copy.pcap"]),
    ("c", "c", "cp", ["cp", "IN", "OUT/copy.pcap"]),
    ("c", "c", "flowdeal --notcp -d, 16", ["FLOWDEAL", "--notcp", "-d", "IN", "OUT/part%d", "16"]),
    ("c", "c", "flowdeal --notcp -D, 16", ["FLOWDEAL", "--notcp", "-D", "IN", "OUT/part%d", "16"]),
    ("c", "c", "flowdeal --notcp, 16", ["FLOWDEAL", "--notcp", "IN", "OUT/part%d", "16"]),
    ("d", "a", "flowdeal -d, 256", ["FLOWDEAL", "-d", "IN", "OUT/part%d", "256"]),
    ("d", "a", "flowdeal -D, 256", ["FLOWDEAL", "-D", "IN", "OUT/part%d", "256"]),
    ("d", "a", "flowdeal, 256", ["FLOWDEAL", "IN", "OUT/part%d", "256"]),
    ("e", "b", "flowdeal -d, 256", ["FLOWDEAL", "-d", "IN", "OUT/part%d", "256"]),
    ("e", "b", "flowdeal -D, 256", ["FLOWDEAL", "-D", "IN", "OUT/part%d", "256"]),
    ("e", "b", "flowdeal, 256", ["FLOWDEAL", "IN", "OUT/part%d", "256"]),
    ("f", "f", "flowdeal -d, 16", ["FLOWDEAL", "-d", "IN", "OUT/part%d", "16"]),
    ("f", "f", "flowdeal -D, 16", ["FLOWDEAL", "-D", "IN", "OUT/part%d", "16"]),
    ("f", "f", "flowdeal, 16", ["FLOWDEAL", "IN", "OUT/part%d", "16"]),
    ("b", "b", "flowdeal -D --ports, 16", ["FLOWDEAL", "-D", "--ports", "IN", "OUT/part%d", "16"]),
    ("b", "b", "flowdeal --ports, 16", ["FLOWDEAL", "--ports", "IN", "OUT/part%d", "16"]),
    # Trace b as a capture set: its records in 16 files (its own -D parts,
    # each in time order), and packed whole by zstd and by gzip.
    ("h", "b", "flowdeal -D, 16", ["FLOWDEAL", "-D", "IN", "OUT/part%d", "16"]),
    ("h", "b", "flowdeal -D, 16, from 16 inputs", ["sh", "-c", "FLOWDEAL -D SET16 OUT/part%d 16"]),
    ("h", "b", "mergecap | flowdeal -D, 16",
     ["sh", "-c", "mergecap -F nsecpcap -w - SET16 | FLOWDEAL -D - OUT/part%d 16"]),
    ("h", "b", "flowdeal -D, 16, from .pcap.zst", ["FLOWDEAL", "-D", "IN.zst", "OUT/part%d", "16"]),
    ("h", "b", "zstd -dc | flowdeal -D, 16", ["sh", "-c", "zstd -dc IN.zst | FLOWDEAL -D - OUT/part%d 16"]),
    ("h", "b", "flowdeal -D, 16, from .pcap.gz", ["FLOWDEAL", "-D", "IN.gz", "OUT/part%d", "16"]),
    ("h", "b", "gzip -dc > /dev/null", ["sh", "-c", "gzip -dc IN.gz > /dev/null"]),
    # The outputs are /dev/null: only the table's memory is measured.
    ("g", None, "flowdeal, 16, 10^8 pairs through a pipe",
     ["sh", "-c", "for i in $(seq 0 15) weird; do ln -s /dev/null OUT/part$i; done; "
                  "MANY_PAIRS %d | FLOWDEAL - OUT/part%%d 16" % MANY_PAIRS]),
]


def trace_path(data, name):
    return os.path.join(data, "trace-%s-%s.pcap" % (name, "-".join(a.lstrip("-") for a in TRACES[name])))


def make_traces(build, data, names):
    os.makedirs(data, exist_ok=True)
    for name in names:
        path = trace_path(data, name)
        if not os.path.exists(path):
            print("generating trace %s ..." % name, file=sys.stderr, flush=True)
            subprocess.run([os.path.join(build, "make_trace")] + TRACES[name] + [path + ".tmp"], check=True)
            os.rename(path + ".tmp", path)


def set_paths(data, name):
    return [os.path.join(data, "set-%s" % name, "part%d" % k) for k in range(16)]


# Case h's inputs: trace b divided into 16 files, and packed by zstd and gzip.
def make_capture_set(build, data, name):
    trace = trace_path(data, name)
    parts = set_paths(data, name)
    if not all(os.path.exists(p) for p in parts):
        os.makedirs(os.path.dirname(parts[0]), exist_ok=True)
        pattern = os.path.join(os.path.dirname(parts[0]), "part%d")
        subprocess.run([os.path.join(build, "flowdeal"), "-D", trace, pattern, "16"], check=True)
    for tool, suffix in (("zstd", ".zst"), ("gzip", ".gz")):
        if not os.path.exists(trace + suffix):
            print("packing trace %s with %s ..." % (name, tool), file=sys.stderr, flush=True)
            with open(trace, "rb") as plain, open(trace + suffix + ".tmp", "wb") as packed:
                subprocess.run([tool, "-c"], stdin=plain, stdout=packed, check=True)
            os.rename(trace + suffix + ".tmp", trace + suffix)


def run_once(command, out_dir):
    shutil.rmtree(out_dir, ignore_errors=True)
    os.makedirs(out_dir)
    # GNU time measures the command itself: a child forked from this script
    # would report the script's own resident memory as its peak.
    report = os.path.join(os.path.dirname(out_dir), "time.txt")
    status = subprocess.run(["/usr/bin/time", "-f", "%e %U %S %M", "-o", report] + command,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode
    if status != 0:
        sys.exit("failed (%d): %s" % (status, " ".join(command)))
    shutil.rmtree(out_dir, ignore_errors=True)
    with open(report) as f:
        wall, user, system, peak_kb = f.read().split()[-4:]
    return float(wall), float(user) + float(system), int(peak_kb) / 1024.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--data", default=os.path.join(ROOT, "bench", "data"))
    parser.add_argument("--out", default="/dev/shm/flowdeal-bench",
                        help="where the outputs go (emptied before every run); default on tmpfs")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--cases", default="abcde",
                        help="which cases to run, e.g. 'ab'; f (a 2.4 GB trace), g (10^8 pairs) and h (trace b as "
                             "16 files and packed, against mergecap, zstd and gzip) only when named")
    parser.add_argument("--baseline", help="another flowdeal binary, timed beside the build's in the same rounds")
    args = parser.parse_args()

    cases = [c for c in CASES if c[0] in args.cases]
    make_traces(args.build, args.data, sorted({c[1] for c in cases if c[1]}))
    if any(c[0] == "h" for c in cases):
        make_capture_set(args.build, args.data, "b")
    if args.baseline:
        cases += [(c, t, label + " [baseline]", [w.replace("FLOWDEAL", "BASELINE") for w in template])
                  for c, t, label, template in cases
                  if label.startswith("flowdeal") and "-D" not in label  # a baseline may predate "-D",
                  and "--ports" not in label and "commands" not in label  # "--ports", commands
                  and "--progress" not in label  # and the report
                  and c not in "gh"]  # nor would an old table's 10^8 pairs fit beside the others
    flowdeal = os.path.join(args.build, "flowdeal")
    out_dir = os.path.join(args.out, "out")
    results = {i: [] for i in range(len(cases))}
    for round_number in range(args.rounds):
        order = list(range(len(cases)))
        if round_number % 2:
            order.reverse()
        for i in order:
            _, trace, _, template = cases[i]
            command = [w.replace("BASELINE", args.baseline or "").replace("FLOWDEAL", flowdeal)
                       .replace("MANY_PAIRS", os.path.join(args.build, "many_pairs"))
                       .replace("SET16", " ".join(set_paths(args.data, "b")))
                       .replace("IN", trace_path(args.data, trace) if trace else "").replace("OUT", out_dir)
                       for w in template]
            results[i].append(run_once(command, out_dir))
        print("round %d of %d done" % (round_number + 1, args.rounds), file=sys.stderr, flush=True)

    def median(i, field):
        return statistics.median(r[field] for r in results[i])

    def find(case, label):
        for i, c in enumerate(cases):
            if c[0] == case and c[2] == label:
                return i
        for i, c in enumerate(cases):  # cases d and e share the floor of their trace
            if c[1] == {"d": "a", "e": "b"}.get(case, case) and c[2] == label:
                return i
        return None

    size = {t: os.path.getsize(trace_path(args.data, t)) for t in {c[1] for c in cases if c[1]}}
    def ratio(i, j):
        return "%.2f" % (median(i, 0) / median(j, 0)) if j is not None else ""

    print("| case | command | wall s | user+sys s | peak MB | / cp | / floor | / -d | / file |")
    print("|---|---|---:|---:|---:|---:|---:|---:|---:|")
    for i, (case, trace, label, _) in enumerate(cases):
        floor = find(case, "tcpdump -r -w (floor)")
        copy = find(case, "cp")
        if "-D" in label:
            det_label = label.replace("-D", "-d")
        else:
            det_label = label.replace(",", " -d,", 1) if "-d" not in label else None
        det = find(case, det_label) if det_label and label.startswith("flowdeal") else None
        from_file = None
        for route in (", from a pipe", ", into commands", ", from 16 inputs", ", from .pcap.zst", ", from .pcap.gz",
                      " --ports", ", --progress --stats"):
            if route in label:
                from_file = find(case, label.replace(route, ""))
        print("| %s (%s) | %s | %.2f | %.2f | %.1f | %s | %s | %s | %s |" % (
            case, "%.2f GB" % (size[trace] / 1e9) if trace else "a pipe", label, median(i, 0), median(i, 1),
            median(i, 2), ratio(i, copy), ratio(i, floor), ratio(i, det), ratio(i, from_file)))
    if any(c[0] in "bf" for c in cases):
        # The floor under the default mode's look-ups once its table outgrows the cache.
        print("\nrandom cache lines (build/memory_floor; the pair table at trace b's and trace f's pairs):")
        sys.stdout.flush()
        subprocess.run([os.path.join(args.build, "memory_floor")], check=True)
    for i, (case, trace, label, _) in enumerate(cases):
        if case == "g":
            print("\ncase g: peak resident %.1f bytes a pair (GNU time's maximum, in KiB, over %d pairs)"
                  % (median(i, 2) * 1024 * 1024 / MANY_PAIRS, MANY_PAIRS))


if __name__ == "__main__":
    main()
