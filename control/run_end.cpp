// The one way every run ends: the outputs are written out whole and closed,
// then every failure is reported, in the order the run met them.
//
// A stop signal only sets a flag; the loop sees it between records, so no
// output is ever cut inside a record. SIGPIPE and SIGXFSZ are ignored: a
// reader that went away or a file-size limit is then a write error like a
// full disk, reported with its output's name.
#include "control/control.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

volatile sig_atomic_t stopping = 0;
volatile sig_atomic_t stop_signal = 0;

namespace {

char stop_message[8192] = "";  // the first cause of a stop, when it is not a signal
bool finishing = false;

void note_stop_signal(int signal_number) {
    stop_signal = signal_number;
    stopping = 1;
}

void keep_message(const char *format, va_list args) {
    if (stop_message[0] == '\0') {
        std::vsnprintf(stop_message, sizeof stop_message, format, args);
    }
}

}  // namespace

void catch_stop_signals() {
    struct sigaction action{};
    action.sa_handler = note_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a read waiting on a pipe returns, and the loop sees the flag
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before{};
        // A signal ignored by whoever started the run (nohup, a background job) stays ignored.
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

void set_stop_message(const char *format, ...) {
    va_list args;
    va_start(args, format);
    keep_message(format, args);
    va_end(args);
    stopping = 1;
}

// The records read before a read error are still dealt: the reader ends the
// input, and the loop ends with it. A read error during a stop signal is the
// signal's doing, not the input's.
void input_failed(const char *format, ...) {
    if (stop_signal != 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    keep_message(format, args);
    va_end(args);
}

const char *stop_message_text() {
    return stop_message;
}

void forget_stop() {
    stop_message[0] = '\0';
    stopping = 0;
    stop_signal = 0;
}

void finish_run() {
    if (finishing) {  // a failure while finishing: what is open stays as it is
        std::fputs(stop_message, stderr);
        std::_Exit(1);
    }
    finishing = true;
    close_input();
    bool failed = stop_message[0] != '\0';
    for (int i = 0; i < outputs_open; ++i) {
        close_output(i);
    }
    std::fputs(stop_message, stderr);
    for (int i = 0; i < outputs_open; ++i) {
        if (output_files[i].error != 0) {
            std::fprintf(stderr, "error writing %s: %s\n", output_name(i), std::strerror(output_files[i].error));
            failed = true;
        }
    }
    std::fflush(stderr);
    if (stop_signal != 0) {
        std::signal(stop_signal, SIG_DFL);
        std::raise(stop_signal);
    }
    std::exit(failed ? 1 : 0);
}
