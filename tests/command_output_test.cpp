// Outputs that are commands, below the run: the pattern and its names, a
// command started on a pipe and waited for, the limits checked before any
// starts, and stop signals during the wait.
#include "control/command_output.h"
#include "control/stop.h"
#include "support/traces.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

namespace {

// The buffer is sized by command_name_size and filled by format_command_name. The string is then
// cut at the first NUL, so the spare room is dropped. The names test checks that this size always
// exceeds the name's length.
std::string name_of(const char *pattern, int output) {
    std::string name(command_name_size(pattern), '\0');
    format_command_name(name.data(), name.size(), pattern, output);
    name.resize(std::strlen(name.c_str()));
    return name;
}

// The pattern is expanded for this output, and the name is handed to start_command. That returns
// the write end of the command's pipe, or a negative value with errno telling why, which several
// tests check right after.
int start(int output, const std::string &pattern) {
    return start_command(output, name_of(pattern.c_str(), output).c_str());
}

// 0, or the errno that ended the writing.
int write_all(int fd, const std::vector<uint8_t> &bytes) {
    // A write may take only part of the buffer, so done advances by each count until all bytes are
    // written. On an error, the bytes already written stay written and errno is returned at once.
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            return errno;
        }
        done += static_cast<size_t>(n);
    }
    return 0;
}

