// However a run stops (a signal, a full disk, a file-size limit, a reader
// that goes away, a bad input), every output is left a valid savefile that
// holds exactly a prefix of what a complete run writes there, and every
// failure is reported.
#include "support/run.h"
#include "support/traces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> OUTPUTS = {"o0", "o1", "o2", "oweird"};

// Many pairs, sizes from a few bytes to 9000, some of them not IP.
std::vector<test_packet> varied_trace(size_t n) {
    std::vector<test_packet> packets;
    for (size_t i = 0; i < n; ++i) {
        const std::string a = "10.0." + std::to_string(i % 97) + ".1";
        test_packet p = i % 11 == 0 ? arp_frame() : tcp4(a, static_cast<uint16_t>(1000 + i % 13), "10.9.9.9", 80);
        p.bytes.resize(i % 7 == 0 ? 9000 : 60 + (i * 37) % 1400, static_cast<uint8_t>(i));
        p.seconds = static_cast<uint32_t>(i);
        packets.push_back(p);
    }
    return packets;
}

// Every output of the stopped run is whole, and a prefix of the complete run's.
void expect_prefixes(const scratch_dir &stopped, const scratch_dir &complete) {
    for (const std::string &name : OUTPUTS) {
        SCOPED_TRACE(name);
        const auto part = read_file(stopped / name);
        const auto whole = read_file(complete / name);
        ASSERT_GE(part.size(), 24u) << "not even a file header";
        ASSERT_LE(part.size(), whole.size());
        EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin())) << "not a prefix of the complete output";
        EXPECT_FALSE(read_trace(stopped / name).read_error);
    }
}

void write_all(int fd, const std::vector<uint8_t> &bytes, size_t from, size_t to) {
    while (from < to) {
        const ssize_t n = write(fd, bytes.data() + from, to - from);
        ASSERT_GT(n, 0);
        from += static_cast<size_t>(n);
    }
}

struct signal_case {
    int signal_number;
    size_t fed;  // bytes of input given before the signal
};

void PrintTo(const signal_case &c, std::ostream *os) {
    *os << strsignal(c.signal_number) << " after " << c.fed << " bytes";
}

class stop_signal : public testing::TestWithParam<signal_case> {};

// The input comes through a pipe that stays open: the run is waiting for
// more when the signal comes, or still dealing what it was given.
TEST_P(stop_signal, leaves_whole_prefixes_and_dies_of_the_signal) {
    const signal_case c = GetParam();
    scratch_dir complete, stopped;
    const auto input = savefile_bytes(varied_trace(3000));
    ASSERT_LT(c.fed, input.size());
    write_file(complete / "in", input);
    ASSERT_EQ(run_flowdeal({"in", "o%d", "3"}, in_dir(complete.path)).status, 0);

    ASSERT_EQ(mkfifo((stopped / "in").c_str(), 0600), 0);
    started_run run = start_flowdeal({"in", "o%d", "3"}, in_dir(stopped.path));
    const int feed = open((stopped / "in").c_str(), O_WRONLY);  // returns once the run has opened it
    ASSERT_GE(feed, 0);
    write_all(feed, input, 0, c.fed);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    kill(run.pid, c.signal_number);
    const run_result r = wait_flowdeal(run);
    close(feed);
    EXPECT_EQ(r.status, 128 + c.signal_number);
    EXPECT_EQ(r.out + r.err, "");
    expect_prefixes(stopped, complete);
}

INSTANTIATE_TEST_SUITE_P(points, stop_signal,
                         testing::Values(signal_case{SIGTERM, 24}, signal_case{SIGTERM, 24 + 16 + 9000 + 16 + 5},
                                         signal_case{SIGINT, 24 + 16 + 9000 + 3},
                                         signal_case{SIGTERM, (size_t{1} << 20) + 17},
                                         signal_case{SIGINT, 2500000}, signal_case{SIGHUP, 1500000}));

