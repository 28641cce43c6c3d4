// However a run stops (a signal, a full disk, a file-size limit, a reader
// that goes away, a bad input), every output is left a valid savefile that
// holds exactly a prefix of what a complete run writes there (a disk full
// from the start leaves them empty), and every failure is reported. A live
// input is drained at a stop, and its records reach the outputs as they come.
#include "support/run.h"
#include "support/traces.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> OUTPUTS = {"o0", "o1", "o2", "oweird"};

// Every output has been created with its file header, which is written at once.
bool outputs_exist(const scratch_dir &dir) {
    std::error_code missing;
    for (const std::string &name : OUTPUTS) {
        if (fs::file_size(dir / name, missing) < 24 || missing) {
            return false;
        }
    }
    return true;
}

bool pipe_empty(int fd) {
    int unread = 1;
    return ioctl(fd, FIONREAD, &unread) == 0 && unread == 0;
}

// Whether the process has a handler for the signal (its SigCgt mask).
bool catches(pid_t pid, int signal_number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1) & 1) != 0;
        }
    }
    return false;
}

// How far the process has read the file at `path`; -1 while it has it not open.
long long read_position(pid_t pid, const fs::path &path) {
    const fs::path fds = "/proc/" + std::to_string(pid) + "/fd";
    std::error_code gone;
    for (fs::directory_iterator fd(fds, gone), end; !gone && fd != end; fd.increment(gone)) {
        if (fs::read_symlink(fd->path(), gone) == path) {
            std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd->path().filename().string());
            for (std::string line; std::getline(info, line);) {
                if (line.rfind("pos:", 0) == 0) {
                    return std::stoll(line.substr(4));
                }
            }
        }
    }
    return -1;
}

// Whether the process has taken the signal and waits again, or has ended:
// the signal is no longer pending, and the process is asleep or gone.
bool signal_taken(pid_t pid, int signal_number) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
            if ((std::stoull(line.substr(7), nullptr, 16) >> (signal_number - 1) & 1) != 0) {
                return false;
            }
        }
    }
    const char state = process_state(pid);
    return state == 'S' || state == 'Z';
}

// Whether the FIFO, which has a reader, can take no more. Asked through a
// writing end of the test's own, which the kernel reports not ready exactly
// when the pipe is full.
bool fifo_full(const fs::path &path) {
    const int side = open(path.c_str(), O_WRONLY | O_NONBLOCK);
    pollfd can_write{side, POLLOUT, 0};
    const bool full = side >= 0 && poll(&can_write, 1, 0) == 0;
    if (side >= 0) {
        close(side);
    }
    return full;
}

// Whether the first `offset` bytes of a savefile in this machine's byte order
// end at a record's end.
bool at_record_end(const std::vector<uint8_t> &savefile, size_t offset) {
    size_t at = 24;
    while (at < offset && at + 16 <= savefile.size()) {
        uint32_t caplen;
        std::memcpy(&caplen, savefile.data() + at + 8, sizeof caplen);
        at += 16 + caplen;
    }
    return at == offset;
}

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

// Ends a started run that should have ended by itself; false then.
bool ended_within(started_run &run, int milliseconds) {
    if (ends_within(run, milliseconds)) {
        return true;
    }
    kill(run.pid, SIGKILL);
    return false;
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

// The input comes through a pipe that stays open. The signal comes once the
// run has created its outputs and read all it was given: it is waiting for
// more then, or still dealing what it read.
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
    const bool ready = reaches([&] { return pipe_empty(feed) && outputs_exist(stopped); });
    kill(run.pid, c.signal_number);
    const run_result r = wait_flowdeal(run);
    close(feed);
    ASSERT_TRUE(ready) << "the run did not read what it was given, or did not create its outputs";
    EXPECT_EQ(r.status, 128 + c.signal_number);
    EXPECT_EQ(r.out + r.err, "");
    expect_prefixes(stopped, complete);
}

INSTANTIATE_TEST_SUITE_P(points, stop_signal,
                         testing::Values(signal_case{SIGTERM, 24}, signal_case{SIGTERM, 24 + 16 + 9000 + 16 + 5},
                                         signal_case{SIGINT, 24 + 16 + 9000 + 3},
                                         signal_case{SIGTERM, (size_t{1} << 20) + 17}, signal_case{SIGINT, 2500000},
                                         signal_case{SIGHUP, 1500000}));

