// Several inputs are divided as one stream: their records merged in time
// order (the input named first on a tie, each input's own order kept), under
// one file header, every input checked before any output exists, and a read
// error in any of them ending the reading of all. Checked on the binary
// against one file holding the same records in that order, written here.
#include "support/run.h"
#include "support/traces.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <random>

namespace fs = std::filesystem;

namespace {

using trace = std::vector<test_packet>;

// The records of input `input` of a set that shares its pairs (in both
// directions, tunnelled ones among them, and some not IP): time runs on in
// every input, interleaved across them, and every seventh record has the
// same time in every input.
trace input_of_a_set(int input, size_t count, size_t payload, uint32_t seed) {
    std::mt19937 random(seed + static_cast<uint32_t>(input));
    trace packets;
    for (size_t i = 0; i < count; ++i) {
        const int host = static_cast<int>(random() % 30);
        const std::string a = "10.1." + std::to_string(host % 3) + "." + std::to_string(host);
        const std::string b = "192.168.7." + std::to_string(host % 5);
        const auto port = static_cast<uint16_t>(1024 + random() % 6);
        const bool reply = random() % 2 != 0;
        test_packet p;
        switch (random() % 7) {
        case 0:
            p = arp_frame();
            break;
        case 1:
            p = tcp6("2001:db8::" + std::to_string(host), reply ? 443 : port, "2001:db8:1::1", reply ? port : 443);
            break;
        case 2:  // IP in IP: one outer pair, many inner ones
            p.bytes = ethernet(0x0800, concat({ipv4_header("172.16.0.1", "172.16.0.2", 4),
                                               ipv4_header(reply ? b : a, reply ? a : b, 6),
                                               tcp_header(reply ? 80 : port, reply ? port : 80)}));
            break;
        default:
            p = reply ? tcp4(b, 80, a, port) : tcp4(a, port, b, 80);
        }
        if (p.bytes.size() < payload) {
            p.bytes.resize(payload + random() % 64, static_cast<uint8_t>(i));
        }
        const bool shared_time = i % 7 == 3;
        p.seconds = 1000 + static_cast<uint32_t>(i) * 2;
        p.micros = shared_time ? 500 : static_cast<uint32_t>(random() % 1000000);
        packets.push_back(p);
    }
    return packets;
}

// Where each record of inputs whose time never steps back goes in their
// merge: earliest first, the input named first on a tie. (input, record) pairs.
std::vector<std::pair<size_t, size_t>> merged_order(const std::vector<trace> &inputs) {
    std::vector<std::pair<size_t, size_t>> order;
    for (size_t i = 0; i < inputs.size(); ++i) {
        for (size_t k = 0; k < inputs[i].size(); ++k) {
            order.emplace_back(i, k);
        }
    }
    std::stable_sort(order.begin(), order.end(), [&](const auto &x, const auto &y) {
        const test_packet &a = inputs[x.first][x.second];
        const test_packet &b = inputs[y.first][y.second];
        return a.seconds != b.seconds ? a.seconds < b.seconds : a.micros < b.micros;
    });
    return order;
}

trace merged(const std::vector<trace> &inputs) {
    trace all;
    for (const auto &[input, record] : merged_order(inputs)) {
        all.push_back(inputs[input][record]);
    }
    return all;
}

// Every output of the two runs, byte for byte.
void expect_same_outputs(const scratch_dir &got, const scratch_dir &expected, int files) {
    for (const std::string &name : output_names(files)) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(fs::exists(expected / name));
        EXPECT_EQ(read_file(got / name), read_file(expected / name));
    }
}

void expect_no_outputs(const scratch_dir &dir, int files) {
    for (const std::string &name : output_names(files)) {
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    }
}

struct set_case {
    const char *name;
    int inputs;
    size_t records;  // an input
    size_t payload;  // bytes a record, at least
};

void PrintTo(const set_case &c, std::ostream *os) {
    *os << c.name;
}

