// Runs the built flowdeal binary and captures everything it shows.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

struct run_result {
    std::string out;
    std::string err;
    int status = -1;  // exit status, or 128 + signal
};

struct run_options {
    std::string stdin_path;                                        // empty: /dev/null
    std::string directory;                                         // empty: the test's own
    long open_files_limit = 0;                                     // 0: unchanged
    long memory_limit = 0;                                         // bytes of address space; 0: unchanged
    long file_size_limit = 0;                                      // bytes a file may grow to (ulimit -f); 0: unchanged
    bool as_nobody = false;                                        // when root, drop to user nobody before running
    std::vector<std::pair<std::string, std::string>> environment;  // set in the child
};

inline run_options in_dir(const std::string &directory, const std::string &stdin_path = "") {
    run_options o;
    o.directory = directory;
    o.stdin_path = stdin_path;
    return o;
}

run_result run_flowdeal(const std::vector<std::string> &args, const run_options &options = {});

// The words of a command line, and more after them.
std::vector<std::string> with(std::vector<std::string> words, const std::vector<std::string> &more);
// The outputs a pattern PREFIX%dSUFFIX names: the numbered ones, then the
// unplaced one.
std::vector<std::string> output_names(int count, const std::string &prefix = "o", const std::string &suffix = "");

// The same in two steps, for tests that act on the run while it goes on
// (signals): start it, then wait for it and collect what it showed.
struct started_run {
    int pid = -1;
    std::string out_path;
    std::string err_path;
    std::string capture_dir;  // removed by wait_flowdeal
};
started_run start_flowdeal(const std::vector<std::string> &args, const run_options &options = {});
run_result wait_flowdeal(started_run &run);
// Whether the started run has ended, waiting for it at most that long; it is
// left to wait_flowdeal to collect. A run that does not end can be killed.
bool ends_within(const started_run &run, int milliseconds);
std::string flowdeal_binary();

// Long enough for a sanitizer build on a busy machine; a run that is not in
// the state by then never will be.
constexpr int STATE_BOUND_MS = 60000;

// Every test that acts on a run does so only once the run is in the state the
// test is about: this asks every few milliseconds, up to STATE_BOUND_MS,
// whether it is.
template <typename Condition>
bool reaches(Condition in_state) {
    for (int waited = 0;; waited += 2) {
        if (in_state()) {
            return true;
        }
        if (waited >= STATE_BOUND_MS) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

// The state letter of /proc/PID/stat: 'S' asleep in a wait, 'T' stopped, ...
char process_state(pid_t pid);
