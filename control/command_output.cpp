// Outputs that are commands: each runs as "/bin/sh -c TEXT" with its
// standard input a pipe from the run, and is waited for at the end.
//
// Commands are started with posix_spawn: the C library starts the child
// without copying the run's page tables (the pair table may be large), sets
// its signal state and standard input in one audited place, and reports a
// failed exec (no shell) as the call's own error, so a command that could not
// start is known at once and leaves no process behind.
//
// Every command gets a process group of its own. A stop typed at the
// terminal then reaches the run alone, which deals what it has read, closes
// the pipes and waits: each command sees the end of its input instead of
// dying of the same signal part-way through it.
#include "control/command_output.h"

#include "control/stop.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

std::array<output_command, MAX_OUTPUT_FILES + 1> output_commands{};
const char *command_shell = "/bin/sh";

namespace {

constexpr size_t PIPE_SIZE_MAX = 1024 * 1024;
constexpr int CAP_SYS_ADMIN_BIT = 21;
constexpr int CAP_SYS_RESOURCE_BIT = 24;
constexpr const char *OUTPUT_VARIABLE = "FLOWDEAL_OUTPUT=";

char limits_message[256];
char end_message[8192];
size_t pipe_size = 0;  // 0: not chosen yet

// The number of an output as its command sees it, or "weird" for the unplaced one.
void output_label(char *label, size_t size, int output) {
    if (output == num_files) {
        std::snprintf(label, size, "weird");
    } else {
        std::snprintf(label, size, "%d", output);
    }
}

// One numeric field of a /proc status file ("Uid:", "Threads:"), or -1.
long long status_field(const char *path, const char *field, int base) {
    FILE *status = std::fopen(path, "re");
    if (status == nullptr) {
        return -1;
    }
    long long value = -1;
    char line[256];
    const size_t field_length = std::strlen(field);
    while (std::fgets(line, sizeof line, status) != nullptr) {
        if (std::strncmp(line, field, field_length) == 0) {
            value = std::strtoll(line + field_length, nullptr, base);
            break;
        }
    }
    std::fclose(status);
    return value;
}

long long proc_number(const char *path) {
    FILE *file = std::fopen(path, "re");
    if (file == nullptr) {
        return -1;
    }
    long long value = -1;
    if (std::fscanf(file, "%lld", &value) != 1) {
        value = -1;
    }
    std::fclose(file);
    return value;
}

// The system's limits on processes and pipe buffers do not bind a process
// with either of these capabilities.
bool privileged() {
    const long long effective = status_field("/proc/self/status", "CapEff:", 16);
    if (effective < 0) {
        return geteuid() == 0;
    }
    return (effective >> CAP_SYS_ADMIN_BIT & 1) != 0 || (effective >> CAP_SYS_RESOURCE_BIT & 1) != 0;
}

// Tasks (threads count, as the process limit counts them) of the run's real
// user, as far as /proc shows them; -1 when it cannot be read.
long long user_tasks() {
    DIR *proc = opendir("/proc");
    if (proc == nullptr) {
        return -1;
    }
    const uid_t user = getuid();
    long long tasks = 0;
    while (const dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9') {
            continue;
        }
        char path[sizeof entry->d_name + 16];
        std::snprintf(path, sizeof path, "/proc/%s/status", entry->d_name);
        // A process that ends meanwhile counts no more.
        if (status_field(path, "Uid:", 10) == static_cast<long long>(user)) {
            tasks += std::max(status_field(path, "Threads:", 10), 1LL);
        }
    }
    closedir(proc);
    return tasks;
}

// How many more processes the run's user may have, or -1 when no limit binds
// or the count is not known.
long long processes_allowed() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NPROC, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY || getuid() == 0 || privileged()) {
        return -1;
    }
    const long long tasks = user_tasks();
    if (tasks < 0) {
        return -1;
    }
    return std::max(static_cast<long long>(limit.rlim_cur) - tasks, 0LL);
}