class merged_inputs : public testing::TestWithParam<set_case> {};

// In every mode, the run over the set writes exactly what a run over one file
// of the merged records writes.
TEST_P(merged_inputs, divide_as_one_file_of_the_records_in_time_order) {
    const set_case c = GetParam();
    std::vector<trace> inputs;
    scratch_dir many;
    std::vector<std::string> names;
    for (int i = 0; i < c.inputs; ++i) {
        inputs.push_back(input_of_a_set(i, c.records, c.payload, 77));
        names.push_back("in" + std::to_string(i));
        write_trace(many / names.back(), inputs.back());
    }
    scratch_dir one;
    write_trace(one / "all", merged(inputs));
    for (const std::vector<std::string> &options :
         std::vector<std::vector<std::string>>{{}, {"-d"}, {"-D"}, {"--notcp"}, {"--inner"}, {"-D", "--inner"}}) {
        SCOPED_TRACE(options.empty() ? "default mode" : options[0] + (options.size() > 1 ? " " + options[1] : ""));
        std::vector<std::string> args = options;
        args.insert(args.end(), names.begin(), names.end());
        const run_result a = run_flowdeal(with(args, {"o%d", "4"}), in_dir(many.path));
        const run_result b = run_flowdeal(with(options, {"all", "o%d", "4"}), in_dir(one.path));
        ASSERT_EQ(a.status, 0) << a.err;
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(a.out + a.err, "");
        expect_same_outputs(many, one, 4);
    }
}

INSTANTIATE_TEST_SUITE_P(sets, merged_inputs,
                         testing::Values(set_case{"two_inputs", 2, 300, 60}, set_case{"three_inputs", 3, 400, 60},
                                         // Records in several blocks of each input, held records across refills.
                                         set_case{"two_inputs_of_three_megabytes", 2, 2400, 1300},
                                         // A tree that is not full, and blocks shared out among many inputs.
                                         set_case{"twenty_one_inputs", 21, 60, 60}));

// The same set read with mergecap into one stream, where mergecap is
// installed: distinct times, nanosecond inputs, records compared without the
// file header (mergecap writes its own snapshot length).
TEST(merge, divides_as_mergecap_merges) {
    if (system("command -v mergecap >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "mergecap is not installed";
    }
    scratch_dir dir;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        trace t = input_of_a_set(i, 300, 60, 5);
        for (test_packet &p : t) {
            p.micros = p.micros * 1000 + static_cast<uint32_t>(i);  // nanoseconds, never equal across inputs
        }
        names.push_back("in" + std::to_string(i));
        write_file(dir / names.back(), savefile_bytes(t, 1, 65535, true));
    }
    for (const std::string mode : {"", "-D"}) {
        SCOPED_TRACE(mode);
        std::vector<std::string> args;
        if (!mode.empty()) {
            args.push_back(mode);
        }
        args.insert(args.end(), names.begin(), names.end());
        ASSERT_EQ(run_flowdeal(with(args, {"m%d", "3"}), in_dir(dir.path)).status, 0);
        const std::string piped = "cd " + dir.path + " && mergecap -F nsecpcap -w - in0 in1 in2 | " +
                                  flowdeal_binary() + " " + mode + " - p%d 3";
        ASSERT_EQ(system(piped.c_str()), 0);
        for (const std::string k : {"0", "1", "2", "weird"}) {
            const auto ours = read_file(dir / ("m" + k));
            const auto theirs = read_file(dir / ("p" + k));
            ASSERT_GE(ours.size(), 24u);
            ASSERT_GE(theirs.size(), 24u);
            EXPECT_TRUE(std::equal(ours.begin() + 24, ours.end(), theirs.begin() + 24, theirs.end())) << k;
        }
    }
}

