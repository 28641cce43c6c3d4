// Outputs that are commands, on the built binary: each command gets exactly
// the savefile a run writing files would write, a command that fails costs
// its own output alone, a stop leaves every command's input whole, and the
// messages and status say what went wrong.
#include "support/run.h"
#include "support/traces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Many pairs over IPv4 and IPv6, sizes from a few bytes to 9000, some not IP:
// `n` of 4000 is about 8 MB, more than any pipe holds for each of 4 outputs.
std::vector<test_packet> varied_trace(size_t n) {
    std::vector<test_packet> packets;
    for (size_t i = 0; i < n; ++i) {
        const std::string a = "10.0." + std::to_string(i % 97) + ".1";
        test_packet p = i % 11 == 0  ? arp_frame()
                        : i % 5 == 0 ? tcp6("2001:db8::" + std::to_string(i % 31), 443, "2001:db8::99", 5000)
                                     : tcp4(a, static_cast<uint16_t>(1000 + i % 13), "10.9.9.9", 80);
        p.bytes.resize(i % 7 == 0 ? 9000 : 60 + (i * 37) % 1400, static_cast<uint8_t>(i));
        p.seconds = static_cast<uint32_t>(i);
        packets.push_back(p);
    }
    return packets;
}

// The run writing files, in `dir`: what every command must receive.
void run_with_files(const scratch_dir &dir, const std::vector<std::string> &options,
                    const std::vector<std::string> &inputs, int count, const std::string &stdin_path = "") {
    std::vector<std::string> args = with(options, inputs);
    args.insert(args.end(), {"p%d.pcap", std::to_string(count)});
    const run_result r = run_flowdeal(args, in_dir(dir.path, stdin_path));
    ASSERT_EQ(r.status, 0) << r.err;
}

void expect_same_outputs(const scratch_dir &files, const scratch_dir &commands, int count) {
    for (const std::string &name : output_names(count, "p", ".pcap")) {
        ASSERT_TRUE(fs::exists(commands / name)) << name;
        EXPECT_EQ(read_file(commands / name), read_file(files / name)) << name;
    }
}

struct mode_case {
    std::vector<std::string> options;
    std::vector<std::string> inputs;  // "-": the trace on standard input
    int outputs;
};

void PrintTo(const mode_case &c, std::ostream *os) {
    for (const std::string &word : c.options) {
        *os << word << ' ';
    }
    *os << c.inputs.size() << " inputs, " << c.outputs << " outputs";
}

class command_modes : public testing::TestWithParam<mode_case> {};

TEST_P(command_modes, each_command_gets_the_file_a_run_writing_files_writes) {
    const mode_case c = GetParam();
    scratch_dir files, commands;
    const auto trace = varied_trace(4000);
    const std::vector<test_packet> first(trace.begin(), trace.begin() + 2000);
    std::vector<test_packet> second(trace.begin() + 2000, trace.end());
    for (test_packet &p : second) {
        p.seconds -= 1999;  // interleaved in time with the first
    }
    for (const scratch_dir *dir : {&files, &commands}) {
        write_trace(*dir / "a.pcap", first);
        write_trace(*dir / "b.pcap", second);
    }
    const std::string stdin_path = c.inputs[0] == "-" ? files / "a.pcap" : "";
    run_with_files(files, c.options, c.inputs, c.outputs, stdin_path);
    std::vector<std::string> args = with(c.options, c.inputs);
    args.insert(args.end(), {"| cat > p%d.pcap", std::to_string(c.outputs)});
    const run_result r = run_flowdeal(args, in_dir(commands.path, stdin_path));
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_same_outputs(files, commands, c.outputs);
}

INSTANTIATE_TEST_SUITE_P(every_mode, command_modes,
                         testing::Values(mode_case{{}, {"a.pcap"}, 4}, mode_case{{"-d"}, {"a.pcap"}, 4},
                                         mode_case{{"-D"}, {"a.pcap"}, 3}, mode_case{{"--notcp"}, {"a.pcap"}, 2},
                                         mode_case{{"--p4", "16", "--p6", "64"}, {"a.pcap"}, 5},
                                         mode_case{{"--ports", "--inner"}, {"a.pcap"}, 4},
                                         mode_case{{}, {"a.pcap", "b.pcap"}, 4}, mode_case{{"-D"}, {"-"}, 4},
                                         mode_case{{}, {"a.pcap"}, 1}));