// From a regular file, at points in the middle of a larger run: once the
// outputs exist, and once a quarter, a half and three quarters of the input
// are read. The run is frozen (SIGSTOP) at the point, the signal is sent and
// the run thawed, so it meets the signal exactly there: a run frozen before
// it had read its whole input dies of the signal, every output a whole
// prefix. One that had (the point came too late for it) may still die of it
// or end well, its outputs whole either way; that point is then tried again.
TEST(stop, signal_during_a_large_run_from_a_file) {
    scratch_dir complete;
    write_file(complete / "in", savefile_bytes(varied_trace(40000)));
    const auto input_size = static_cast<long long>(fs::file_size(complete / "in"));
    ASSERT_EQ(run_flowdeal({"in", "o%d", "3"}, in_dir(complete.path)).status, 0);
    for (const int quarters : {0, 1, 2, 3}) {
        SCOPED_TRACE(std::to_string(quarters) + " quarters read");
        bool stopped_mid_input = false;
        for (int attempt = 0; attempt < 10 && !stopped_mid_input; ++attempt) {
            scratch_dir stopped;
            fs::copy_file(complete / "in", stopped / "in");
            started_run run = start_flowdeal({"in", "o%d", "3"}, in_dir(stopped.path));
            const bool ready = reaches([&] {
                return outputs_exist(stopped) && read_position(run.pid, stopped / "in") >= input_size * quarters / 4;
            });
            kill(run.pid, SIGSTOP);
            const bool frozen = reaches([&] { return process_state(run.pid) == 'T' || ends_within(run, 0); });
            const long long read = read_position(run.pid, stopped / "in");
            stopped_mid_input = read >= 0 && read < input_size;
            kill(run.pid, SIGTERM);
            kill(run.pid, SIGCONT);
            const run_result r = wait_flowdeal(run);
            ASSERT_TRUE(ready) << "the run did not get there";
            ASSERT_TRUE(frozen);
            EXPECT_EQ(r.out + r.err, "");
            if (stopped_mid_input) {
                EXPECT_EQ(r.status, 143);
                expect_prefixes(stopped, complete);
            } else {
                EXPECT_TRUE(r.status == 0 || r.status == 143) << r.status;
                for (const std::string &name : OUTPUTS) {
                    EXPECT_EQ(read_file(stopped / name), read_file(complete / name)) << name;
                }
            }
        }
        EXPECT_TRUE(stopped_mid_input) << "every run had read its whole input before it was frozen";
    }
}

// Whole records of a trace's first `fed` bytes: savefile records in either
// byte order, or a pcapng file's packet blocks.
size_t whole_records(const std::vector<uint8_t> &trace, size_t fed) {
    const auto u32 = [&](size_t at, bool big_endian) {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            v |= uint32_t{trace[at + static_cast<size_t>(i)]} << (big_endian ? 24 - 8 * i : 8 * i);
        }
        return v;
    };
    size_t records = 0;
    if (u32(0, false) == 0x0A0D0D0A) {
        for (size_t at = 0; at + 8 <= fed && at + u32(at + 4, false) <= fed; at += u32(at + 4, false)) {
            records += u32(at, false) == 6 ? 1 : 0;
        }
        return records;
    }
    const bool swapped = u32(0, false) != 0xA1B2C3D4;
    for (size_t at = 24; at + 16 <= fed && at + 16 + u32(at + 8, swapped) <= fed; at += 16 + u32(at + 8, swapped)) {
        ++records;
    }
    return records;
}

// The savefile with every field in the other byte order.
std::vector<uint8_t> byte_swapped(std::vector<uint8_t> savefile) {
    const auto swap = [&](size_t at, size_t width) {
        std::reverse(savefile.begin() + static_cast<long>(at), savefile.begin() + static_cast<long>(at + width));
    };
    swap(0, 4), swap(4, 2), swap(6, 2);
    for (size_t at = 8; at < 24; at += 4) {
        swap(at, 4);
    }
    for (size_t at = 24; at < savefile.size();) {
        uint32_t caplen;
        std::memcpy(&caplen, savefile.data() + at + 8, 4);
        for (size_t field = 0; field < 16; field += 4) {
            swap(at + field, 4);
        }
        at += 16 + caplen;
    }
    return savefile;
}

struct pipe_stop_case {
    const char *format;
    int signal_number;
    size_t fed;
};

void PrintTo(const pipe_stop_case &c, std::ostream *os) {
    *os << c.format << ", " << strsignal(c.signal_number) << " after " << c.fed << " bytes";
}

class stop_on_a_pipe : public testing::TestWithParam<pipe_stop_case> {};