// Dividing a set in groups with -D and merging part k of each group gives
// part k of the whole set (time never steps back, so the merge of the parts
// is the set's own order).
TEST(merge, groups_divided_with_D_merge_into_the_parts_of_the_whole_set) {
    scratch_dir dir;
    std::vector<trace> inputs;
    for (int i = 0; i < 4; ++i) {
        inputs.push_back(input_of_a_set(i, 250, 60, 11));
        write_trace(dir / ("in" + std::to_string(i)), inputs.back());
    }
    for (const std::vector<std::string> &options :
         std::vector<std::vector<std::string>>{{}, {"--notcp"}, {"--inner"}}) {
        SCOPED_TRACE(options.empty() ? "" : options[0]);
        ASSERT_EQ(run_flowdeal(with(options, {"-D", "in0", "in1", "in2", "in3", "w%d", "5"}), in_dir(dir.path)).status,
                  0);
        ASSERT_EQ(run_flowdeal(with(options, {"-D", "in0", "in2", "a%d", "5"}), in_dir(dir.path)).status, 0);
        ASSERT_EQ(run_flowdeal(with(options, {"-D", "in1", "in3", "b%d", "5"}), in_dir(dir.path)).status, 0);
        for (const std::string k : {"0", "1", "2", "3", "4", "weird"}) {
            SCOPED_TRACE(k);
            // Of equal times, group a holds in0 and in2, b in1 and in3: the whole set
            // takes in0, in1, in2, in3 in that order, so ties are compared as sets.
            const trace whole = read_trace(dir / ("w" + k)).packets;
            const trace parts = merged({read_trace(dir / ("a" + k)).packets, read_trace(dir / ("b" + k)).packets});
            ASSERT_EQ(whole.size(), parts.size());
            auto by_time_then_bytes = [](const test_packet &x, const test_packet &y) {
                return std::tie(x.seconds, x.micros, x.bytes) < std::tie(y.seconds, y.micros, y.bytes);
            };
            trace w = whole, p = parts;
            std::stable_sort(w.begin(), w.end(), by_time_then_bytes);
            std::stable_sort(p.begin(), p.end(), by_time_then_bytes);
            EXPECT_EQ(w, p);
        }
    }
}

// An input whose time steps back is merged as it comes: its next record is
// compared as it stands, and its own records keep their order.
TEST(merge, an_input_whose_time_steps_back_keeps_its_order) {
    scratch_dir dir;
    auto at = [](uint32_t second, const std::string &host) {
        test_packet p = tcp4(host, 1000, "10.9.9.9", 80);
        p.seconds = second;
        return p;
    };
    write_trace(dir / "a", {at(1, "10.0.0.1"), at(5, "10.0.0.2"), at(2, "10.0.0.3"), at(6, "10.0.0.4")});
    write_trace(dir / "b", {at(3, "10.0.0.5"), at(4, "10.0.0.6"), at(5, "10.0.0.7")});
    ASSERT_EQ(run_flowdeal({"-d", "a", "b", "o%d", "1"}, in_dir(dir.path)).status, 0);
    std::vector<uint32_t> seconds;
    std::vector<uint8_t> hosts;
    for (const test_packet &p : read_trace(dir / "o0").packets) {
        seconds.push_back(p.seconds);
        hosts.push_back(p.bytes[14 + 15]);  // the source address's last byte
    }
    EXPECT_EQ(seconds, (std::vector<uint32_t>{1, 3, 4, 5, 2, 5, 6}));
    EXPECT_EQ(hosts, (std::vector<uint8_t>{1, 5, 6, 2, 3, 7, 4}));
}

// Where each record of any inputs goes in their merge, taken as the merge
// takes them: each time the earliest of the inputs' next records, the input
// named first on a tie.
trace merged_as_they_come(const std::vector<trace> &inputs) {
    std::vector<size_t> next(inputs.size(), 0);
    trace all;
    for (;;) {
        std::optional<size_t> earliest;
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (next[i] == inputs[i].size()) {
                continue;
            }
            const test_packet &p = inputs[i][next[i]];
            if (!earliest || std::tie(p.seconds, p.micros) < std::tie(inputs[*earliest][next[*earliest]].seconds,
                                                                      inputs[*earliest][next[*earliest]].micros)) {
                earliest = i;
            }
        }
        if (!earliest) {
            return all;
        }
        all.push_back(inputs[*earliest][next[*earliest]++]);
    }
}