bool have_program(const std::string &name) {
    return std::system(("command -v " + name + " > /dev/null 2>&1").c_str()) == 0;
}

TEST(commands, zstd_per_part_unpacks_to_the_files) {
    if (!have_program("zstd")) {
        GTEST_SKIP() << "zstd is not installed";
    }
    scratch_dir files, commands;
    write_trace(files / "in.pcap", varied_trace(2000));
    write_trace(commands / "in.pcap", varied_trace(2000));
    run_with_files(files, {}, {"in.pcap"}, 4);
    const run_result r = run_flowdeal({"in.pcap", "| zstd -q -o p%d.pcap.zst", "4"}, in_dir(commands.path));
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, 0);
    for (const std::string &name : output_names(4, "p", ".pcap")) {
        const std::string packed = commands / (name + ".zst");
        ASSERT_EQ(std::system(("zstd -q -d -o '" + commands / name + "' '" + packed + "'").c_str()), 0) << name;
    }
    expect_same_outputs(files, commands, 4);
}

struct failing_case {
    const char *what;
    const char *command;  // output 1's; the others write their parts
    const char *message;  // for output 1, "%s" its name
    bool output_whole;    // output 1 still got every record
};

void PrintTo(const failing_case &c, std::ostream *os) {
    *os << c.what;
}

class failing_command : public testing::TestWithParam<failing_case> {};

// Output 1's command fails; its writes fail with EPIPE when it stopped
// reading, and the other outputs go on to the end.
TEST_P(failing_command, costs_its_own_output_alone) {
    const failing_case c = GetParam();
    scratch_dir files, commands;
    write_trace(files / "in.pcap", varied_trace(4000));
    write_trace(commands / "in.pcap", varied_trace(4000));
    run_with_files(files, {}, {"in.pcap"}, 4);
    const std::string pattern =
        std::string("| if [ \"$FLOWDEAL_OUTPUT\" = 1 ]; then ") + c.command + "; else exec cat > p%d.pcap; fi";
    const run_result r = run_flowdeal({"in.pcap", pattern, "4"}, in_dir(commands.path));
    std::string name = pattern;
    for (size_t at; (at = name.find("%d")) != std::string::npos;) {
        name.replace(at, 2, "1");
    }
    std::string message = c.message;
    for (size_t at; (at = message.find("%s")) != std::string::npos;) {
        message.replace(at, 2, name);
    }
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, message);
    EXPECT_EQ(r.status, 1);
    for (const std::string &output : output_names(4, "p", ".pcap")) {
        if (output != "p1.pcap" || c.output_whole) {
            EXPECT_EQ(read_file(commands / output), read_file(files / output)) << output;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    endings, failing_command,
    testing::Values(
        failing_case{"exits at once", "exit 0", "error writing %s: Broken pipe\n", false},
        failing_case{"reads part and exits", "head -c 100000 > /dev/null", "error writing %s: Broken pipe\n", false},
        failing_case{"exits 3 at once", "exit 3", "error writing %s: Broken pipe\n%s exited with status 3\n", false},
        failing_case{"reads all, then exits 3", "cat > p1.pcap; exit 3", "%s exited with status 3\n", true},
        failing_case{"killed by a signal", "kill -9 $$", "error writing %s: Broken pipe\n%s was killed by signal 9\n",
                     false},
        failing_case{"reads all, then is killed", "cat > p1.pcap; kill -15 $$", "%s was killed by signal 15\n", true}));

// It reads 16 KiB at a time, well below what the run writes at once.
TEST(commands, a_slow_command_loses_nothing) {
    scratch_dir files, commands;
    write_trace(files / "in.pcap", varied_trace(1500));
    write_trace(commands / "in.pcap", varied_trace(1500));
    run_with_files(files, {}, {"in.pcap"}, 2);
    const run_result r =
        run_flowdeal({"in.pcap", "| while head -c 16384 > c%d && [ -s c%d ]; do cat c%d >> p%d.pcap; done", "2"},
                     in_dir(commands.path));
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_same_outputs(files, commands, 2);
}

// The commands hold back until the test lets them go, so that the run waits
// for room in a pipe, part-way through its records, when the signal comes.
// Each command then reads to the end of its input: the records the run had
// in hand, every one whole, and nothing cut.
TEST(commands, a_stop_leaves_every_command_input_whole) {
    scratch_dir files, commands;
    write_trace(files / "in.pcap", varied_trace(4000));
    write_trace(commands / "in.pcap", varied_trace(4000));
    run_with_files(files, {}, {"in.pcap"}, 4);
    const std::string go = commands / "go";
    started_run run = start_flowdeal(
        {"in.pcap", "| : > p%d.pcap; until [ -e '" + go + "' ]; do sleep 0.01; done; exec cat > p%d.pcap", "4"},
        in_dir(commands.path));
    const std::vector<std::string> names = output_names(4, "p", ".pcap");
    // With every command started, a run reading a file sleeps only while it waits for room in a pipe.
    const bool waiting = reaches([&] {
        return std::all_of(names.begin(), names.end(),
                           [&](const std::string &n) { return fs::exists(commands / n); }) &&
               process_state(run.pid) == 'S';
    });
    kill(run.pid, SIGTERM);
    write_file(go, {});
    const run_result r = wait_flowdeal(run);
    ASSERT_TRUE(waiting) << "the run never waited for a command";
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, 128 + SIGTERM);
    size_t records = 0;
    for (const std::string &name : names) {
        SCOPED_TRACE(name);
        const auto part = read_file(commands / name);
        const auto whole = read_file(files / name);
        ASSERT_GE(part.size(), 24u);
        ASSERT_LE(part.size(), whole.size());
        EXPECT_TRUE(std::equal(part.begin(), part.end(), whole.begin()));
        const read_result read = read_trace(commands / name);
        EXPECT_FALSE(read.read_error);
        records += read.packets.size();
    }
    EXPECT_LT(records, 4000u) << "the stop came too late to show anything";
}