std::string text_of(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs `body` in a child process (for what would change the test process for
// good: signal handlers, limits, the user) and returns what it reported.
std::string in_child(const std::function<std::string()> &body) {
    std::array<int, 2> ends{};
    // O_CLOEXEC keeps the report pipe out of any command the child starts. Otherwise such a
    // command would hold ends[1] open, and the parent's read would not end until that command did.
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        return "no pipe";
    }
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(60);  // a child that hangs ends, and its report is missing
        close(ends[0]);
        // body runs in the child's copy of the process, so globals it changes, such as num_files
        // or signal handlers, leave the test process untouched.
        const std::string report = body();
        const ssize_t ignored = write(ends[1], report.data(), report.size());
        (void)ignored;
        // _exit skips atexit handlers and static destructors, so gtest's teardown does not run a
        // second time in the forked copy.
        _exit(0);
    }
    // The parent closes its write end so that read returns 0 once the child's end is closed by its
    // exit.
    close(ends[1]);
    std::string report;
    char buffer[4096];
    ssize_t n;
    // An interrupted read (EINTR) keeps the loop going. std::max turns its -1 into a zero-length
    // append, so nothing is added for that pass.
    while ((n = read(ends[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        report.append(buffer, static_cast<size_t>(std::max<ssize_t>(n, 0)));
    }
    close(ends[0]);
    int status = 0;
    // The child is reaped and its status is not examined. A child that failed shows up as a
    // missing or different report.
    waitpid(pid, &status, 0);
    return report;
}

// The state letter of a process in /proc, or '-' once it is gone.
char process_state(pid_t pid) {
    // The stat line reads "pid (comm) S ...". For "123 (cat) Z 1", the last ')' is at index 8, so
    // the state letter is at index 10, 'Z'.
    const std::string stat = text_of("/proc/" + std::to_string(pid) + "/stat");
    // rfind is used because the command name may itself contain parentheses.
    const size_t close_paren = stat.rfind(')');
    // An empty read, once the process is gone, gives npos and so '-'.
    return close_paren == std::string::npos || close_paren + 2 >= stat.size() ? '-' : stat[close_paren + 2];
}

// Polls until the condition holds, for at most 20 seconds.
bool eventually(const std::function<bool()> &condition) {
    // That is 2000 tries with 10 ms sleeps: about 20 seconds, plus whatever time the condition
    // itself takes.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

uint64_t status_mask(const std::string &status, const char *field) {
    const size_t at = status.find(field);
    // The field's value is hexadecimal and starts right after its name. A missing field reads as
    // all bits set.
    return at == std::string::npos ? ~0ULL : std::strtoull(status.c_str() + at + std::strlen(field), nullptr, 16);
}

// Whether the process has the signal blocked: then it is inside a wait for its commands.
bool blocks_signal(pid_t pid, int signal_number) {
    const std::string status = text_of("/proc/" + std::to_string(pid) + "/status");
    // Bit n-1 of SigBlk stands for signal n, so for SIGTERM (15) bit 14 is tested.
    return (status_mask(status, "SigBlk:") >> (signal_number - 1) & 1) != 0;
}

// Waits for commands that must end by themselves: one that does not is
// killed, so that the test fails instead of hanging.
bool end_by_themselves() {
    bool ended = true;
    // Only commands that were started and not yet ended or abandoned are considered. Each must
    // reach state 'Z', meaning it has exited but is not reaped, so that wait_commands below cannot
    // block on it.
    for (output_command &command : output_commands) {
        if (command.pid > 0 && !command.ended && !command.abandoned) {
            const pid_t pid = command.pid;
            if (!eventually([&] { return process_state(pid) == 'Z'; })) {
                // The negative pid signals the whole process group. The command leads a group of
                // its own, as another test checks, so its shell and any children go too.
                kill(-pid, SIGKILL);
                ended = false;
            }
        }
    }
    // wait_commands runs even when a kill was needed, so that no command is left behind for the
    // next test.
    return wait_commands() && ended;
}

std::vector<test_packet> packets_of_sizes(size_t count, size_t size) {
    std::vector<test_packet> packets;
    for (size_t i = 0; i < count; ++i) {
        // Sources cycle through 200 addresses by i % 200. Each packet is then resized to size,
        // with any added bytes set to the low byte of i, and timestamps advance one second per
        // packet.
        test_packet p = tcp4("10.0." + std::to_string(i % 200) + ".1", 1000, "10.9.9.9", 80);
        p.bytes.resize(size, static_cast<uint8_t>(i));
        p.seconds = static_cast<uint32_t>(i);
        packets.push_back(p);
    }
    return packets;
}

struct name_case {
    const char *pattern;
    // This is assigned to the global num_files before the name functions are called.
    uint16_t outputs;  // num_files
    int output;
    const char *name;  // null: the pattern is refused
};

TEST(command_output, names_and_pattern_checks) {
    // An output equal to num_files is named "weird": output 4 with 4 files, and output 256 with
    // 256. Every %d is replaced and %% becomes %, while any other conversion, a width or a lone %
    // refuses the pattern. For example, "|%d%d%d" at output 2 of 2 gives "|weirdweirdweird".
    const name_case cases[] = {
        {"| cat > p%d.pcap", 4, 2, "| cat > p2.pcap"},
        {"| cat > p%d.pcap", 4, 4, "| cat > pweird.pcap"},
        {"| mkdir -p z%d && cd z%d && exec zeek -r -", 256, 255, "| mkdir -p z255 && cd z255 && exec zeek -r -"},
        {"| mkdir -p z%d && cd z%d && exec zeek -r -", 256, 256, "| mkdir -p zweird && cd zweird && exec zeek -r -"},
        {"| cat > /dev/null", 16, 3, "| cat > /dev/null"},
        {"|%d%d%d", 2, 2, "|weirdweirdweird"},
        {"| printf '100%%\\n' > f%d", 4, 1, "| printf '100%\\n' > f1"},
        {"| %%d", 4, 1, "| %d"},
        {"| %%%d%%", 4, 1, "| %1%"},
        {"| date +%Y > d%d", 4, 1, nullptr},
        {"| echo %s", 4, 1, nullptr},
        {"| cat > 50%", 4, 1, nullptr},
        {"| cat > p%5d", 4, 1, nullptr},
        {"| cat > p%d%", 4, 1, nullptr},
    };
    for (const name_case &c : cases) {
        SCOPED_TRACE(c.pattern);
        // num_files is global state that the name functions read, so it must be set before they
        // are called.
        num_files = c.outputs;
        EXPECT_TRUE(is_command_pattern(c.pattern));
        EXPECT_EQ(command_pattern_accepted(c.pattern), c.name != nullptr);
        if (c.name != nullptr) {
            EXPECT_EQ(name_of(c.pattern, c.output), c.name);
            EXPECT_LT(std::strlen(c.name), command_name_size(c.pattern));
        }
    }
    // Only a pattern whose first character is '|' counts as a command. A leading space, a bar
    // later in the text, or an empty pattern each stay file patterns.
    for (const char *file_pattern : {"p%d.pcap", " | cat > p%d", "a|b%d", ""}) {
        EXPECT_FALSE(is_command_pattern(file_pattern)) << file_pattern;
    }
}

TEST(command_output, command_gets_exactly_the_bytes_written) {
    scratch_dir dir;
    num_files = 4;
    // 300 packets of 700 bytes each, all written through one command's pipe.
    const auto bytes = savefile_bytes(packets_of_sizes(300, 700));
    const int fd = start(1, "| cat > " + dir.path + "/p%d.pcap");
    ASSERT_GE(fd, 0) << std::strerror(errno);
    // The pipe must be close-on-exec so that commands started later do not inherit it.
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    EXPECT_EQ(write_all(fd, bytes), 0);
    // Closing the only write end gives cat its end of input.
    close(fd);
    // The pid is taken before end_by_themselves runs. The final waitpid then returns -1 because
    // wait_commands has already reaped it.
    const pid_t pid = output_commands[1].pid;
    EXPECT_TRUE(end_by_themselves());
    // A clean exit yields an empty message. The pattern argument only labels the message.
    EXPECT_EQ(command_end_message(1, "| cat"), std::string(""));
    EXPECT_EQ(read_file(dir / "p1.pcap"), bytes);
    EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1) << "the command is collected, not left a zombie";
}

TEST(command_output, environment_names_the_output) {
    scratch_dir dir;
    num_files = 4;
    // A stale value is set first, so the test fails if a command merely inherits the parent's
    // environment.
    setenv("FLOWDEAL_OUTPUT", "stale", 1);
    // Output 4 equals num_files, so its command sees "weird", and its file is named eweird.
    for (const int output : {0, 3, 4}) {
        const int fd = start(output, "| env | grep ^FLOWDEAL_OUTPUT= > " + dir.path + "/e%d");
        ASSERT_GE(fd, 0);
        close(fd);
    }
    EXPECT_TRUE(end_by_themselves());
    // The variable is removed so that later tests do not see it.
    unsetenv("FLOWDEAL_OUTPUT");
    EXPECT_EQ(text_of(dir / "e0"), "FLOWDEAL_OUTPUT=0\n");
    EXPECT_EQ(text_of(dir / "e3"), "FLOWDEAL_OUTPUT=3\n");
    EXPECT_EQ(text_of(dir / "eweird"), "FLOWDEAL_OUTPUT=weird\n");
}

TEST(command_output, end_messages) {
    // A message is the pattern followed by "exited with status N" or "was killed by signal N". A
    // zero exit gives an empty message.
    const std::pair<const char *, const char *> cases[] = {
        {"| exit 3", "| exit 3 exited with status 3\n"},
        {"| kill -9 $$", "| kill -9 $$ was killed by signal 9\n"},
        {"| cat > /dev/null", ""},
        {"| exit 0", ""},
    };
    num_files = 4;
    for (const auto &[pattern, message] : cases) {
        SCOPED_TRACE(pattern);
        const int fd = start(0, pattern);
        ASSERT_GE(fd, 0);
        close(fd);
        EXPECT_TRUE(end_by_themselves());
        EXPECT_EQ(command_end_message(0, pattern), std::string(message));
    }
}

// As in the run, where SIGPIPE is ignored: the write fails, the writer lives on.
TEST(command_output, writes_to_a_command_that_has_exited_fail_with_broken_pipe) {
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    // The previous disposition is saved so it can be restored once the test ends. With SIGPIPE
    // ignored, a write to the dead command returns EPIPE instead of ending the test process.
    sigaction(SIGPIPE, &ignore, &before);
    num_files = 4;
    const int fd = start(2, "| exit 0");
    ASSERT_GE(fd, 0);
    // The command must already have exited before anything is written, so the write finds no
    // reader.
    EXPECT_TRUE(end_by_themselves());
    EXPECT_EQ(write_all(fd, savefile_bytes(packets_of_sizes(3, 100))), EPIPE);
    close(fd);
    sigaction(SIGPIPE, &before, nullptr);
    EXPECT_EQ(command_end_message(2, "| exit 0"), std::string(""));
}

// A command started later must not hold an earlier one's pipe open, or that
// one would never see the end of its input.
TEST(command_output, no_command_holds_another_ones_pipe) {
    scratch_dir dir;
    num_files = 4;
    const int first = start(0, "| cat > " + dir.path + "/a");
    // Both commands are started before the first pipe is closed. That way the second command
    // exists while the first pipe is still open, and would inherit its write end if the pipe were
    // not close-on-exec.
    const int second = start(1, "| cat > /dev/null");
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    close(first);
    const pid_t pid = output_commands[0].pid;
    // The check runs before close(second). If the second command held the first pipe open, the
    // first could not end until after this check.
    const bool ended = eventually([&] { return process_state(pid) == 'Z'; });
    close(second);
    EXPECT_TRUE(ended) << "the first command did not see the end of its input";
    EXPECT_TRUE(end_by_themselves());
}

// The run writes without blocking and waits for room, as it does for a FIFO.
TEST(command_output, slow_reader_loses_nothing) {
    scratch_dir dir;
    num_files = 4;
    // 1500 packets of 1500 bytes is about 2.25 MB, above the 1 MiB the pipe test below allows as
    // the largest pipe size.
    const auto bytes = savefile_bytes(packets_of_sizes(1500, 1500));  // past any pipe's buffer
    const std::string chunk = dir / "chunk", out = dir / "out";
    // The shell takes its input 16 KiB at a time with head and appends each piece to out. An empty
    // piece means end of input, and the loop exits 0. A failed head exits 1.
    const int fd = start(0, "| while :; do head -c 16384 > " + chunk + " || exit 1; [ -s " + chunk +
                                " ] || exit 0; cat " + chunk + " >> " + out + "; done");
    ASSERT_GE(fd, 0);
    // With O_NONBLOCK set, a full pipe makes write fail with EAGAIN instead of blocking. poll then
    // waits until there is room again.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, std::min<size_t>(bytes.size() - done, 256 * 1024));
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else {
            ASSERT_EQ(errno, EAGAIN);
            pollfd room{fd, POLLOUT, 0};
            poll(&room, 1, -1);
        }
    }
    close(fd);
    EXPECT_TRUE(end_by_themselves());
    // "| slow" only labels the message.
    EXPECT_EQ(command_end_message(0, "| slow"), std::string(""));
    EXPECT_EQ(read_file(out), bytes);
}

TEST(command_output, pipes_take_up_to_a_mebibyte) {
    const std::string most = text_of("/proc/sys/fs/pipe-max-size");
    // With the file unreadable, text_of returns empty, and the test is skipped rather than failed.
    if (most.empty()) {
        GTEST_SKIP() << "the system does not say how large a pipe may be";
    }
    num_files = 15;
    // prepare_commands returns an empty string when the count is allowed, or the refusal message
    // otherwise.
    ASSERT_EQ(prepare_commands(16), std::string(""));
    const int fd = start(0, "| cat > /dev/null");
    ASSERT_GE(fd, 0);
    // The expected size is the system maximum capped at 1 MiB. If the system allows 4 MiB, for
    // example, the pipe should have 1048576 bytes.
    EXPECT_EQ(fcntl(fd, F_GETPIPE_SZ), std::min(std::atoi(most.c_str()), 1024 * 1024));
    close(fd);
    EXPECT_TRUE(end_by_themselves());
}

TEST(command_output, a_command_starts_with_default_signals_in_a_group_of_its_own) {
    scratch_dir dir;
    // This runs in a child because it changes signal dispositions and the signal mask, which would
    // otherwise stay changed in the test process.
    const std::string report = in_child([&] {
        std::signal(SIGHUP, SIG_IGN);  // as nohup leaves it: the run keeps it ignored, and so do its commands
        std::signal(SIGXFSZ, SIG_IGN);
        catch_stop_signals();
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, SIGUSR1);
        // SIGUSR1 is blocked here, so the check on SigBlk below shows the command starts with an
        // empty mask.
        sigprocmask(SIG_BLOCK, &blocked, nullptr);
        num_files = 4;
        // exec makes cat replace the shell, so /proc/self/status describes the command process
        // itself.
        const int fd = start(0, "| exec cat /proc/self/status > " + dir.path + "/status");
        if (fd < 0) {
            return std::string("not started");
        }
        close(fd);
        return std::string(end_by_themselves() ? "waited" : "given up");
    });
    ASSERT_EQ(report, "waited");
    const std::string status = text_of(dir / "status");
    const uint64_t ignored = status_mask(status, "SigIgn:");
    // These must be back to their default disposition in the command, whether they were caught or
    // ignored in its parent.
    for (const int caught : {SIGINT, SIGTERM, SIGPIPE, SIGXFSZ}) {
        EXPECT_EQ(ignored >> (caught - 1) & 1, 0u) << strsignal(caught);
    }
    EXPECT_EQ(ignored >> (SIGHUP - 1) & 1, 1u);
    EXPECT_EQ(status_mask(status, "SigBlk:"), 0u);
    const size_t pid_at = status.find("\nPid:"), group_at = status.find("\nNSpgid:");
    ASSERT_NE(group_at, std::string::npos);
    // The offsets 5 and 8 skip "\nPid:" and "\nNSpgid:", and atol skips the tab. Equal numbers
    // mean the command leads its own process group.
    EXPECT_EQ(std::atol(status.c_str() + pid_at + 5), std::atol(status.c_str() + group_at + 8));
}

TEST(command_output, starts_and_waits_for_257_commands) {
    scratch_dir dir;
    num_files = 256;
    // 257 commands means outputs 0 through 255 plus output 256, the weird one.
    const std::string refused = prepare_commands(257);
    if (!refused.empty()) {
        GTEST_SKIP() << "this system does not allow 257 commands: " << refused;
    }
    // A savefile with no packets, so each command receives only the header.
    const auto header = savefile_bytes({});
    std::vector<int> pipes;
    for (int i = 0; i <= 256; ++i) {
        pipes.push_back(start(i, "| cat > " + dir.path + "/p%d"));
        ASSERT_GE(pipes.back(), 0) << i << ": " << std::strerror(errno);
    }
    for (const int fd : pipes) {
        EXPECT_EQ(write_all(fd, header), 0);
        close(fd);
    }
    EXPECT_TRUE(end_by_themselves());
    for (int i = 0; i <= 256; ++i) {
        const std::string label = i == 256 ? "weird" : std::to_string(i);
        EXPECT_EQ(command_end_message(i, "| cat"), std::string("")) << i;
        EXPECT_EQ(read_file(dir / ("p" + label)), header) << i;
    }
}

TEST(command_output, a_command_that_cannot_start_leaves_nothing_open) {
    // The directory iterator's own descriptor is open during both counts, so it cancels out.
    const auto open_count = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    const auto before = open_count();
    command_shell = "/nonexistent/sh";
    // The slot is reset so that a pid of 0 afterwards shows the failed start recorded nothing.
    output_commands[3] = output_command{0, false, false, 0};
    const int fd = start(3, "| cat > /dev/null");
    // errno is saved before command_shell is restored, since the statements in between may change
    // it.
    const int error = errno;
    command_shell = "/bin/sh";
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(error, ENOENT);
    EXPECT_EQ(open_count(), before);
    EXPECT_EQ(output_commands[3].pid, 0);
}

// Exactly as many commands as the check accepts can be started at once, and
// the next one could not be: the check counts what the run holds.
TEST(command_output, limits_check_counts_open_files) {
    const std::string report = in_child([] {
        // 64 descriptors is low enough that the largest accepted count is found within 100 tries.
        const rlimit low{64, 64};
        if (setrlimit(RLIMIT_NOFILE, &low) != 0) {
            return std::string("setrlimit failed");
        }
        int accepted = 0;
        // The count rises until prepare_commands first returns a non-empty message. Testing [0]
        // against NUL is the same as testing for an empty string.
        while (accepted < 100 && prepare_commands(accepted + 1)[0] == '\0') {
            ++accepted;
        }
        std::string report = prepare_commands(accepted + 1);
        // With 255 files, every output from 0 up to accepted (at most 100) is numbered, not weird.
        num_files = 255;
        std::vector<int> pipes;
        for (int i = 0; i < accepted; ++i) {
            pipes.push_back(start(i, "| cat > /dev/null"));
            if (pipes.back() < 0) {
                report += "start " + std::to_string(i) + " failed\n";
            }
        }
        // The next start must fail with EMFILE, which shows the check matches what starting really
        // needs.
        report += start(accepted, "| cat > /dev/null") < 0 && errno == EMFILE ? "then too many\n" : "then another\n";
        for (const int fd : pipes) {
            close(fd);
        }
        wait_commands();
        return std::to_string(accepted) + "\n" + report;
    });
    const size_t line = report.find('\n');
    ASSERT_NE(line, std::string::npos) << report;
    const int accepted = std::atoi(report.c_str());
    ASSERT_GT(accepted, 0) << report;
    // If accepted were 20, the expected text would read "cannot start 21 commands: 22 more open
    // files needed, 21 allowed (ulimit -n)", followed by "then too many".
    EXPECT_EQ(report.substr(line + 1), "cannot start " + std::to_string(accepted + 1) +
                                           " commands: " + std::to_string(accepted + 2) + " more open files needed, " +
                                           std::to_string(accepted + 1) + " allowed (ulimit -n)\nthen too many\n");
}

// As a user without privilege (root is not bound by the process limit).
TEST(command_output, limits_check_counts_processes) {
    const std::string report = in_child([] {
        // Groups and the group id are dropped before the user id, since only a privileged process
        // may change them. The child then continues as user and group 65534.
        if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            return std::string("cannot become nobody");
        }
        const rlimit one{1, 1};
        // With a limit of 1, the expected report says 0 processes allowed. The next fork then
        // fails with EAGAIN.
        if (setrlimit(RLIMIT_NPROC, &one) != 0) {
            return std::string("setrlimit failed");
        }
        std::string report = prepare_commands(2);
        num_files = 1;
        const int fd = start(0, "| exit 0");
        report += fd < 0 && errno == EAGAIN ? "and the system refuses\n" : "but one started\n";
        if (fd >= 0) {
            close(fd);
            wait_commands();
        }
        return report;
    });
    if (report == "cannot become nobody") {
        GTEST_SKIP() << report;
    }
    EXPECT_EQ(report,
              "cannot start 2 commands: 2 more processes needed, 0 allowed (ulimit -u)\nand the system refuses\n");
}