struct far_times_case {
    const char *name;
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> times;  // (seconds, fraction) of each input's records
};

// Times far apart in one merge: before every input's first record, decades
// after the rest, and the latest a record can hold (on a tie with others,
// and among inputs that have ended), at the start and midway. Each record
// goes where its time puts it, as close times do.
TEST(merge, times_far_apart_keep_the_merged_order) {
    constexpr uint32_t LAST = UINT32_MAX;
    const std::vector<far_times_case> cases = {
        {"a time before every first, midway", {{{10, 0}, {11, 0}, {0, 0}, {12, 0}}, {{10, 5}, {11, 5}, {13, 0}}}},
        {"decades later, midway, then back",
         {{{10, 0}, {11, 0}, {1000000000, 0}, {12, 0}}, {{10, 5}, {11, 5}, {12, 5}}, {{9, 0}}}},
        {"decades later, between records taken before and after it",
         {{{10, 0}, {11, 0}, {1000000000, 0}}, {{11, 500}}, {{9, 0}, {11, 200}, {11, 300}}}},
        {"the latest time first", {{{LAST, LAST}, {10, 0}, {11, 0}}, {{10, 5}, {12, 0}}}},
        {"the latest time on a tie, inputs ended around it",
         {{{10, 0}}, {{11, 0}, {LAST, LAST}, {12, 0}}, {{LAST, LAST}}, {{10, 5}, {LAST, LAST}}, {{13, 0}}}},
        {"a time before every first once an input has ended, then the latest time",
         {{{10, 0}}, {{11, 0}, {0, 0}, {LAST, LAST}, {12, 0}}, {{10, 5}, {LAST, LAST}}}},
        {"a time before every first at the start of one input",
         {{{100, 0}, {101, 0}}, {{100, 5}, {102, 0}}, {{0, 1}, {99, 0}, {100, 7}}}},
    };
    for (const far_times_case &c : cases) {
        SCOPED_TRACE(c.name);
        scratch_dir dir;
        std::vector<trace> inputs;
        std::vector<std::string> args = {"-d"};
        int host = 0;
        for (const auto &times : c.times) {
            trace t;
            for (const auto &[seconds, fraction] : times) {
                test_packet p = tcp4("10.0.0." + std::to_string(++host), 1000, "10.9.9.9", 80);
                p.seconds = seconds;
                p.micros = fraction;
                t.push_back(p);
            }
            inputs.push_back(t);
            args.push_back("in" + std::to_string(inputs.size()));
            write_trace(dir / args.back(), t);
        }
        const run_result r = run_flowdeal(with(args, {"o%d", "1"}), in_dir(dir.path));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_trace(dir / "o0").packets, merged_as_they_come(inputs));
    }
}

struct header_case {
    const char *name;
    std::vector<std::vector<uint8_t>> inputs;
    std::vector<uint8_t> as_one_file;  // the same records merged, under the header the outputs take
};

// Small traces of distinct times in each input, in the units their format gives.
trace timed(uint32_t first, const std::string &host, uint32_t fraction_unit) {
    trace t;
    for (uint32_t i = 0; i < 6; ++i) {
        test_packet p = tcp4(host, static_cast<uint16_t>(1000 + i), "10.9.9.9", 80);
        p.bytes.resize(200, 0x5a);
        p.seconds = 10 + i;
        p.micros = (first + i * 100) * fraction_unit;
        t.push_back(p);
    }
    return t;
}

trace joined_in_time(trace a, const trace &b) {
    return merged({a, b});
}

