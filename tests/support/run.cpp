/*
 * Runs the built binary as a child process with its standard output and error redirected to files
 * in a fresh temporary directory, then reads both back and removes the directory once the child is
 * reaped. Options applied in the child (input file, working directory, environment, resource
 * limits, dropping root) all take effect between fork and execv, so the test process itself is
 * unchanged. start_flowdeal and wait_flowdeal must be paired: the second reaps the pid the first
 * returned, and ends_within only peeks in between.
 */
#include "support/run.h"
#include "support/traces.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

std::string flowdeal_binary() {
    // A path fixed when the tests are built.
    return FLOWDEAL_BINARY;
}

started_run start_flowdeal(const std::vector<std::string> &args, const run_options &options) {
    started_run run;
    char pattern[] = "/tmp/flowdeal-run-XXXXXX";
    const char *made = mkdtemp(pattern);
    run.capture_dir = made != nullptr ? made : "/tmp";
    run.out_path = run.capture_dir + "/stdout";
    run.err_path = run.capture_dir + "/stderr";
    const std::string binary = flowdeal_binary();
    // The argv pointers point into binary and args, which stay alive until execv copies them in
    // the child.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(binary.c_str()));
    for (const std::string &a : args) {
        argv.push_back(const_cast<char *>(a.c_str()));
    }
    argv.push_back(nullptr);

    const pid_t pid = fork();
    if (pid == 0) {
        const std::string in_path = options.stdin_path.empty() ? "/dev/null" : options.stdin_path;
        const int in = open(in_path.c_str(), O_RDONLY);
        const int out = open(run.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open(run.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // Any failure to set up the descriptors ends the child with 127, the same status a failed
        // execv gives, so the test sees a failed run instead of the test binary running on in the
        // child.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(127);
        }
        // Changing directory before exec makes relative paths in args resolve against
        // options.directory.
        if (!options.directory.empty() && chdir(options.directory.c_str()) != 0) {
            _exit(127);
        }
        for (const auto &[name, value] : options.environment) {
            setenv(name.c_str(), value.c_str(), 1);
        }
        if (options.open_files_limit > 0) {
            // The leak checker of a sanitizer build needs descriptors of its own at exit.
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
            const rlimit r{static_cast<rlim_t>(options.open_files_limit),
                           static_cast<rlim_t>(options.open_files_limit)};
            setrlimit(RLIMIT_NOFILE, &r);
        }
        if (options.memory_limit > 0) {
            // Soft and hard limits are set equal, so the program cannot raise its own limit back.
            const rlimit r{static_cast<rlim_t>(options.memory_limit), static_cast<rlim_t>(options.memory_limit)};
            setrlimit(RLIMIT_AS, &r);
        }
        if (options.file_size_limit > 0) {
            const rlimit r{static_cast<rlim_t>(options.file_size_limit), static_cast<rlim_t>(options.file_size_limit)};
            setrlimit(RLIMIT_FSIZE, &r);
        }
        // Groups, then group id, then user id: once setuid drops root, the process may no longer
        // change its groups or group id.
        if (options.as_nobody && getuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
            _exit(127);
        }
        // execv returns only if it failed.
        execv(binary.c_str(), argv.data());
        _exit(127);
    }
    run.pid = pid;
    return run;
}

run_result wait_flowdeal(started_run &run) {
    int wstatus = 0;
    // Reaping here frees the pid; setting run.pid to -1 keeps a later call from waiting on a
    // reused pid.
    waitpid(run.pid, &wstatus, 0);
    run.pid = -1;
    run_result r;
    // A run killed by a signal maps to 128 plus its number, as shells report it: SIGTERM, 15,
    // gives 143.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    const auto out_bytes = read_file(run.out_path);
    const auto err_bytes = read_file(run.err_path);
    r.out.assign(out_bytes.begin(), out_bytes.end());
    r.err.assign(err_bytes.begin(), err_bytes.end());
    std::error_code ignored;
    std::filesystem::remove_all(run.capture_dir, ignored);
    return r;
}

bool ends_within(const started_run &run, int milliseconds) {
    // Checks every 5 ms; with 20 ms it checks at 0, 5, 10, 15 and 20 ms, five times, before giving
    // up.
    for (int waited = 0;; waited += 5) {
        siginfo_t info{};
        // WNOWAIT leaves the ended child unreaped, so wait_flowdeal can still collect its status.
        if (waitid(P_PID, static_cast<id_t>(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
            info.si_pid == run.pid) {
            return true;
        }
        if (waited >= milliseconds) {
            return false;
        }
        usleep(5000);
    }
}

run_result run_flowdeal(const std::vector<std::string> &args, const run_options &options) {
    started_run run = start_flowdeal(args, options);
    return wait_flowdeal(run);
}

char process_state(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string line((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may itself hold spaces or ')', so the last ')' marks its
    // end; the state letter follows a single space. An unreadable stat file gives '?'.
    const size_t name_end = line.rfind(')');
    return name_end != std::string::npos && name_end + 2 < line.size() ? line[name_end + 2] : '?';
}

std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string> &more) {
    words.insert(words.end(), more.begin(), more.end());
    return words;
}

// For count 2 and the defaults this gives o0, o1, oweird.
std::vector<std::string> output_names(int count, const std::string &prefix, const std::string &suffix) {
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        names.push_back(prefix + std::to_string(i) + suffix);
    }
    names.push_back(prefix + "weird" + suffix);
    return names;
}