struct stop_case {
    const char *what;
    bool stop_before;       // the run was stopping before it waited
    int signals_during;     // sent while it waits
    bool command_finishes;  // the command ends by itself once told to
    const char *report;
};

// The command reads its input to the end, then waits on a FIFO, so that it
// ends only when the test says. The test's signals reach the run's process
// only, as a terminal's would now that the command has a group of its own.
TEST(command_output, stop_signals_while_waiting_for_commands) {
    // A report reads "waited or given up|end message|stop signal", and the signal is filled in
    // only for a single signal during the wait. With one SIGTERM, the command is let finish and
    // exits 4. With SIGTERM raised earlier, one more during the wait gives up. SIGTERM plus SIGINT
    // also gives up, with an empty message.
    const stop_case cases[] = {
        {"one stop during the wait", false, 1, true, "waited|| cmd exited with status 4\n|15"},
        {"a stop before and one during", true, 1, false, "given up||15"},
        {"two stops during the wait", false, 2, false, "given up||"},
    };
    for (const stop_case &c : cases) {
        SCOPED_TRACE(c.what);
        scratch_dir dir;
        const std::string fifo = dir / "fifo";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        std::array<int, 2> ready{};
        ASSERT_EQ(pipe2(ready.data(), O_CLOEXEC), 0);
        std::array<int, 2> report_pipe{};
        // Both pipes are close-on-exec, so the command does not hold them open, and a child that
        // dies leaves read returning 0.
        ASSERT_EQ(pipe2(report_pipe.data(), O_CLOEXEC), 0);
        const pid_t child = fork();
        if (child == 0) {
            alarm(60);  // a child that hangs ends, and its report is missing
            catch_stop_signals();
            if (c.stop_before) {
                std::raise(SIGTERM);
            }
            num_files = 4;
            // The command drains its input, then blocks reading the FIFO. Its known exit status of
            // 4 appears in the end message.
            const int fd = start(0, "| cat > /dev/null; read x < " + fifo + "; exit 4");
            close(fd);
            const std::string pid = std::to_string(output_commands[0].pid) + "\n";
            const ssize_t sent = write(ready[1], pid.data(), pid.size());
            const bool waited = wait_command(0);
            std::string report = std::string(waited ? "waited" : "given up") + "|" + command_end_message(0, "| cmd") +
                                 "|" + (c.signals_during == 1 ? std::to_string(stop_signal) : "");
            const ssize_t reported = write(report_pipe[1], report.data(), report.size());
            _exit(sent > 0 && reported > 0 ? 0 : 1);
        }
        close(ready[1]);
        close(report_pipe[1]);
        char pid_text[32] = "";
        ASSERT_GT(read(ready[0], pid_text, sizeof pid_text - 1), 0);
        const pid_t command = std::atoi(pid_text);
        // The child blocks SIGTERM only inside the wait, so the signals sent next arrive while it
        // is waiting.
        ASSERT_TRUE(eventually([&] { return blocks_signal(child, SIGTERM); }));
        kill(child, SIGTERM);
        if (c.signals_during == 2) {
            // Two pending signals of the same number merge into one, so a different signal is
            // used.
            kill(child, SIGINT);  // another signal, so that the two cannot merge into one
        }
        if (c.command_finishes) {
            // Opening the FIFO for writing blocks until the command opens it for reading. The line
            // written then ends its read.
            const int writer = open(fifo.c_str(), O_WRONLY);
            ASSERT_GE(writer, 0);
            ASSERT_EQ(write(writer, "x\n", 2), 2);
            close(writer);
        }
        char report[256] = "";
        // read returns 0 if the child ended without writing a report, leaving report empty and the
        // comparison failing.
        ASSERT_GE(read(report_pipe[0], report, sizeof report - 1), 0);
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_EQ(std::string(report), c.report);
        // The command was started by the child, so once the child exits it may be reaped
        // elsewhere. That is why either 'Z' or gone counts.
        EXPECT_TRUE(eventually([&] { return process_state(command) == 'Z' || process_state(command) == '-'; }))
            << "a command given up is sent the stop signal";
        // SIGKILL ends the command in cases where it was neither told to finish nor already ended.
        kill(command, SIGKILL);
        close(ready[0]);
        close(report_pipe[0]);
    }
}

}  // namespace
