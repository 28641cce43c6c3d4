// "--progress", "--summary" and "--stats F" on the built binary: the figures
// equal what each output holds when read back, in every mode and whatever
// ended the run; the outputs do not change; progress shows on a terminal and
// is cleared; without the options nothing more is said.
#include "support/packers.h"
#include "support/run.h"
#include "support/traces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
// GCC 12 warns falsely inside <regex> when it is built with the sanitizers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <set>

namespace fs = std::filesystem;

namespace {

using trace = std::vector<test_packet>;

// An Ethernet frame that names IPv4 but holds only 10 bytes of its header.
test_packet cut_ipv4() {
    return {0, 0, 0, ethernet(0x0800, std::vector<uint8_t>(10, 0x45))};
}

// TCP pairs in both directions, UDP host pairs, records that are not IP and
// IP headers cut short; sizes from 60 to 1,200 bytes, time running on.
trace mixed_trace(size_t count) {
    trace packets;
    for (size_t i = 0; i < count; ++i) {
        const std::string a = "10." + std::to_string(i % 50) + "." + std::to_string(i % 7) + ".1";
        const std::string b = "192.168.0." + std::to_string(i % 3);
        const auto port = static_cast<uint16_t>(1000 + i % 211);
        test_packet p = i % 13 == 0   ? arp_frame()
                        : i % 17 == 0 ? cut_ipv4()
                        : i % 5 == 0  ? udp4(a, b)
                        : i % 2 == 0  ? tcp4(a, port, b, 80)
                                      : tcp4(b, 80, a, port);
        if (i % 13 == 0 || i % 17 != 0) {  // the cut ones stay cut
            p.bytes.resize(std::max(p.bytes.size(), 60 + i * 7919 % 1140), static_cast<uint8_t>(i));
        }
        p.seconds = 1000 + static_cast<uint32_t>(i);
        packets.push_back(p);
    }
    return packets;
}

uint16_t be16_at(const std::vector<uint8_t> &bytes, size_t at) {
    return static_cast<uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The distinct pairs of an output of mixed_trace, by the pair's definition:
// two addresses, with the ports for TCP, either way round.
size_t distinct_pairs(const trace &packets) {
    std::set<std::pair<std::string, std::string>> pairs;
    for (const test_packet &p : packets) {
        const std::vector<uint8_t> &b = p.bytes;
        if (b.size() < 34 || be16_at(b, 12) != 0x0800) {
            continue;
        }
        const size_t transport = 14 + (b[14] & 0x0Fu) * 4;
        const bool tcp = b[23] == 6 && b.size() >= transport + 4;
        std::string x(b.begin() + 26, b.begin() + 30);
        std::string y(b.begin() + 30, b.begin() + 34);
        if (tcp) {
            x += std::to_string(be16_at(b, transport));
            y += std::to_string(be16_at(b, transport + 2));
        }
        pairs.insert(std::minmax(x, y));
    }
    return pairs.size();
}

struct file_figures {
    uint64_t packets = 0;
    uint64_t bytes = 0;  // captured
    uint64_t pairs = 0;
};

file_figures figures_of(const trace &packets) {
    file_figures f;
    f.packets = packets.size();
    for (const test_packet &p : packets) {
        f.bytes += p.bytes.size();
    }
    return f;
}

// What the JSON says, read with patterns for exactly the layout the program writes.
struct stats_reading {
    bool parsed = false;
    bool complete = false;
    bool pairs_estimated = false;
    uint64_t packets = 0;
    uint64_t bytes = 0;
    std::vector<std::pair<std::string, file_figures>> inputs;
    std::vector<std::pair<std::string, file_figures>> outputs;
    std::string weird_name;
    file_figures weird;
    std::map<std::string, uint64_t> causes;
};

stats_reading read_stats(const std::string &path) {
    const std::vector<uint8_t> bytes = read_file(path);
    const std::string json(bytes.begin(), bytes.end());
    stats_reading s;
    std::smatch m;
    const std::regex top(R"re(^\{\n  "complete": (true|false),\n  "seconds": [0-9]+\.[0-9]{3},\n)re"
                         R"re(  "packets": ([0-9]+),\n  "bytes": ([0-9]+),\n  "pairs": [0-9]+,\n)re"
                         R"re(  "pairs_estimated": (true|false),\n)re");
    if (!std::regex_search(json, m, top)) {
        ADD_FAILURE() << "not the statistics' layout:\n" << json;
        return s;
    }
    s.complete = m[1] == "true";
    s.packets = std::stoull(m[2]);
    s.bytes = std::stoull(m[3]);
    s.pairs_estimated = m[4] == "true";
    const std::regex input(R"re(\{"name": "([^"]*)", "packets": ([0-9]+), "bytes": ([0-9]+)\})re");
    const std::regex output(R"re(\{"name": "([^"]*)", "packets": ([0-9]+), "bytes": ([0-9]+), "pairs": ([0-9]+)\})re");
    const size_t outputs_at = json.find("\"outputs\": [");
    const size_t weird_at = json.find("\"weird\": ");
    if (outputs_at == std::string::npos || weird_at == std::string::npos) {
        ADD_FAILURE() << "no outputs or weird:\n" << json;
        return s;
    }
    const std::string inputs_part = json.substr(0, outputs_at);
    for (std::sregex_iterator i(inputs_part.begin(), inputs_part.end(), input), end; i != end; ++i) {
        s.inputs.push_back({(*i)[1], {std::stoull((*i)[2]), std::stoull((*i)[3]), 0}});
    }
    const std::string outputs_part = json.substr(outputs_at, weird_at - outputs_at);
    for (std::sregex_iterator i(outputs_part.begin(), outputs_part.end(), output), end; i != end; ++i) {
        s.outputs.push_back({(*i)[1], {std::stoull((*i)[2]), std::stoull((*i)[3]), std::stoull((*i)[4])}});
    }
    const std::string weird_part = json.substr(weird_at);
    const std::regex weird(R"re(^"weird": \{"name": "([^"]*)", "packets": ([0-9]+), "bytes": ([0-9]+), )re"
                           R"re("causes": \{([^}]*)\}\}\n\}\n$)re");
    if (!std::regex_search(weird_part, m, weird)) {
        ADD_FAILURE() << "not the weird output's layout:\n" << weird_part;
        return s;
    }
    s.weird_name = m[1];
    s.weird = {std::stoull(m[2]), std::stoull(m[3]), 0};
    const std::string causes = m[4];
    const std::regex cause(R"re("([a-z-]+)": ([0-9]+))re");
    for (std::sregex_iterator i(causes.begin(), causes.end(), cause), end; i != end; ++i) {
        s.causes[(*i)[1]] = std::stoull((*i)[2]);
    }
    s.parsed = true;
    return s;
}

// Every output's figures in the JSON are what reading the output back finds;
// the causes add up to the unplaced output's packets; the totals add up.
// Exact pairs are checked by the caller, who knows how to count them.
void expect_stats_match_outputs(const stats_reading &s, const std::string &dir, int outputs) {
    ASSERT_TRUE(s.parsed);
    ASSERT_EQ(s.outputs.size(), static_cast<size_t>(outputs));
    uint64_t packets = 0;
    uint64_t bytes = 0;
    for (int i = 0; i < outputs; ++i) {
        const std::string name = "o" + std::to_string(i);
        SCOPED_TRACE(name);
        EXPECT_EQ(s.outputs[i].first, name);
        const file_figures read = figures_of(read_trace(dir + "/" + name).packets);
        EXPECT_EQ(s.outputs[i].second.packets, read.packets);
        EXPECT_EQ(s.outputs[i].second.bytes, read.bytes);
        EXPECT_LE(s.outputs[i].second.pairs, read.packets);
        EXPECT_EQ(s.outputs[i].second.pairs == 0, read.packets == 0);
        packets += read.packets;
        bytes += read.bytes;
    }
    EXPECT_EQ(s.weird_name, "oweird");
    const file_figures weird = figures_of(read_trace(dir + "/oweird").packets);
    EXPECT_EQ(s.weird.packets, weird.packets);
    EXPECT_EQ(s.weird.bytes, weird.bytes);
    uint64_t by_cause = 0;
    for (const auto &[name, count] : s.causes) {
        by_cause += count;
    }
    EXPECT_EQ(by_cause, weird.packets);
    EXPECT_EQ(s.causes.size(), 7u) << "every cause is named, met or not";
    EXPECT_EQ(s.packets, packets + weird.packets);
    EXPECT_EQ(s.bytes, bytes + weird.bytes);
}

void expect_same_outputs(const std::string &dir, const std::string &plain, int outputs) {
    for (const std::string &name : output_names(outputs)) {
        EXPECT_TRUE(read_file(dir + "/" + name) == read_file(plain + "/" + name)) << name << " differs";
    }
}

class report_mode : public testing::TestWithParam<const char *> {};

// Two inputs, one of them compressed, merged; four outputs. The outputs are
// the same with each option as without, and only the summary says anything;
// with all three, the JSON's figures are what each output and input holds,
// and its pairs those of the outputs (exact, or within the sketch's error).
TEST_P(report_mode, figures_are_what_the_outputs_hold) {
    const std::string mode = GetParam();
    const trace all = mixed_trace(6000);
    trace first, second;
    for (size_t i = 0; i < all.size(); ++i) {
        (i % 3 == 0 ? second : first).push_back(all[i]);
    }
    scratch_dir plain;
    write_file(plain / "a", savefile_bytes(first));
    write_file(plain / "b", gzip_pack(savefile_bytes(second)));
    std::vector<std::string> args = {"a", "b", "o%d", "4"};
    if (!mode.empty()) {
        args.insert(args.begin() + 1, mode);
    }
    const run_result r = run_flowdeal(args, in_dir(plain.path));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out + r.err, "");

    for (const std::vector<std::string> &option :
         {std::vector<std::string>{"--progress"}, {"--summary"}, {"--stats", "s.json"}}) {
        SCOPED_TRACE(option[0]);
        scratch_dir dir;
        fs::copy_file(plain / "a", dir / "a");
        fs::copy_file(plain / "b", dir / "b");
        const run_result o = run_flowdeal(with(args, option), in_dir(dir.path));
        EXPECT_EQ(o.status, 0);
        EXPECT_EQ(o.out, "");
        if (option[0] == "--summary") {
            EXPECT_EQ(o.err.rfind("output ", 0), 0u) << o.err;
        } else {
            EXPECT_EQ(o.err, "");
        }
        expect_same_outputs(dir.path, plain.path, 4);
    }

    scratch_dir dir;
    fs::copy_file(plain / "a", dir / "a");
    fs::copy_file(plain / "b", dir / "b");
    const run_result o = run_flowdeal(with(args, {"--summary", "--stats", "s.json", "--progress"}), in_dir(dir.path));
    EXPECT_EQ(o.status, 0);
    const stats_reading s = read_stats(dir / "s.json");
    expect_stats_match_outputs(s, dir.path, 4);
    EXPECT_TRUE(s.complete);
    EXPECT_EQ(s.pairs_estimated, !mode.empty());
    ASSERT_EQ(s.inputs.size(), 2u);
    EXPECT_EQ(s.inputs[0].first, "a");
    EXPECT_EQ(s.inputs[1].first, "b");
    EXPECT_EQ(s.inputs[0].second.packets, figures_of(first).packets);
    EXPECT_EQ(s.inputs[0].second.bytes, figures_of(first).bytes);
    EXPECT_EQ(s.inputs[1].second.packets, figures_of(second).packets);
    EXPECT_EQ(s.inputs[1].second.bytes, figures_of(second).bytes);
    EXPECT_EQ(s.causes.at("not-ip"), 462u);         // every 13th record
    EXPECT_EQ(s.causes.at("ip-header-cut"), 325u);  // every 17th of the rest
    for (int i = 0; i < 4; ++i) {
        const size_t pairs = distinct_pairs(read_trace(dir / ("o" + std::to_string(i))).packets);
        const uint64_t told = s.outputs[static_cast<size_t>(i)].second.pairs;
        if (mode.empty()) {
            EXPECT_EQ(told, pairs) << "output " << i;
        } else {
            EXPECT_NEAR(static_cast<double>(told), static_cast<double>(pairs), 0.05 * static_cast<double>(pairs) + 1)
                << "output " << i;
        }
    }
    // The table says the same: each output's line, its packets grouped by thousands.
    for (const auto &[name, figures] : s.outputs) {
        const std::string packets = std::to_string(figures.packets);
        const std::string grouped =
            packets.size() > 3 ? packets.substr(0, packets.size() - 3) + "," + packets.substr(packets.size() - 3)
                               : packets;
        EXPECT_TRUE(std::regex_search(o.err, std::regex("\n" + name + " +" + grouped + " ")))
            << name << " " << grouped << " not in\n"
            << o.err;
    }
}

INSTANTIATE_TEST_SUITE_P(modes, report_mode, testing::Values("", "-d", "-D"),
                         [](const testing::TestParamInfo<const char *> &info) {
                             const std::string mode = info.param;
                             return mode.empty() ? std::string("least_loaded") : mode == "-d" ? "d" : "D";
                         });

// The summary line by line; the time line only by its form.
void expect_summary(const std::string &err, const std::string &before_time, const std::string &time_start,
                    const std::string &after_time) {
    ASSERT_EQ(err.substr(0, before_time.size()), before_time) << err;
    const std::string rest = err.substr(before_time.size());
    const std::regex time_line("^" + time_start + R"( [0-9]+\.[0-9]{2} s(: [0-9,]+ packets/s, [0-9]+\.[0-9] MB/s)?\n)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, time_line)) << rest;
    EXPECT_EQ(rest.substr(static_cast<size_t>(m.length(0))), after_time);
}

// Three outputs by least load: the pair of the first two records in 0, the
// next pairs in 1 and 2, the last in 1 (the first of the least loaded); one
// record not IP and one cut short.
TEST(report_run, small_run_on_the_binary) {
    scratch_dir dir;
    trace packets = {tcp4("10.0.0.1", 1000, "10.0.0.2", 80), tcp4("10.0.0.2", 80, "10.0.0.1", 1000),
                     tcp4("10.0.0.3", 1000, "10.0.0.2", 80), arp_frame(),
                     tcp4("10.0.0.4", 1, "10.0.0.2", 80),    cut_ipv4(),
                     tcp4("10.0.0.5", 1, "10.0.0.2", 80)};
    packets[6].bytes.resize(1500);
    write_trace(dir / "in", packets);
    const run_result r = run_flowdeal({"--summary", "in", "o%d", "3", "--stats", "s.json"}, in_dir(dir.path));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    expect_summary(r.err,
                   "output           packets  bytes  pairs   share\n"
                   "o0                     2    108      1   28.6%  ########################################\n"
                   "o1                     2  1,554      2   28.6%  ########################################\n"
                   "o2                     1     54      1   14.3%  ####################\n"
                   "oweird                 2     66          28.6%\n"
                   "  not-ip               1\n"
                   "  ip-header-cut        1\n"
                   "total                  7  1,782      4  100.0%\n",
                   "in", "largest output: 2 packets, 1.20 times the mean of 2\n");
    const stats_reading s = read_stats(dir / "s.json");
    expect_stats_match_outputs(s, dir.path, 3);
    EXPECT_TRUE(s.complete);
    EXPECT_FALSE(s.pairs_estimated);
    EXPECT_EQ(s.outputs[0].second.pairs, 1u);
    EXPECT_EQ(s.outputs[1].second.pairs, 2u);
    EXPECT_EQ(s.causes.at("not-ip"), 1u);
    EXPECT_EQ(s.causes.at("ip-header-cut"), 1u);
}

// A read error ends the run: its message first, then the summary of what was
// written, and the JSON says the run is not complete.
TEST(report_run, after_a_read_error_follows_the_message) {
    scratch_dir dir;
    std::vector<uint8_t> input = savefile_bytes(mixed_trace(500));
    input.resize(input.size() - 30);
    write_file(dir / "in", input);
    const run_result plain = run_flowdeal({"in", "p%d", "2"}, in_dir(dir.path));
    ASSERT_EQ(plain.status, 1);
    ASSERT_NE(plain.err, "");
    const run_result r = run_flowdeal({"in", "o%d", "2", "--summary", "--stats", "s.json"}, in_dir(dir.path));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    ASSERT_EQ(r.err.substr(0, plain.err.size()), plain.err);
    EXPECT_EQ(r.err.substr(plain.err.size(), 7), "output ");
    EXPECT_NE(r.err.find("\nstopped after "), std::string::npos) << r.err;
    const stats_reading s = read_stats(dir / "s.json");
    expect_stats_match_outputs(s, dir.path, 2);
    EXPECT_FALSE(s.complete);
    EXPECT_EQ(s.packets, 499u);
}

// A full disk: the writes that failed lost what the outputs' buffers held,
// and the figures are what each output holds, cut back to whole records.
TEST(report_run, after_a_full_disk_the_figures_are_the_files) {
    scratch_dir dir;
    write_file(dir / "in", savefile_bytes(mixed_trace(6000)));
    fs::create_directory(dir / "small");
    run_options options = in_dir(dir.path);
    options.environment = {{"LD_PRELOAD", FAIL_WRITE_LIBRARY},
                           {"FLOWDEAL_FULL_DIRECTORY", "small"},
                           {"FLOWDEAL_FULL_BYTES", std::to_string(700 * 1024)},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    const run_result r = run_flowdeal({"in", "small/o%d", "3", "--stats", "s.json", "--summary"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err.rfind("error writing small/o", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\noutput "), std::string::npos) << r.err;
    const stats_reading s = read_stats(dir / "s.json");
    for (size_t i = 0; i < s.outputs.size(); ++i) {
        s.outputs[i].first.substr(0, 6) == "small/" ? void() : ADD_FAILURE() << s.outputs[i].first;
    }
    stats_reading renamed = s;
    for (auto &[name, figures] : renamed.outputs) {
        name = name.substr(6);
    }
    renamed.weird_name = renamed.weird_name.substr(6);
    expect_stats_match_outputs(renamed, dir / "small", 3);
    EXPECT_FALSE(s.complete);
    EXPECT_GT(s.packets, 0u);
    EXPECT_LT(s.packets, 6000u);
}

// Outputs that are commands: each output's figures are what its command read.
TEST(report_run, command_outputs_are_what_each_command_read) {
    scratch_dir dir;
    write_file(dir / "in", savefile_bytes(mixed_trace(3000)));
    const run_result r = run_flowdeal({"--stats", "s.json", "in", "| cat > o%d", "3"}, in_dir(dir.path));
    ASSERT_EQ(r.status, 0) << r.err;
    stats_reading s = read_stats(dir / "s.json");
    EXPECT_EQ(s.weird_name, "| cat > oweird");
    for (auto &[name, figures] : s.outputs) {
        EXPECT_EQ(name.rfind("| cat > ", 0), 0u) << name;
        name = name.substr(8);
    }
    s.weird_name = s.weird_name.substr(8);
    expect_stats_match_outputs(s, dir.path, 3);
    EXPECT_TRUE(s.complete);
}

// Thousands of unplaced records of one cause and then of another, and a disk
// that fills while the unplaced output takes the second kind: each cause
// counts the records of it that the file holds, no more.
TEST(report_run, causes_are_those_the_unplaced_file_holds) {
    trace packets;
    for (size_t i = 0; i < 20000; ++i) {
        const std::string a = "10.0." + std::to_string(i % 200) + ".1";
        test_packet p = i % 10 == 0 ? tcp4(a, 1000, "192.168.0.1", 80) : i < 8000 ? arp_frame() : cut_ipv4();
        if (i < 8000 && i % 10 != 0) {
            p.bytes.resize(100);
        }
        p.seconds = 1000 + static_cast<uint32_t>(i);
        packets.push_back(p);
    }
    for (const bool full : {false, true}) {
        SCOPED_TRACE(full ? "full disk" : "room");
        scratch_dir dir;
        write_file(dir / "in", savefile_bytes(packets));
        fs::create_directory(dir / "small");
        run_options options = in_dir(dir.path);
        if (full) {
            options.environment = {{"LD_PRELOAD", FAIL_WRITE_LIBRARY},
                                   {"FLOWDEAL_FULL_DIRECTORY", "small"},
                                   {"FLOWDEAL_FULL_BYTES", std::to_string(1150 * 1024)},
                                   {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
        }
        const run_result r = run_flowdeal({"in", "small/o%d", "2", "--stats", "s.json"}, options);
        EXPECT_EQ(r.status, full ? 1 : 0) << r.err;
        const stats_reading s = read_stats(dir / "s.json");
        ASSERT_TRUE(s.parsed);
        uint64_t arp = 0;
        uint64_t cut = 0;
        for (const test_packet &p : read_trace(dir / "small/oweird").packets) {
            (be16_at(p.bytes, 12) == 0x0806 ? arp : cut) += 1;
        }
        EXPECT_EQ(s.causes.at("not-ip"), arp);
        EXPECT_EQ(s.causes.at("ip-header-cut"), cut);
        EXPECT_EQ(arp, 7200u);
        if (full) {  // the file ends within the second kind
            EXPECT_GT(cut, 0u);
            EXPECT_LT(cut, 10800u);
        } else {
            EXPECT_EQ(cut, 10800u);
        }
    }
}

// A stop signal while the input, a pipe, waits: the run writes what it read,
// tells the summary of it and a JSON that says the run is not complete, and
// dies of the signal.
TEST(report_run, stop_signal_writes_an_incomplete_report) {
    scratch_dir dir;
    const std::vector<uint8_t> input = savefile_bytes(mixed_trace(3000));
    const size_t fed = input.size() / 2;
    ASSERT_EQ(mkfifo((dir / "in").c_str(), 0600), 0);
    started_run run = start_flowdeal({"--stats", "s.json", "in", "o%d", "3", "--summary"}, in_dir(dir.path));
    const int feed = open((dir / "in").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    for (size_t done = 0; done < fed;) {
        const ssize_t n = write(feed, input.data() + done, fed - done);
        ASSERT_GT(n, 0);
        done += static_cast<size_t>(n);
    }
    // Read all it was given, with every output created: it waits for more.
    const bool waiting = reaches([&] {
        int unread = 1;
        std::error_code missing;
        return ioctl(feed, FIONREAD, &unread) == 0 && unread == 0 && fs::file_size(dir / "oweird", missing) >= 24;
    });
    kill(run.pid, SIGTERM);
    const bool ended = ends_within(run, STATE_BOUND_MS);
    if (!ended) {
        kill(run.pid, SIGKILL);
    }
    const run_result r = wait_flowdeal(run);
    close(feed);
    ASSERT_TRUE(waiting) << "the run did not read what it was given";
    ASSERT_TRUE(ended) << "the stop signal did not end the run";
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("output ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nstopped after "), std::string::npos) << r.err;
    const stats_reading s = read_stats(dir / "s.json");
    expect_stats_match_outputs(s, dir.path, 3);
    EXPECT_FALSE(s.complete);
    EXPECT_GT(s.packets, 0u);
    EXPECT_LT(s.packets, 3000u);
    ASSERT_EQ(s.inputs.size(), 1u);
    EXPECT_EQ(s.inputs[0].second.packets, s.packets);
}

// Real captures of Ethernet, all merged into one run, in every mode: the
// figures are what each output holds.
TEST(report_run, real_captures_in_every_mode) {
    const auto captures = corpus_captures();
    if (!captures) {
        GTEST_SKIP() << "no corpus at " << CORPUS_DIR;
    }
    std::vector<std::string> ethernet;
    for (const std::string &capture : *captures) {
        const read_result read = read_trace(capture);
        if (read.linktype == 1 && !read.read_error) {
            ethernet.push_back(capture);
        }
    }
    ASSERT_GT(ethernet.size(), 10u);
    for (const char *mode : {"", "-d", "-D"}) {
        SCOPED_TRACE(mode);
        scratch_dir dir;
        std::vector<std::string> args = ethernet;
        args.insert(args.end(), {"o%d", "5", "--stats", "s.json"});
        if (mode[0] != '\0') {
            args.push_back(mode);
        }
        const run_result r = run_flowdeal(args, in_dir(dir.path));
        EXPECT_EQ(r.status, 0) << r.err;
        const stats_reading s = read_stats(dir / "s.json");
        expect_stats_match_outputs(s, dir.path, 5);
        EXPECT_TRUE(s.complete);
        ASSERT_EQ(s.inputs.size(), ethernet.size());
        for (size_t i = 0; i < ethernet.size(); ++i) {
            EXPECT_EQ(s.inputs[i].first, ethernet[i]);
            const file_figures read = figures_of(read_trace(ethernet[i]).packets);
            EXPECT_EQ(s.inputs[i].second.packets, read.packets) << ethernet[i];
            EXPECT_EQ(s.inputs[i].second.bytes, read.bytes) << ethernet[i];
        }
    }
}

// Progress through a pseudo-terminal. The run's output 0 is a FIFO the test
// reads slowly, so the run lasts until a progress line has shown (each
// comes from the first second on, at the end of an input block); then it is
// let finish. The line holds the percentage of the input's size, and the
// last thing on the terminal clears it.
TEST(report_run, progress_on_a_terminal_shows_a_percentage_and_is_cleared) {
    if (system("script --version >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "script (util-linux) is not installed";
    }
    scratch_dir dir;
    write_file(dir / "in", savefile_bytes(mixed_trace(12000)));
    ASSERT_EQ(mkfifo((dir / "o0").c_str(), 0600), 0);
    const std::string command = "cd " + dir.path + " && exec " + flowdeal_binary() + " --progress in o%d 2";
    const std::string shown = dir / "shown";
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(shown.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (in < 0 || out < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0) {
            _exit(127);
        }
        execlp("script", "script", "-qfec", command.c_str(), "/dev/null", static_cast<char *>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    const int reader = open((dir / "o0").c_str(), O_RDONLY);  // returns once the run has opened it
    ASSERT_GE(reader, 0);
    const auto shown_text = [&] {
        const std::vector<uint8_t> bytes = read_file(shown);
        return std::string(bytes.begin(), bytes.end());
    };
    const std::regex percentage(R"(\r[0-9.]+ [kMG]?B of [0-9.]+ MB \([0-9]+\.[0-9]%\), [0-9.]+ MB/s, )");
    bool seen = false;
    bool at_end = false;
    std::vector<uint8_t> piece(4096);
    // A piece of the output every few milliseconds until a line shows, then all of it.
    const bool drained = reaches([&] {
        seen = seen || std::regex_search(shown_text(), percentage);
        for (int pieces = 0; pieces < (seen ? 1000 : 1) && !at_end; ++pieces) {
            pollfd readable{reader, POLLIN, 0};
            if (poll(&readable, 1, seen ? 10 : 0) <= 0) {
                break;
            }
            at_end = read(reader, piece.data(), piece.size()) <= 0;
        }
        return at_end;
    });
    close(reader);
    int status = -1;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(drained) << "the run did not end";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = shown_text();
    EXPECT_TRUE(seen) << text;
    const std::string cleared = "\r\x1b[K";
    ASSERT_GE(text.size(), cleared.size());
    EXPECT_EQ(text.substr(text.size() - cleared.size()), cleared) << "the line is not cleared at the end";
    EXPECT_EQ(text.find('\n'), std::string::npos) << "a line that is not rewritten in place";
}

}  // namespace