// From a regular file, at moments in the middle of a larger run.
TEST(stop, signal_during_a_large_run_from_a_file) {
    scratch_dir complete;
    write_file(complete / "in", savefile_bytes(varied_trace(40000)));
    ASSERT_EQ(run_flowdeal({"in", "o%d", "3"}, in_dir(complete.path)).status, 0);
    for (const int delay_ms : {2, 10, 30, 80}) {
        SCOPED_TRACE(delay_ms);
        scratch_dir stopped;
        fs::copy_file(complete / "in", stopped / "in");
        started_run run = start_flowdeal({"in", "o%d", "3"}, in_dir(stopped.path));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(run.pid, SIGTERM);
        const run_result r = wait_flowdeal(run);
        EXPECT_TRUE(r.status == 143 || r.status == 0) << r.status;  // a fast machine may be done first
        EXPECT_EQ(r.out + r.err, "");
        if (fs::exists(stopped / "oweird")) {
            expect_prefixes(stopped, complete);
        }
    }
}

// A run started with the signal ignored (nohup, a background job) keeps ignoring it.
TEST(stop, an_ignored_signal_stays_ignored) {
    scratch_dir dir;
    const auto input = savefile_bytes(varied_trace(300));
    ASSERT_EQ(mkfifo((dir / "in").c_str(), 0600), 0);
    const pid_t child = fork();
    if (child == 0) {
        signal(SIGHUP, SIG_IGN);
        const std::string binary = flowdeal_binary();
        if (chdir(dir.path.c_str()) == 0) {
            const int null = open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(binary.c_str(), binary.c_str(), "in", "o%d", "3", static_cast<char *>(nullptr));
        }
        _exit(127);
    }
    const int feed = open((dir / "in").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    write_all(feed, input, 0, 100);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    kill(child, SIGHUP);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    write_all(feed, input, 100, input.size());
    close(feed);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Each failing output named once, in output order, and nothing else said.
void expect_write_errors(const std::string &err, const std::string &reason) {
    std::vector<std::string> named;
    size_t at = 0;
    while (at < err.size()) {
        const size_t end = err.find('\n', at);
        ASSERT_NE(end, std::string::npos) << err;
        const std::string line = err.substr(at, end - at);
        const std::string head = "error writing ", tail = ": " + reason;
        ASSERT_EQ(line.rfind(head, 0), 0u) << err;
        ASSERT_GT(line.size(), head.size() + tail.size()) << err;
        ASSERT_EQ(line.substr(line.size() - tail.size()), tail) << err;
        named.push_back(line.substr(head.size(), line.size() - head.size() - tail.size()));
        at = end + 1;
    }
    ASSERT_FALSE(named.empty());
    std::vector<std::string> in_order = named;
    std::sort(in_order.begin(), in_order.end(), [](const std::string &a, const std::string &b) {
        const auto rank = [](const std::string &n) {
            return std::find(OUTPUTS.begin(), OUTPUTS.end(), fs::path(n).filename().string()) - OUTPUTS.begin();
        };
        return rank(a) < rank(b);
    });
    EXPECT_EQ(named, in_order);
    EXPECT_EQ(std::unique(in_order.begin(), in_order.end()), in_order.end());
}

// All outputs on a 256 KiB file system that the input cannot fit in.
TEST(stop, full_disk_leaves_every_output_whole_and_names_every_failure) {
    scratch_dir complete, dir;
    const auto input = savefile_bytes(varied_trace(3000));
    write_file(complete / "in", input);
    ASSERT_EQ(run_flowdeal({"in", "o%d", "3"}, in_dir(complete.path)).status, 0);
    write_file(dir / "in", input);
    fs::create_directory(dir / "small");
    if (getuid() != 0 || mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    const run_result r = run_flowdeal({"in", "small/o%d", "3"}, in_dir(dir.path));
    scratch_dir stopped;
    for (const std::string &name : OUTPUTS) {
        fs::copy_file(dir / ("small/" + name), stopped / name);
    }
    umount((dir / "small").c_str());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expect_write_errors(r.err, "No space left on device");
    expect_prefixes(stopped, complete);
}

TEST(stop, file_size_limit_is_a_write_error) {
    scratch_dir complete, dir;
    const auto input = savefile_bytes(varied_trace(3000));
    write_file(complete / "in", input);
    ASSERT_EQ(run_flowdeal({"in", "o%d", "3"}, in_dir(complete.path)).status, 0);
    write_file(dir / "in", input);
    run_options options = in_dir(dir.path);
    options.file_size_limit = 300000;
    const run_result r = run_flowdeal({"in", "o%d", "3"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expect_write_errors(r.err, "File too large");
    expect_prefixes(dir, complete);
}

// Output 0 is a FIFO whose reader takes the file header and goes away.
TEST(stop, fifo_output_whose_reader_exits_is_a_write_error) {
    scratch_dir complete, dir;
    std::vector<test_packet> packets(400, tcp4("10.0.0.1", 1, "10.0.0.2", 2));
    for (size_t i = 0; i < packets.size(); ++i) {
        packets[i].bytes.resize(1400, 0x33);
        packets[i].seconds = static_cast<uint32_t>(i);
    }
    packets.push_back(arp_frame());
    write_trace(complete / "in", packets);
    ASSERT_EQ(run_flowdeal({"in", "o%d", "3"}, in_dir(complete.path)).status, 0);
    write_trace(dir / "in", packets);
    ASSERT_EQ(mkfifo((dir / "o0").c_str(), 0600), 0);
    const pid_t reader = fork();
    if (reader == 0) {
        const int fd = open((dir / "o0").c_str(), O_RDONLY);
        char header[24];
        _exit(fd >= 0 && read(fd, header, sizeof header) > 0 ? 0 : 1);
    }
    const run_result r = run_flowdeal({"in", "o%d", "3"}, in_dir(dir.path));
    waitpid(reader, nullptr, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error writing o0: Broken pipe\n");
    for (const char *name : {"o1", "o2", "oweird"}) {
        const auto part = read_file(dir / name);
        const auto whole = read_file(complete / name);
        EXPECT_TRUE(part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin())) << name;
        EXPECT_FALSE(read_trace(dir / name).read_error) << name;
    }
}

// Both failures are told: the input's first, then the output's.
TEST(stop, truncated_input_whose_output_fails_to_close) {
    scratch_dir dir;
    auto bytes = savefile_bytes(varied_trace(20));
    bytes.resize(bytes.size() - 5);
    write_file(dir / "in", bytes);
    run_options options = in_dir(dir.path);
    options.environment = {{"LD_PRELOAD", FAIL_CLOSE_LIBRARY},
                           {"FLOWDEAL_FAIL_CLOSE", "o1"},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    const run_result r = run_flowdeal({"in", "o%d", "3"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error reading tracefile in: truncated dump file; tried to read 763 captured bytes, only got "
                     "758\nerror writing o1: Input/output error\n");
}

// The name check meets the input at output 1: output 0's file is not touched either.
TEST(stop, refused_run_changes_no_file) {
    scratch_dir dir;
    write_trace(dir / "x1.pcap", varied_trace(5));
    write_trace(dir / "x0.pcap", varied_trace(7));
    const auto x0 = read_file(dir / "x0.pcap");
    const auto x1 = read_file(dir / "x1.pcap");
    const run_result r = run_flowdeal({"x1.pcap", "x%d.pcap", "3"}, in_dir(dir.path));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "cannot open x1.pcap for writing: it is the input trace\n");
    EXPECT_EQ(read_file(dir / "x0.pcap"), x0);
    EXPECT_EQ(read_file(dir / "x1.pcap"), x1);
    EXPECT_FALSE(fs::exists(dir / "x2.pcap"));
    EXPECT_FALSE(fs::exists(dir / "xweird.pcap"));
}

}  // namespace