// A new descriptor takes the lowest free number, which must lie below the
// limit: so only open descriptors below it take room.
long long descriptors_open_below(long long limit) {
    long long open = 0;
    DIR *fds = opendir("/proc/self/fd");
    if (fds != nullptr) {
        const int own = dirfd(fds);
        while (const dirent *entry = readdir(fds)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            const long long fd = std::strtoll(entry->d_name, nullptr, 10);
            open += fd != own && fd < limit ? 1 : 0;
        }
        closedir(fds);
        return open;
    }
    for (long long fd = 0; fd < std::min(limit, 65536LL); ++fd) {
        open += fcntl(static_cast<int>(fd), F_GETFD) != -1 ? 1 : 0;
    }
    return open;
}

long long descriptors_allowed() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return -1;
    }
    const auto most = static_cast<long long>(limit.rlim_cur);
    return std::max(most - descriptors_open_below(most), 0LL);
}

// 1 MiB where the system allows it. An unprivileged user's pipe buffers
// together have a soft limit, past which every new pipe gets two pages: the
// commands share three quarters of it equally rather than the last of them
// falling to that.
size_t choose_pipe_size(int commands) {
    size_t size = PIPE_SIZE_MAX;
    if (!privileged()) {
        const long long most = proc_number("/proc/sys/fs/pipe-max-size");
        if (most > 0) {
            size = std::min(size, static_cast<size_t>(most));
        }
        const long long soft_pages = proc_number("/proc/sys/fs/pipe-user-pages-soft");
        if (soft_pages > 0) {
            const auto budget = static_cast<size_t>(soft_pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
            size = std::min(size, budget / 4 * 3 / static_cast<size_t>(std::max(commands, 1)));
        }
    }
    size_t power = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    while (power * 2 <= size) {
        power *= 2;
    }
    return power;
}

// The stop signals whose disposition now, a handler or SIG_IGN or SIG_DFL,
// `chosen` picks.
sigset_t stop_signals_where(bool (*chosen)(const struct sigaction &now)) {
    sigset_t set;
    sigemptyset(&set);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction now {};
        if (sigaction(signal_number, nullptr, &now) == 0 && chosen(now)) {
            sigaddset(&set, signal_number);
        }
    }
    return set;
}

bool has_handler(const struct sigaction &now) {
    return (now.sa_flags & SA_SIGINFO) != 0 || (now.sa_handler != SIG_IGN && now.sa_handler != SIG_DFL);
}

bool not_ignored(const struct sigaction &now) {
    return (now.sa_flags & SA_SIGINFO) != 0 || now.sa_handler != SIG_IGN;
}

// The run's stop signals that it catches: not one left ignored (nohup), nor
// one at its default (a process that never asked to be stopped gently).
sigset_t caught_stop_signals() {
    return stop_signals_where(has_handler);
}

// A command starts with every disposition the run changed back at its
// default; a stop signal that whoever started the run made it ignore (nohup)
// stays ignored, for the run and its commands alike.
sigset_t signals_to_default() {
    sigset_t set = stop_signals_where(not_ignored);
    sigaddset(&set, SIGPIPE);
    sigaddset(&set, SIGXFSZ);
    sigaddset(&set, SIGCHLD);
    return set;
}

// The run's environment with FLOWDEAL_OUTPUT set to the output's label;
// null when there is no memory for it. Freed with std::free.
char **command_environment(char *variable) {
    size_t count = 0;
    for (char **entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        ++count;
    }
    auto **environment = static_cast<char **>(std::malloc((count + 2) * sizeof(char *)));
    if (environment == nullptr) {
        return nullptr;
    }
    size_t kept = 0;
    const size_t variable_length = std::strlen(OUTPUT_VARIABLE);
    for (size_t i = 0; i < count; ++i) {
        if (std::strncmp(environ[i], OUTPUT_VARIABLE, variable_length) != 0) {
            environment[kept++] = environ[i];
        }
    }
    environment[kept++] = variable;
    environment[kept] = nullptr;
    return environment;
}

// The run must collect its commands' statuses itself: a SIGCHLD ignored by
// whoever started it would have the system discard them.
void keep_child_statuses() {
    struct sigaction now {};
    if (sigaction(SIGCHLD, nullptr, &now) == 0 && now.sa_handler == SIG_IGN) {
        signal(SIGCHLD, SIG_DFL);
    }
}