std::vector<header_case> header_cases() {
    const trace micro_a = timed(1, "10.0.0.1", 1);
    const trace micro_b = timed(50, "10.0.0.2", 1);
    trace micro_b_in_nanoseconds = micro_b;
    for (test_packet &p : micro_b_in_nanoseconds) {
        p.micros *= 1000;
    }
    trace micro_a_in_nanoseconds = micro_a;
    for (test_packet &p : micro_a_in_nanoseconds) {
        p.micros *= 1000;
    }
    const trace nano_b = timed(50, "10.0.0.2", 1000);
    trace nano_b_odd = nano_b;
    for (test_packet &p : nano_b_odd) {
        p.micros += 7;  // not a whole microsecond
    }
    return {
        {"microsecond inputs of two snapshot lengths",
         {savefile_bytes(micro_a, 1, 1500), savefile_bytes(micro_b, 1, 65535)},
         savefile_bytes(joined_in_time(micro_a, micro_b), 1, 65535)},
        {"a microsecond input with a nanosecond one",
         {savefile_bytes(micro_a, 1, 262144), savefile_bytes(nano_b_odd, 1, 256, true)},
         savefile_bytes(joined_in_time(micro_a_in_nanoseconds, nano_b_odd), 1, 262144, true)},
        {"a nanosecond input first",
         {savefile_bytes(nano_b_odd, 1, 300, true), savefile_bytes(micro_a, 1, 200)},
         savefile_bytes(joined_in_time(nano_b_odd, micro_a_in_nanoseconds), 1, 300, true)},
        {"a microsecond input with a pcapng one",
         {savefile_bytes(micro_a, 1, 1500), pcapng_bytes(micro_b)},
         savefile_bytes(joined_in_time(micro_a_in_nanoseconds, micro_b_in_nanoseconds), 1, 65535, true)},
    };
}

// Snapshot lengths and precisions that differ: the outputs take the largest
// snapshot length, and nanoseconds when any input has them, microseconds
// scaled exactly; byte for byte what one file of those records gives.
TEST(merge, one_header_for_inputs_of_other_snapshot_lengths_and_precisions) {
    for (const header_case &c : header_cases()) {
        SCOPED_TRACE(c.name);
        scratch_dir many, one;
        write_file(many / "a", c.inputs[0]);
        write_file(many / "b", c.inputs[1]);
        write_file(one / "all", c.as_one_file);
        const run_result r = run_flowdeal({"a", "b", "o%d", "2"}, in_dir(many.path));
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_EQ(run_flowdeal({"all", "o%d", "2"}, in_dir(one.path)).status, 0);
        expect_same_outputs(many, one, 2);
    }
}

// A refused input among many is refused with today's message for it alone,
// and no output is created.
TEST(merge, a_refused_input_among_many_creates_no_output) {
    scratch_dir dir;
    write_trace(dir / "a", input_of_a_set(0, 20, 60, 3));
    write_trace(dir / "b", input_of_a_set(1, 20, 60, 3));
    write_file(dir / "junk", std::vector<uint8_t>(100, 'j'));
    write_file(dir / "empty", {});
    auto header_only = savefile_bytes({});
    header_only.resize(20);
    write_file(dir / "short", header_only);
    fs::create_directory(dir / "folder");
    for (const std::string bad : {"nofile", "junk", "empty", "short", "folder"}) {
        SCOPED_TRACE(bad);
        const run_result alone = run_flowdeal({bad, "o%d", "2"}, in_dir(dir.path));
        ASSERT_EQ(alone.status, 1);
        ASSERT_NE(alone.err.find(bad), std::string::npos) << alone.err;
        const run_result among = run_flowdeal({"a", bad, "b", "o%d", "2"}, in_dir(dir.path));
        EXPECT_EQ(among.status, 1);
        EXPECT_EQ(among.out, "");
        EXPECT_EQ(among.err, alone.err);
        expect_no_outputs(dir, 2);
    }
}