// Whether the process has the signal pending, not yet delivered.
bool pending(pid_t pid, int signal_number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0) {
            if ((std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1) & 1) != 0) {
                return true;
            }
        }
    }
    return false;
}

// A command that neither reads nor ends holds the first stop up; the second
// gives up its output and the commands, and the run dies of it.
TEST(commands, a_second_stop_gives_up_a_command_that_does_not_read) {
    scratch_dir dir;
    std::vector<test_packet> packets;
    for (uint32_t i = 0; i < 1500; ++i) {
        test_packet p = tcp4("10.0.0.1", 1000, "10.9.9.9", 80);
        p.bytes.resize(1500, static_cast<uint8_t>(i));
        p.seconds = i;
        packets.push_back(p);
    }
    write_trace(dir / "in.pcap", packets);
    started_run run = start_flowdeal({"in.pcap", "| : > started%d; exec sleep 1000", "1"}, in_dir(dir.path));
    const bool waiting = reaches([&] {
        return fs::exists(dir / "started0") && fs::exists(dir / "startedweird") && process_state(run.pid) == 'S';
    });
    kill(run.pid, SIGTERM);
    const bool first_taken = reaches([&] { return !pending(run.pid, SIGTERM); });
    kill(run.pid, SIGINT);
    const run_result r = wait_flowdeal(run);
    ASSERT_TRUE(waiting && first_taken);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error writing | : > started0; exec sleep 1000: Interrupted system call\n");
    EXPECT_EQ(r.status, 128 + SIGINT);
}