pid_t spawn_shell(int input, const char *text, char **environment) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    // dup2 onto standard input clears close-on-exec there, and only there.
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    const sigset_t defaults = signals_to_default();
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
    char shell_name[] = "sh";
    char option[] = "-c";
    char *arguments[] = {shell_name, option, const_cast<char *>(text), nullptr};
    pid_t pid = 0;
    const int error = posix_spawn(&pid, command_shell, &actions, &attributes, arguments, environment);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    errno = error;
    return error == 0 ? pid : -1;
}

bool waiting_for(const output_command &command) {
    return command.pid > 0 && !command.ended && !command.abandoned;
}

// Collects every command of outputs first .. last - 1 that has ended; how
// many are still running.
int reap_ended(int first, int last) {
    int running = 0;
    for (int i = first; i < last; ++i) {
        output_command &command = output_commands[i];
        if (!waiting_for(command)) {
            continue;
        }
        int status = 0;
        pid_t done;
        do {
            done = waitpid(command.pid, &status, WNOHANG);
        } while (done < 0 && errno == EINTR);
        if (done == command.pid) {
            command.ended = true;
            command.status = status;
        } else if (done < 0) {
            command.ended = true;  // collected elsewhere: its status is gone
            command.status = 0;
        } else {
            ++running;
        }
    }
    return running;
}

// At the second stop the user wants out: the commands, in groups of their
// own, never saw the signal, so it is passed on to each group (the shell and
// whatever it started), and they are left to end.
void abandon_commands(int first, int last) {
    for (int i = first; i < last; ++i) {
        output_command &command = output_commands[i];
        if (waiting_for(command)) {
            kill(-command.pid, stop_signal != 0 ? static_cast<int>(stop_signal) : SIGTERM);
            command.abandoned = true;
        }
    }
}

// As the run's handler notes one, while the signals are blocked and read instead.
void note_stop(int signal_number) {
    stop_signal = signal_number;
    stopping = 1;
    if (stop_signals_caught < 2) {
        stop_signals_caught = stop_signals_caught + 1;
    }
}

// Without a signalfd: the run's handler counts the stop signals that
// interrupt the wait.
bool wait_blocking(int first, int last) {
    for (int i = first; i < last; ++i) {
        output_command &command = output_commands[i];
        while (waiting_for(command) && stop_signals_caught < 2) {
            int status = 0;
            const pid_t done = waitpid(command.pid, &status, 0);
            if (done == command.pid || (done < 0 && errno != EINTR)) {
                command.ended = true;
                command.status = done == command.pid ? status : 0;
            }
        }
    }
    abandon_commands(first, last);
    return std::none_of(output_commands.begin() + first, output_commands.begin() + last,
                        [](const output_command &c) { return c.abandoned; });
}

// The stop signals and SIGCHLD are blocked and read from a signalfd, so that
// each one is seen, however it falls against the checks between reads.
bool wait_range(int first, int last) {
    const sigset_t stops = caught_stop_signals();
    sigset_t watched = stops;
    sigaddset(&watched, SIGCHLD);
    sigset_t before;
    pthread_sigmask(SIG_BLOCK, &watched, &before);
    const int signals = signalfd(-1, &watched, SFD_CLOEXEC);
    if (signals < 0) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        return wait_blocking(first, last);
    }
    while (reap_ended(first, last) > 0 && stop_signals_caught < 2) {
        std::array<signalfd_siginfo, 8> came{};
        const ssize_t n = read(signals, came.data(), sizeof came);
        if (n < 0 && errno != EINTR) {
            close(signals);
            pthread_sigmask(SIG_SETMASK, &before, nullptr);
            return wait_blocking(first, last);
        }
        for (ssize_t i = 0; i < n / static_cast<ssize_t>(sizeof came[0]); ++i) {
            const auto signal_number = static_cast<int>(came[static_cast<size_t>(i)].ssi_signo);
            if (signal_number != SIGCHLD) {
                note_stop(signal_number);
            }
        }
    }
    close(signals);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    abandon_commands(first, last);
    return std::none_of(output_commands.begin() + first, output_commands.begin() + last,
                        [](const output_command &c) { return c.abandoned; });
}

}  // namespace