TEST(merge, inputs_of_another_link_type_are_refused) {
    scratch_dir dir;
    write_file(dir / "ether", savefile_bytes(input_of_a_set(0, 5, 60, 1), 1));
    write_file(dir / "ether2", savefile_bytes(input_of_a_set(1, 5, 60, 1), 1));
    write_file(dir / "cooked", savefile_bytes(input_of_a_set(2, 5, 60, 1), 113));
    write_file(dir / "raw", savefile_bytes({}, 101));
    write_file(dir / "ng_raw", pcapng_bytes({}, 6, 101));
    struct refusal {
        std::vector<std::string> inputs;
        std::string err;
    };
    const std::vector<refusal> refusals = {
        {{"ether", "cooked"}, "cannot merge cooked (link type 113) with ether (link type 1)\n"},
        {{"ether", "ether2", "raw", "cooked"}, "cannot merge raw (link type 101) with ether (link type 1)\n"},
        {{"cooked", "ether"}, "cannot merge ether (link type 1) with cooked (link type 113)\n"},
        {{"ng_raw", "ether"}, "cannot merge ether (link type 1) with ng_raw (link type 101)\n"},
    };
    for (const refusal &c : refusals) {
        SCOPED_TRACE(c.err);
        std::vector<std::string> args = c.inputs;
        args.insert(args.end(), {"o%d", "3"});
        const run_result r = run_flowdeal(args, in_dir(dir.path));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
        expect_no_outputs(dir, 3);
    }
    // Raw IP as a savefile and as pcapng is one link type.
    const run_result r = run_flowdeal({"raw", "ng_raw", "o%d", "3"}, in_dir(dir.path));
    EXPECT_EQ(r.status, 0) << r.err;
}

// Any input may be an output's name: none is created, none is changed.
TEST(merge, an_input_that_is_also_an_output_is_refused) {
    scratch_dir dir;
    write_trace(dir / "a", input_of_a_set(0, 10, 60, 2));
    write_trace(dir / "o1", input_of_a_set(1, 10, 60, 2));
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    write_file(dir / "o0", old);
    const auto o1 = read_file(dir / "o1");
    const run_result r = run_flowdeal({"a", "o1", "o%d", "3"}, in_dir(dir.path));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot open o1 for writing: it is the input trace\n");
    EXPECT_EQ(read_file(dir / "o0"), old);
    EXPECT_EQ(read_file(dir / "o1"), o1);
    EXPECT_FALSE(fs::exists(dir / "o2"));
    EXPECT_FALSE(fs::exists(dir / "oweird"));
}

// Standard input is one of the inputs, where it is named.
TEST(merge, standard_input_among_the_inputs) {
    scratch_dir many, named;
    std::vector<trace> inputs;
    for (int i = 0; i < 3; ++i) {
        inputs.push_back(input_of_a_set(i, 200, 60, 9));
        write_trace(many / ("in" + std::to_string(i)), inputs.back());
        write_trace(named / ("in" + std::to_string(i)), inputs.back());
    }
    const run_result r = run_flowdeal({"in0", "-", "in2", "o%d", "3"}, in_dir(many.path, many / "in1"));
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(run_flowdeal({"in0", "in1", "in2", "o%d", "3"}, in_dir(named.path)).status, 0);
    expect_same_outputs(many, named, 3);
}