// A live input that waits: what was read reaches the commands before the
// next wait, not when the input ends.
TEST(commands, a_live_input_reaches_the_commands_before_it_ends) {
    scratch_dir dir;
    const std::vector<test_packet> packets = varied_trace(40);
    const auto input = savefile_bytes(packets);
    ASSERT_EQ(mkfifo((dir / "in").c_str(), 0600), 0);
    started_run run = start_flowdeal({"in", "| cat > p%d.pcap", "1"}, in_dir(dir.path));
    const int feed = open((dir / "in").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    ASSERT_EQ(write(feed, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    const auto part_size = [&](const std::string &name) {
        std::error_code missing;
        const auto size = fs::file_size(dir / name, missing);
        return missing ? 0 : size;
    };
    const bool reached = reaches([&] { return part_size("p0.pcap") + part_size("pweird.pcap") == input.size() + 24; });
    close(feed);
    const run_result r = wait_flowdeal(run);
    EXPECT_TRUE(reached) << "the records waited for the input to end";
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, 0);
}

TEST(commands, two_hundred_fifty_six_outputs) {
    scratch_dir files, commands;
    write_trace(files / "in.pcap", varied_trace(3000));
    write_trace(commands / "in.pcap", varied_trace(3000));
    run_with_files(files, {}, {"in.pcap"}, 256);
    const run_result r = run_flowdeal({"in.pcap", "| cat > p%d.pcap", "256"}, in_dir(commands.path));
    if (r.err.rfind("cannot start 257 commands", 0) == 0) {
        GTEST_SKIP() << "this system does not allow 257 commands: " << r.err;
    }
    EXPECT_EQ(r.out + r.err, "");
    EXPECT_EQ(r.status, 0);
    expect_same_outputs(files, commands, 256);
}

// The limits are checked before any command starts: none is.
TEST(commands, too_few_open_files_start_no_command) {
    scratch_dir dir;
    write_trace(dir / "in.pcap", varied_trace(10));
    run_options options = in_dir(dir.path);
    options.open_files_limit = 64;
    const run_result r = run_flowdeal({"in.pcap", "| touch started%d", "100"}, options);
    EXPECT_EQ(r.out, "");
    const std::string head = "cannot start 101 commands: 102 more open files needed, ";
    const std::string tail = " allowed (ulimit -n)\n";
    ASSERT_GT(r.err.size(), head.size() + tail.size()) << r.err;
    EXPECT_EQ(r.err.substr(0, head.size()), head);
    EXPECT_EQ(r.err.substr(r.err.size() - tail.size()), tail);
    const std::string allowed = r.err.substr(head.size(), r.err.size() - head.size() - tail.size());
    EXPECT_EQ(allowed.find_first_not_of("0123456789"), std::string::npos) << allowed;
    EXPECT_LT(std::atoi(allowed.c_str()), 64);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(fs::exists(dir / "started0"));
    EXPECT_FALSE(fs::exists(dir / "startedweird"));
}

struct pattern_case {
    const char *pattern;
    const char *out;
    const char *err;
    int status;
    const char *file;  // made by output 0's command; null when none runs
};

// A command's pattern need not name its output: "%d" and "%%" are its only
// "%" sequences, each as many times as it likes.
TEST(commands, patterns) {
    const char *bad = "bad write format (2):\n format must not contain arguments other than %d\n";
    const pattern_case cases[] = {
        {"| cat > /dev/null; : > made", "", "", 0, "made"},
        {"| cat > /dev/null; echo \"$FLOWDEAL_OUTPUT\" > o%d%%", "", "", 0, "o0%"},
        {"| cat > /dev/null; date +%Y > d%d", "", bad, 1, nullptr},
        {"| cat > p%5d", "", bad, 1, nullptr},
        {"| cat > p%d%", "", bad, 1, nullptr},
    };
    for (const pattern_case &c : cases) {
        SCOPED_TRACE(c.pattern);
        scratch_dir dir;
        write_trace(dir / "in.pcap", varied_trace(10));
        const run_result r = run_flowdeal({"in.pcap", c.pattern, "2"}, in_dir(dir.path));
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        if (c.file != nullptr) {
            EXPECT_TRUE(fs::exists(dir / c.file));
        } else {
            EXPECT_EQ(std::distance(fs::directory_iterator(dir.path), {}), 1) << "a command ran";
        }
    }
    scratch_dir dir;
    write_trace(dir / "in.pcap", varied_trace(10));
    ASSERT_EQ(
        run_flowdeal({"in.pcap", "| cat > /dev/null; echo \"$FLOWDEAL_OUTPUT\" > o%d%%", "2"}, in_dir(dir.path)).status,
        0);
    EXPECT_EQ(read_file(dir / "o1%"), std::vector<uint8_t>({'1', '\n'}));
    EXPECT_EQ(read_file(dir / "oweird%"), std::vector<uint8_t>({'w', 'e', 'i', 'r', 'd', '\n'}));
}

}  // namespace
