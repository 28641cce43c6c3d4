// The stop flags, the waits they end, and the causes kept for the report.
//
// Every wait that may last (for a pipe's next bytes, a FIFO's other end, room
// in a pipe) goes through wait_ready, which looks at the flag with the stop
// signals blocked and unblocks them only inside ppoll: a signal that comes
// just before the wait ends it instead of going unseen until a second one.
#include "control/stop.h"

#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

volatile sig_atomic_t stopping = 0;
volatile sig_atomic_t stop_signal = 0;
volatile sig_atomic_t stop_signals_caught = 0;
bool dealing_stopped = false;

namespace {

constexpr size_t STOP_MESSAGE_MAX = 8192;
constexpr size_t STOP_MESSAGES_MAX = 16;

// The causes kept so far, one after another; cause i is
// stop_messages[message_start[i] .. message_start[i + 1]).
char stop_messages[STOP_MESSAGES_MAX * STOP_MESSAGE_MAX] = "";
std::array<size_t, STOP_MESSAGES_MAX + 1> message_start{};
size_t message_count = 0;

sigset_t stop_signals;  // empty until catch_stop_signals: nothing to block then

void note_stop_signal(int signal_number) {
    stop_signal = signal_number;
    stopping = 1;
    if (stop_signals_caught < 2) {
        stop_signals_caught = stop_signals_caught + 1;  // the other stop signals are blocked meanwhile
    }
}

bool already_kept(const char *message, size_t length) {
    for (size_t i = 0; i < message_count; ++i) {
        if (message_start[i + 1] - message_start[i] == length &&
            std::memcmp(stop_messages + message_start[i], message, length) == 0) {
            return true;
        }
    }
    return false;
}

void keep_message(const char *format, va_list args) {
    char message[STOP_MESSAGE_MAX];
    const int n = std::vsnprintf(message, sizeof message, format, args);
    const size_t length = n < 0 ? 0 : std::min(static_cast<size_t>(n), sizeof message - 1);
    if (length == 0 || message_count == STOP_MESSAGES_MAX || already_kept(message, length)) {
        return;
    }
    const size_t end = message_start[message_count];
    std::memcpy(stop_messages + end, message, length);
    stop_messages[end + length] = '\0';
    message_start[++message_count] = end + length;
}

}  // namespace

void catch_stop_signals() {
    struct sigaction action {};
    action.sa_handler = note_stop_signal;
    action.sa_flags = 0;  // no SA_RESTART: a call that waits returns, and the flag is seen
    sigemptyset(&stop_signals);
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        sigaddset(&stop_signals, signal_number);
    }
    action.sa_mask = stop_signals;
    for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        // A signal ignored by whoever started the run (nohup, a background job) stays ignored.
        if (sigaction(signal_number, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
            sigaction(signal_number, &action, nullptr);
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGXFSZ, SIG_IGN);
}

bool wait_ready(int fd, short events, int timeout_ms) {
    sigset_t running;
    sigprocmask(SIG_BLOCK, &stop_signals, &running);
    if (stop_signal == 0) {
        pollfd watched{fd, events, 0};
        const timespec limit{timeout_ms / 1000, timeout_ms % 1000 * 1000000L};
        // Whatever it returns, the caller's next call tells: ready, or its error.
        ppoll(fd >= 0 ? &watched : nullptr, fd >= 0 ? 1 : 0, timeout_ms >= 0 ? &limit : nullptr, &running);
    }
    const bool signalled = stop_signal != 0;
    sigprocmask(SIG_SETMASK, &running, nullptr);
    return !signalled;
}

wait_ending wait_ready_until_second_stop(int fd, short events, int timeout_ms) {
    sigset_t running;
    sigprocmask(SIG_BLOCK, &stop_signals, &running);
    int ready = -1;
    while (stop_signals_caught < 2 && ready < 0) {
        pollfd watched{fd, events, 0};
        const timespec limit{timeout_ms / 1000, timeout_ms % 1000 * 1000000L};
        ready = ppoll(&watched, 1, timeout_ms >= 0 ? &limit : nullptr, &running);
        if (ready < 0 && errno != EINTR) {
            ready = 1;  // the read that follows tells the error
        }
    }
    const bool second = stop_signals_caught >= 2;
    sigprocmask(SIG_SETMASK, &running, nullptr);
    if (second) {
        return wait_ending::stopped;
    }
    return ready == 0 ? wait_ending::timed_out : wait_ending::ready;
}

void keep_stop_cause(const char *format, ...) {
    va_list args;
    va_start(args, format);
    keep_message(format, args);
    va_end(args);
    stopping = 1;
}

void stop_dealing() {
    dealing_stopped = true;
    stopping = 1;
}

void report_read_error(const char *format, ...) {
    if (stop_signal != 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    keep_message(format, args);
    va_end(args);
}

bool causes_kept() {
    return message_count != 0;
}

const char *kept_causes() {
    return stop_messages;
}

void forget_stop() {
    stop_messages[0] = '\0';
    message_count = 0;
    stopping = 0;
    stop_signal = 0;
    stop_signals_caught = 0;
    dealing_stopped = false;
}

void die_of_signal(int signal_number) {
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}