// Once the outputs exist and the pipe is empty, the run has read every byte
// fed, and a stop signal then ends only its reading: every whole record among them is in an
// output, exactly those records, libpcap's route (pcapng, the other byte
// order) as well as the tool's own reader. Fed bytes past a block (and past
// the pipe's size) show that records read in an earlier block are not lost.
TEST_P(stop_on_a_pipe, deals_every_whole_record_it_read) {
    const pipe_stop_case c = GetParam();
    const auto packets = varied_trace(3000);
    const std::string format = c.format;
    const auto input = format == "pcapng"    ? pcapng_bytes(packets)
                       : format == "swapped" ? byte_swapped(savefile_bytes(packets))
                                             : savefile_bytes(packets);
    ASSERT_LT(c.fed, input.size());
    const size_t fed_records = whole_records(input, c.fed);
    ASSERT_GT(fed_records, 0u);
    scratch_dir complete, stopped;
    write_file(complete / "in", input);
    ASSERT_EQ(run_flowdeal({"in", "o%d", "3"}, in_dir(complete.path)).status, 0);

    ASSERT_EQ(mkfifo((stopped / "in").c_str(), 0600), 0);
    started_run run = start_flowdeal({"in", "o%d", "3"}, in_dir(stopped.path));
    const int feed = open((stopped / "in").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    write_all(feed, input, 0, c.fed);
    // The first read may empty the pipe before the outputs exist; a signal
    // then would find the run before them, where it creates none.
    const bool ready = reaches([&] { return pipe_empty(feed) && outputs_exist(stopped); });
    kill(run.pid, c.signal_number);
    const bool ended = ended_within(run, STATE_BOUND_MS);
    const run_result r = wait_flowdeal(run);
    close(feed);
    ASSERT_TRUE(ready) << "the run did not read what it was given, or did not create its outputs";
    ASSERT_TRUE(ended) << "a stop signal did not end the run";
    EXPECT_EQ(r.status, 128 + c.signal_number);
    EXPECT_EQ(r.out + r.err, "");
    expect_prefixes(stopped, complete);
    std::set<uint32_t> seconds;
    for (const std::string &name : OUTPUTS) {
        for (const test_packet &p : read_trace(stopped / name).packets) {
            seconds.insert(p.seconds);
        }
    }
    EXPECT_EQ(seconds.size(), fed_records);
    EXPECT_EQ(seconds.empty() ? 0 : *seconds.rbegin() + 1, fed_records) << "not the first records of the input";
}

INSTANTIATE_TEST_SUITE_P(
    formats, stop_on_a_pipe,
    testing::Values(pipe_stop_case{"pcapng", SIGTERM, 100000}, pipe_stop_case{"pcapng", SIGINT, 24 + 16 + 9000 + 100},
                    pipe_stop_case{"pcapng", SIGHUP, 2500000}, pipe_stop_case{"swapped", SIGTERM, 100000},
                    pipe_stop_case{"swapped", SIGINT, 2500000}, pipe_stop_case{"savefile", SIGTERM, 100000},
                    pipe_stop_case{"savefile", SIGHUP, 2500000}));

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

// Output 1 is a FIFO whose reader opens it and never reads: the run waits
// there, with a record begun, since the pipe's room ends inside one. A stop
// signal does not end that wait, for the record would be cut; a second one
// does, and that output, which could not take its records, is named; the
// others are whole prefixes.
TEST(stop, second_signal_ends_a_run_waiting_on_an_output_nobody_reads) {
    scratch_dir complete, dir;
    const auto input = savefile_bytes(varied_trace(3000));
    write_file(complete / "in", input);
    ASSERT_EQ(run_flowdeal({"in", "o%d", "3"}, in_dir(complete.path)).status, 0);
    write_file(dir / "in", input);
    ASSERT_EQ(mkfifo((dir / "o1").c_str(), 0600), 0);
    started_run run = start_flowdeal({"in", "o%d", "3"}, in_dir(dir.path));
    const int reader = open((dir / "o1").c_str(), O_RDONLY);  // returns once the run has opened it
    ASSERT_GE(reader, 0);
    const int room = fcntl(reader, F_GETPIPE_SZ);
    const auto whole = read_file(complete / "o1");
    ASSERT_GT(whole.size(), static_cast<size_t>(room)) << "output 1 would fit in the pipe";
    ASSERT_FALSE(at_record_end(whole, static_cast<size_t>(room))) << "the pipe's room ends at a record's end";
    const bool full = reaches([&] { return fifo_full(dir / "o1"); });
    kill(run.pid, SIGTERM);
    const bool waits_on = reaches([&] { return signal_taken(run.pid, SIGTERM); }) && !ends_within(run, 0);
    kill(run.pid, SIGTERM);
    const bool ended = ended_within(run, STATE_BOUND_MS);
    const run_result r = wait_flowdeal(run);
    std::vector<uint8_t> taken(static_cast<size_t>(room));
    taken.resize(static_cast<size_t>(std::max<ssize_t>(read(reader, taken.data(), taken.size()), 0)));
    close(reader);
    ASSERT_TRUE(full) << "the run did not fill the pipe";
    EXPECT_TRUE(waits_on) << "the first stop signal gave up a record begun";
    ASSERT_TRUE(ended) << "a second stop signal did not end the run";
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error writing o1: Interrupted system call\n");
    EXPECT_TRUE(taken.size() <= whole.size() && std::equal(taken.begin(), taken.end(), whole.begin()));
    for (const char *name : {"o0", "o2", "oweird"}) {
        SCOPED_TRACE(name);
        const auto part = read_file(dir / name);
        const auto expected = read_file(complete / name);
        ASSERT_GE(part.size(), 24u);
        EXPECT_TRUE(part.size() <= expected.size() && std::equal(part.begin(), part.end(), expected.begin()));
        EXPECT_FALSE(read_trace(dir / name).read_error);
    }
}

// Records of 1016 bytes among several pairs and some not IP: a pipe's room,
// filled from an output's start, ends inside one.
std::vector<test_packet> even_trace(size_t n) {
    std::vector<test_packet> packets;
    for (size_t i = 0; i < n; ++i) {
        test_packet p = i % 9 == 0 ? arp_frame()
                                   : tcp4("10.1." + std::to_string(i % 31) + ".1", static_cast<uint16_t>(2000 + i % 7),
                                          "10.9.9.9", 443);
        p.bytes.resize(1000, static_cast<uint8_t>(i));
        p.seconds = static_cast<uint32_t>(i);
        packets.push_back(p);
    }
    return packets;
}

// Every output a FIFO whose reader takes nothing until the run has filled
// one of them and waits there, a record begun. After a stop signal the
// readers read on to the end: every output is a whole savefile, a prefix of
// the complete run's. Those given up at a record's end are named.
TEST(stop, fifo_outputs_whose_readers_hold_back_then_resume_are_left_whole) {
    scratch_dir complete, dir;
    const auto input = savefile_bytes(even_trace(4000));
    write_file(complete / "in", input);
    ASSERT_EQ(run_flowdeal({"in", "o%d", "3"}, in_dir(complete.path)).status, 0);
    write_file(dir / "in", input);
    std::vector<int> readers;
    for (const std::string &name : OUTPUTS) {
        ASSERT_EQ(mkfifo((dir / name).c_str(), 0600), 0);
        readers.push_back(open((dir / name).c_str(), O_RDONLY | O_NONBLOCK));
        ASSERT_GE(readers.back(), 0);
    }
    started_run run = start_flowdeal({"in", "o%d", "3"}, in_dir(dir.path));
    size_t waited_on = OUTPUTS.size();
    const bool full = reaches([&] {
        for (size_t i = 0; i < OUTPUTS.size(); ++i) {
            if (fifo_full(dir / OUTPUTS[i])) {
                waited_on = i;
                return true;
            }
        }
        return false;
    });
    ASSERT_TRUE(full) << "the run filled no output's pipe";
    const auto whole_waited_on = read_file(complete / OUTPUTS[waited_on]);
    const auto room = static_cast<size_t>(fcntl(readers[waited_on], F_GETPIPE_SZ));
    ASSERT_FALSE(at_record_end(whole_waited_on, room)) << "the pipe's room ends at a record's end";
    kill(run.pid, SIGTERM);
    const bool taken = reaches([&] { return signal_taken(run.pid, SIGTERM); });
    std::vector<std::vector<uint8_t>> received(OUTPUTS.size());
    const bool all_read = reaches([&] {
        bool open_yet = false;
        for (size_t i = 0; i < readers.size(); ++i) {
            if (readers[i] < 0) {
                continue;
            }
            uint8_t chunk[65536];
            ssize_t n;
            while ((n = read(readers[i], chunk, sizeof chunk)) > 0) {
                received[i].insert(received[i].end(), chunk, chunk + n);
            }
            if (n == 0) {
                close(readers[i]);
                readers[i] = -1;
            } else {
                open_yet = true;
            }
        }
        return !open_yet;
    });
    const bool ended = ended_within(run, STATE_BOUND_MS);
    const run_result r = wait_flowdeal(run);
    ASSERT_TRUE(taken) << "the run did not take the signal";
    ASSERT_TRUE(all_read && ended) << "the run did not end once its readers read on";
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.out, "");
    if (!r.err.empty()) {
        expect_write_errors(r.err, "Interrupted system call");
    }
    for (size_t i = 0; i < OUTPUTS.size(); ++i) {
        SCOPED_TRACE(OUTPUTS[i]);
        const auto whole = read_file(complete / OUTPUTS[i]);
        ASSERT_GE(received[i].size(), 24u);
        EXPECT_TRUE(at_record_end(whole, received[i].size())) << "cut inside a record";
        EXPECT_TRUE(received[i].size() <= whole.size() &&
                    std::equal(received[i].begin(), received[i].end(), whole.begin()));
    }
    EXPECT_GT(received[waited_on].size(), room) << "the record begun was not finished";
}