bool is_command_pattern(const char *pattern) {
    return pattern[0] == '|';
}

bool command_pattern_accepted(const char *pattern) {
    for (const char *c = pattern; *c != '\0'; ++c) {
        if (*c == '%') {
            if (c[1] != 'd' && c[1] != '%') {
                return false;
            }
            ++c;
        }
    }
    return true;
}

// Each "%d" grows by 3 at most ("weird").
size_t command_name_size(const char *pattern) {
    const size_t length = std::strlen(pattern);
    return length + 3 * static_cast<size_t>(std::count(pattern, pattern + length, '%')) + 1;
}

void format_command_name(char *name, size_t size, const char *pattern, int output) {
    char label[16];
    output_label(label, sizeof label, output);
    size_t used = 0;
    auto append = [&](const char *text, size_t length) {
        const size_t room = size - 1 - used;
        std::memcpy(name + used, text, std::min(length, room));
        used += std::min(length, room);
    };
    if (size == 0) {
        return;
    }
    for (const char *c = pattern; *c != '\0'; ++c) {
        if (c[0] == '%' && c[1] == 'd') {
            append(label, std::strlen(label));
            ++c;
        } else if (c[0] == '%' && c[1] == '%') {
            append("%", 1);
            ++c;
        } else {
            append(c, 1);
        }
    }
    name[used] = '\0';
}

const char *prepare_commands(int commands) {
    pipe_size = choose_pipe_size(commands);
    const long long processes = processes_allowed();
    if (processes >= 0 && processes < commands) {
        std::snprintf(limits_message, sizeof limits_message,
                      "cannot start %d commands: %d more processes needed, %lld allowed (ulimit -u)\n", commands,
                      commands, processes);
        return limits_message;
    }
    // The run keeps one end of each pipe, and holds both of the last one's while it starts.
    const long long descriptors = descriptors_allowed();
    if (descriptors >= 0 && descriptors < commands + 1LL) {
        std::snprintf(limits_message, sizeof limits_message,
                      "cannot start %d commands: %d more open files needed, %lld allowed (ulimit -n)\n", commands,
                      commands + 1, descriptors);
        return limits_message;
    }
    return "";
}

int start_command(int output, const char *name) {
    keep_child_statuses();
    if (pipe_size == 0) {
        pipe_size = choose_pipe_size(1);
    }
    char variable[32];
    char label[16];
    output_label(label, sizeof label, output);
    std::snprintf(variable, sizeof variable, "%s%s", OUTPUT_VARIABLE, label);
    char **environment = command_environment(variable);
    if (environment == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    std::array<int, 2> ends{};
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        const int error = errno;
        std::free(environment);
        errno = error;
        return -1;
    }
    // Where the system refuses this size, the pipe keeps its own.
    fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(pipe_size));
    const pid_t pid = spawn_shell(ends[0], name + 1, environment);
    const int error = errno;
    std::free(environment);
    close(ends[0]);
    if (pid < 0) {
        close(ends[1]);
        errno = error;
        return -1;
    }
    output_commands[output] = output_command{pid, false, false, 0};
    return ends[1];
}

bool wait_command(int output) {
    return wait_range(output, output + 1);
}

bool wait_commands() {
    return wait_range(0, static_cast<int>(output_commands.size()));
}

const char *command_end_message(int output, const char *name) {
    const output_command &command = output_commands[output];
    end_message[0] = '\0';
    if (!command.ended) {
        return end_message;
    }
    if (WIFEXITED(command.status) && WEXITSTATUS(command.status) != 0) {
        std::snprintf(end_message, sizeof end_message, "%s exited with status %d\n", name, WEXITSTATUS(command.status));
    } else if (WIFSIGNALED(command.status)) {
        std::snprintf(end_message, sizeof end_message, "%s was killed by signal %d\n", name, WTERMSIG(command.status));
    }
    return end_message;
}