// A read error in one input ends the reading of all of them where that
// input's next record is needed: the outputs hold the merged records before
// it, whole, as one file of them gives; the message is the one that input
// gives alone.
TEST(merge, a_read_error_in_one_input_ends_the_reading_of_all) {
    std::vector<trace> inputs;
    for (int i = 0; i < 3; ++i) {
        inputs.push_back(input_of_a_set(i, 600, 300, 21));
    }
    struct damage {
        const char *what;
        size_t records_kept;  // of input 1
        std::vector<uint8_t> tail;
    };
    const std::vector<uint8_t> too_long = {9, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x93, 0x04, 0, 0xE0, 0x93, 0x04, 0};
    const std::vector<damage> damages = {
        {"cut inside a record's bytes", 250, {1, 0, 0, 0, 2, 0, 0, 0, 100, 0, 0, 0, 100, 0, 0, 0, 1, 2, 3}},
        {"cut inside a record's header", 400, {1, 0, 0, 0, 2, 0}},
        {"a record longer than the snapshot length", 10, too_long},
        {"cut before any record", 0, {7}},
    };
    for (const damage &d : damages) {
        SCOPED_TRACE(d.what);
        scratch_dir many, alone, one;
        trace kept(inputs[1].begin(), inputs[1].begin() + static_cast<long>(d.records_kept));
        auto damaged = savefile_bytes(kept);
        damaged.insert(damaged.end(), d.tail.begin(), d.tail.end());
        write_trace(many / "in0", inputs[0]);
        write_file(many / "in1", damaged);
        write_trace(many / "in2", inputs[2]);
        write_file(alone / "in1", damaged);
        const run_result by_itself = run_flowdeal({"in1", "o%d", "4"}, in_dir(alone.path));
        ASSERT_EQ(by_itself.status, 1);
        // The merged records up to input 1's last whole one.
        trace expected;
        const std::vector<trace> read = {inputs[0], kept, inputs[2]};
        for (const auto &[input, record] : merged_order(read)) {
            if (d.records_kept == 0) {
                break;
            }
            expected.push_back(read[input][record]);
            if (input == 1 && record + 1 == d.records_kept) {
                break;
            }
        }
        write_trace(one / "all", expected);
        ASSERT_EQ(run_flowdeal({"all", "o%d", "4"}, in_dir(one.path)).status, 0);
        for (const std::vector<std::string> &mode : std::vector<std::vector<std::string>>{{}, {"-D"}}) {
            const run_result r = run_flowdeal(with(mode, {"in0", "in1", "in2", "o%d", "4"}), in_dir(many.path));
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(r.err, by_itself.err);
            if (mode.empty()) {
                expect_same_outputs(many, one, 4);
            }
            for (const std::string &name : output_names(4)) {
                EXPECT_FALSE(read_trace(many / name).read_error) << name;
            }
        }
    }
}

// A stop signal during a merge of files ends it where an input's next record
// is needed: every output is whole and holds the first records a complete
// run writes there (a run that completed first holds them all).
TEST(merge, a_stop_signal_leaves_the_first_records_of_each_output) {
    scratch_dir complete;
    std::vector<std::string> names;
    for (int i = 0; i < 3; ++i) {
        names.push_back("in" + std::to_string(i));
        write_trace(complete / names.back(), input_of_a_set(i, 6000, 400, 31));
    }
    ASSERT_EQ(run_flowdeal(with(names, {"o%d", "3"}), in_dir(complete.path)).status, 0);
    for (const int delay_ms : {5, 20, 60}) {
        SCOPED_TRACE(delay_ms);
        scratch_dir stopped;
        for (const std::string &name : names) {
            fs::copy_file(complete / name, stopped / name);
        }
        started_run run = start_flowdeal(with(names, {"o%d", "3"}), in_dir(stopped.path));
        usleep(static_cast<useconds_t>(delay_ms) * 1000);
        kill(run.pid, SIGTERM);
        const run_result r = wait_flowdeal(run);
        EXPECT_TRUE(r.status == 0 || r.status == 143) << r.status;
        EXPECT_EQ(r.out + r.err, "");
        for (const std::string &name : output_names(3)) {
            if (!fs::exists(stopped / name)) {
                continue;  // the signal came before it was created
            }
            const auto part = read_file(stopped / name);
            const auto whole = read_file(complete / name);
            ASSERT_GE(part.size(), 24u) << name;
            EXPECT_TRUE(part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin())) << name;
            EXPECT_FALSE(read_trace(stopped / name).read_error) << name;
        }
    }
}

}  // namespace