struct drain_case {
    int signal_number;
    bool from_standard_input;  // else a FIFO named on the command line
    bool writer_closes;        // else it falls silent and keeps the input open
};

void PrintTo(const drain_case &c, std::ostream *os) {
    *os << strsignal(c.signal_number) << (c.from_standard_input ? ", standard input" : ", a FIFO")
        << (c.writer_closes ? ", closed" : ", left open");
}

class stop_draining : public testing::TestWithParam<drain_case> {};

// A live input's writer goes on writing for half a second after the run has
// taken the stop signal, as a capturing program writes its last buffer as it
// exits, then closes the input or falls silent with it open. The run reads
// and deals every record written, ending by itself once the input is silent,
// and dies of the signal.
TEST_P(stop_draining, deals_what_the_writer_sends_after_the_signal) {
    const drain_case c = GetParam();
    scratch_dir complete, stopped;
    const auto input = savefile_bytes(varied_trace(3000));
    write_file(complete / "in", input);
    ASSERT_EQ(run_flowdeal({"in", "o%d", "3"}, in_dir(complete.path)).status, 0);

    ASSERT_EQ(mkfifo((stopped / "in").c_str(), 0600), 0);
    started_run run = start_flowdeal({c.from_standard_input ? "-" : "in", "o%d", "3"},
                                     in_dir(stopped.path, c.from_standard_input ? stopped / "in" : ""));
    const int feed = open((stopped / "in").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    const size_t half = input.size() / 2;
    write_all(feed, input, 0, half);
    const bool ready = reaches([&] { return pipe_empty(feed) && outputs_exist(stopped); });
    kill(run.pid, c.signal_number);
    const bool reads_on = reaches([&] { return signal_taken(run.pid, c.signal_number); }) && !ends_within(run, 0);
    // The writer's pace over half a second, in ten slices.
    for (size_t slice = 0; slice < 10 && reads_on; ++slice) {
        write_all(feed, input, half + (input.size() - half) * slice / 10,
                  half + (input.size() - half) * (slice + 1) / 10);
        usleep(50000);
    }
    if (c.writer_closes) {
        close(feed);
    }
    const bool ended = ended_within(run, STATE_BOUND_MS);
    const run_result r = wait_flowdeal(run);
    if (!c.writer_closes) {
        close(feed);
    }
    ASSERT_TRUE(ready) << "the run did not read what it was given, or did not create its outputs";
    ASSERT_TRUE(reads_on) << "the stop signal ended the reading of a live input";
    ASSERT_TRUE(ended) << "the run did not end once its input was silent";
    EXPECT_EQ(r.status, 128 + c.signal_number);
    EXPECT_EQ(r.out + r.err, "");
    for (const std::string &name : OUTPUTS) {
        EXPECT_EQ(read_file(stopped / name), read_file(complete / name)) << name;
    }
}

INSTANTIATE_TEST_SUITE_P(writers, stop_draining,
                         testing::Values(drain_case{SIGINT, false, true}, drain_case{SIGTERM, true, true},
                                         drain_case{SIGHUP, false, false}, drain_case{SIGINT, true, false}));

// A writer that never stops writing: a second stop signal ends the draining
// at once. Every output is whole, and the records dealt are the input's first.
TEST(stop, second_signal_ends_the_draining) {
    scratch_dir dir;
    ASSERT_EQ(mkfifo((dir / "in").c_str(), 0600), 0);
    started_run run = start_flowdeal({"in", "o%d", "3"}, in_dir(dir.path));
    const pid_t writer = fork();
    if (writer == 0) {
        const int feed = open((dir / "in").c_str(), O_WRONLY);
        const auto header = savefile_bytes({});
        if (feed < 0 || write(feed, header.data(), header.size()) != static_cast<ssize_t>(header.size())) {
            _exit(1);
        }
        for (uint32_t i = 0;; ++i) {  // until the run has gone and the write fails
            test_packet p = tcp4("10.2." + std::to_string(i % 53) + ".1", 3000, "10.9.9.9", 80);
            p.bytes.resize(100 + i % 1000, static_cast<uint8_t>(i));
            p.seconds = i;
            const auto record = savefile_bytes({p});
            if (write(feed, record.data() + 24, record.size() - 24) != static_cast<ssize_t>(record.size() - 24)) {
                _exit(0);
            }
            if (i % 50 == 0) {
                usleep(5000);
            }
        }
    }
    const auto written = [&] {
        std::error_code missing;
        uintmax_t total = 0;
        for (const std::string &name : OUTPUTS) {
            total += fs::file_size(dir / name, missing);
        }
        return missing ? 0 : total;
    };
    const bool ready = reaches([&] { return outputs_exist(dir) && written() > 100000; });
    kill(run.pid, SIGTERM);
    const bool reads_on = reaches([&] { return signal_taken(run.pid, SIGTERM); }) && !ends_within(run, 0);
    const uintmax_t at_first_signal = written();
    const bool drains = reaches([&] { return written() > at_first_signal + 100000 || ends_within(run, 0); });
    kill(run.pid, SIGTERM);
    const bool ended = ended_within(run, STATE_BOUND_MS);
    const run_result r = wait_flowdeal(run);
    kill(writer, SIGKILL);
    waitpid(writer, nullptr, 0);
    ASSERT_TRUE(ready) << "the run did not deal what it was given";
    ASSERT_TRUE(reads_on && drains) << "the first stop signal ended the reading of a live input";
    ASSERT_TRUE(ended) << "a second stop signal did not end the draining";
    EXPECT_EQ(r.status, 143);
    EXPECT_EQ(r.out + r.err, "");
    std::set<uint32_t> seconds;
    for (const std::string &name : OUTPUTS) {
        const read_result trace = read_trace(dir / name);
        EXPECT_FALSE(trace.read_error) << name;
        for (const test_packet &p : trace.packets) {
            seconds.insert(p.seconds);
        }
    }
    ASSERT_FALSE(seconds.empty());
    EXPECT_EQ(*seconds.rbegin() + 1, seconds.size()) << "not the first records of the input";
}

// A FIFO input and a FIFO output: the records written into the input reach
// the output's reader while the input is still open, slice after slice, as
// they would reach an analyser watching a live capture.
TEST(live_input, records_reach_a_fifo_output_before_the_input_closes) {
    std::vector<test_packet> packets;
    for (uint32_t i = 0; i < 30; ++i) {
        packets.push_back(tcp4("10.0.0.1", 1000, "10.0.0.2", 80));
        packets.back().seconds = i;
    }
    const auto input = savefile_bytes(packets);
    scratch_dir complete, dir;
    write_file(complete / "in", input);
    ASSERT_EQ(run_flowdeal({"in", "o%d", "1"}, in_dir(complete.path)).status, 0);
    const auto whole = read_file(complete / "o0");
    ASSERT_EQ(whole.size(), input.size()) << "not every record in output 0";

    ASSERT_EQ(mkfifo((dir / "in").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo((dir / "o0").c_str(), 0600), 0);
    const int reader = open((dir / "o0").c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    started_run run = start_flowdeal({"in", "o%d", "1"}, in_dir(dir.path));
    const int feed = open((dir / "in").c_str(), O_WRONLY);
    ASSERT_GE(feed, 0);
    std::vector<uint8_t> received;
    const size_t record_size = (input.size() - 24) / packets.size();
    bool arrived = true;
    for (const size_t records : {1, 10, 30}) {
        SCOPED_TRACE(std::to_string(records) + " records written");
        const size_t fed = 24 + records * record_size;
        write_all(feed, input, received.size() < 24 ? 0 : received.size(), fed);
        arrived = arrived && reaches([&] {
                      uint8_t chunk[4096];
                      ssize_t n;
                      while ((n = read(reader, chunk, sizeof chunk)) > 0) {
                          received.insert(received.end(), chunk, chunk + n);
                      }
                      return received.size() >= fed;
                  });
        EXPECT_TRUE(arrived) << "the records written did not reach the output while the input was open";
        EXPECT_TRUE(
            std::equal(received.begin(), received.end(), whole.begin(), whole.begin() + static_cast<long>(fed)));
    }
    close(feed);
    const bool ended = ended_within(run, STATE_BOUND_MS);
    const run_result r = wait_flowdeal(run);
    close(reader);
    ASSERT_TRUE(ended);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out + r.err, "");
}

// A stop before the outputs exist changes no file: while the input FIFO has
// not given a whole file header, and while an output FIFO waits for its
// reader (the outputs before it are created, those after it are not touched).
TEST(stop, signal_before_the_outputs_exist_changes_no_file) {
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    {
        scratch_dir dir;
        for (const std::string &name : OUTPUTS) {
            write_file(dir / name, old);
        }
        ASSERT_EQ(mkfifo((dir / "in").c_str(), 0600), 0);
        started_run run = start_flowdeal({"in", "o%d", "3"}, in_dir(dir.path));
        const int feed = open((dir / "in").c_str(), O_WRONLY);
        ASSERT_GE(feed, 0);
        write_all(feed, savefile_bytes(varied_trace(3)), 0, 10);
        // Ten bytes read, and the run waiting for the rest of the file header.
        const bool ready = reaches([&] { return pipe_empty(feed); });
        kill(run.pid, SIGTERM);
        const bool ended = ended_within(run, STATE_BOUND_MS);
        const run_result r = wait_flowdeal(run);
        close(feed);
        ASSERT_TRUE(ready) << "the run did not read what it was given";
        ASSERT_TRUE(ended);
        EXPECT_EQ(r.status, 143);
        EXPECT_EQ(r.out + r.err, "");
        for (const std::string &name : OUTPUTS) {
            EXPECT_EQ(read_file(dir / name), old) << name;
        }
    }
    {
        scratch_dir dir;
        write_trace(dir / "in", varied_trace(30));
        ASSERT_EQ(mkfifo((dir / "o1").c_str(), 0600), 0);
        write_file(dir / "o2", old);
        write_file(dir / "oweird", old);
        started_run run = start_flowdeal({"in", "o%d", "3"}, in_dir(dir.path));
        // Output 0 written, and the run asleep: nothing but the wait for
        // output 1's reader puts it to sleep after that.
        const bool waiting = reaches([&] {
            std::error_code missing;
            return fs::file_size(dir / "o0", missing) == 24 && process_state(run.pid) == 'S';
        });
        kill(run.pid, SIGTERM);
        const bool ended = ended_within(run, STATE_BOUND_MS);
        const run_result r = wait_flowdeal(run);
        ASSERT_TRUE(waiting) << "the run did not come to wait for output 1's reader";
        ASSERT_TRUE(ended);
        EXPECT_EQ(r.status, 143);
        EXPECT_EQ(r.out + r.err, "");
        EXPECT_EQ(read_file(dir / "o0").size(), 24u);
        EXPECT_EQ(read_file(dir / "o2"), old);
        EXPECT_EQ(read_file(dir / "oweird"), old);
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
    // The run's stop signals caught by then (it catches SIGTERM): had SIGHUP
    // been taken over too, the signal would stop the run before it read on.
    // An ignored signal is dropped when it is sent, so nothing need be
    // waited for after it.
    EXPECT_TRUE(reaches([&] { return pipe_empty(feed) && catches(child, SIGTERM); }));
    EXPECT_FALSE(catches(child, SIGHUP));
    kill(child, SIGHUP);
    write_all(feed, input, 100, input.size());
    close(feed);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// The input in `dir` with an empty directory "small" for the outputs, and its
// complete run in `complete`.
void prepare_full_disk(const scratch_dir &complete, const scratch_dir &dir) {
    const auto input = savefile_bytes(varied_trace(3000));
    write_file(complete / "in", input);
    ASSERT_EQ(run_flowdeal({"in", "o%d", "3"}, in_dir(complete.path)).status, 0);
    write_file(dir / "in", input);
    fs::create_directory(dir / "small");
}

// A run into "small", which holds 256 KiB: status 1, every failing output
// named, and every output a whole prefix of the complete run's.
void expect_full_disk_run(const scratch_dir &complete, const scratch_dir &dir, const run_options &options) {
    const run_result r = run_flowdeal({"in", "small/o%d", "3"}, options);
    scratch_dir stopped;
    for (const std::string &name : OUTPUTS) {
        fs::copy_file(dir / ("small/" + name), stopped / name);
    }
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    expect_write_errors(r.err, "No space left on device");
    expect_prefixes(stopped, complete);
}

// All outputs on a 256 KiB file system that the input cannot fit in.
TEST(stop, full_disk_leaves_every_output_whole_and_names_every_failure) {
    scratch_dir complete, dir;
    ASSERT_NO_FATAL_FAILURE(prepare_full_disk(complete, dir));
    if (getuid() != 0) {
        GTEST_SKIP() << "not root, so no small file system can be mounted (the write shim's test stands in)";
    }
    if (mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=256k") != 0) {
        GTEST_SKIP() << "mounting a small tmpfs failed: " << std::strerror(errno)
                     << " (the write shim's test stands in)";
    }
    expect_full_disk_run(complete, dir, in_dir(dir.path));
    umount((dir / "small").c_str());
}

// The same full disk where no file system can be mounted: a write shim gives
// the outputs' directory 256 KiB, cutting the write that passes it short.
TEST(stop, full_disk_by_a_write_shim_leaves_every_output_whole_and_names_every_failure) {
    scratch_dir complete, dir;
    ASSERT_NO_FATAL_FAILURE(prepare_full_disk(complete, dir));
    run_options options = in_dir(dir.path);
    options.environment = {{"LD_PRELOAD", FAIL_WRITE_LIBRARY},
                           {"FLOWDEAL_FULL_DIRECTORY", "small"},
                           {"FLOWDEAL_FULL_BYTES", std::to_string(256 * 1024)},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    expect_full_disk_run(complete, dir, options);
}

// A disk full before the run starts has no room even for the file headers:
// every output is created and left empty, and each is named. By a write
// shim with no room, and, where a file system can be mounted, by a tmpfs
// that a file has filled.
TEST(stop, disk_full_from_the_start_leaves_empty_outputs_each_named) {
    scratch_dir complete, dir;
    ASSERT_NO_FATAL_FAILURE(prepare_full_disk(complete, dir));
    const std::string expected_err =
        "error writing small/o0: No space left on device\nerror writing small/o1: No space left on "
        "device\nerror writing small/o2: No space left on device\nerror writing small/oweird: No space left on "
        "device\n";
    const auto expect_empty_outputs = [&](const run_options &options) {
        const run_result r = run_flowdeal({"in", "small/o%d", "3"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, expected_err);
        for (const std::string &name : OUTPUTS) {
            std::error_code missing;
            EXPECT_EQ(fs::file_size(dir / ("small/" + name), missing), 0u) << name;
            EXPECT_FALSE(missing) << name;
        }
    };
    run_options shim = in_dir(dir.path);
    shim.environment = {{"LD_PRELOAD", FAIL_WRITE_LIBRARY},
                        {"FLOWDEAL_FULL_DIRECTORY", "small"},
                        {"FLOWDEAL_FULL_BYTES", "0"},
                        {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    {
        SCOPED_TRACE("write shim");
        expect_empty_outputs(shim);
    }
    if (getuid() != 0 || mount("tmpfs", (dir / "small").c_str(), "tmpfs", 0, "size=64k") != 0) {
        GTEST_SKIP() << "no small file system could be mounted (not root, or refused); the write shim stood in";
    }
    {
        SCOPED_TRACE("tmpfs filled");
        std::vector<uint8_t> filler(256 * 1024);
        std::ofstream fill(dir / "small/filler", std::ios::binary);
        fill.write(reinterpret_cast<const char *>(filler.data()), static_cast<std::streamsize>(filler.size()));
        fill.close();
        expect_empty_outputs(in_dir(dir.path));
    }
    umount((dir / "small").c_str());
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

// Every cause is told once, in the order the run met it, then every failing
// output in output order. Here the reader refuses the record after three new
// pairs while they are held, and placing the first of them then finds no
// memory for the pair table.
TEST(stop, every_failure_is_reported_in_the_order_met) {
    struct failure_case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> environment;
        std::string err;
    };
    const std::string read_error =
        "error reading tracefile in: invalid packet capture length 300000, bigger than "
        "snaplen of 65535\n";
    const std::string memory_error = "not enough memory to allocate another IP pair\n";
    const std::vector<failure_case> cases = {
        {"read error, then no memory",
         {{"LD_PRELOAD", MAP_LIMIT_LIBRARY}, {"FLOWDEAL_MAP_CALLS", "0"}},
         read_error + memory_error},
        {"read error, no memory, and an output that fails to close",
         {{"LD_PRELOAD", std::string(MAP_LIMIT_LIBRARY) + ":" + FAIL_CLOSE_LIBRARY},
          {"FLOWDEAL_MAP_CALLS", "0"},
          {"FLOWDEAL_FAIL_CLOSE", "oweird"}},
         read_error + memory_error + "error writing oweird: Input/output error\n"},
        {"read error only", {}, read_error},
    };
    auto bytes = savefile_bytes({tcp4("10.0.0.1", 1000, "10.0.0.9", 80), tcp4("10.0.0.2", 1001, "10.0.0.9", 80),
                                 tcp4("10.0.0.3", 1002, "10.0.0.9", 80)});
    const std::vector<uint8_t> too_long = {9, 0, 0, 0, 0, 0, 0, 0, 0xE0, 0x93, 0x04, 0, 0xE0, 0x93, 0x04, 0};  // 300000
    bytes.insert(bytes.end(), too_long.begin(), too_long.end());
    for (const failure_case &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        write_file(dir / "in", bytes);
        run_options options = in_dir(dir.path);
        options.environment = c.environment;
        options.environment.push_back({"ASAN_OPTIONS", "verify_asan_link_order=0"});
        const run_result r = run_flowdeal({"in", "o%d", "3"}, options);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
}

// A memory failure for the outputs' buffers comes before any output is
// created: a 256 KiB buffer each, for four outputs.
TEST(stop, output_buffers_that_cannot_be_had_change_no_file) {
    scratch_dir dir;
    write_trace(dir / "in", varied_trace(20));
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    for (const std::string &name : OUTPUTS) {
        write_file(dir / name, old);
    }
    run_options options = in_dir(dir.path);
    options.environment = {{"LD_PRELOAD", FAIL_ALLOC_LIBRARY},
                           {"FLOWDEAL_FAIL_MALLOC", std::to_string(256 * 1024)},
                           {"ASAN_OPTIONS", "verify_asan_link_order=0"}};
    const run_result r = run_flowdeal({"in", "o%d", "3"}, options);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "open_trace_files() memory allocation problem\n");
    for (const std::string &name : OUTPUTS) {
        EXPECT_EQ(read_file(dir / name), old) << name;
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
    EXPECT_EQ(r.err,
              "error reading tracefile in: truncated dump file; tried to read 763 captured bytes, only got "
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
