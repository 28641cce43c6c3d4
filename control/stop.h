// The stop service: how a run is asked to stop, the waits a stop ends, and
// the causes kept for the run's end to report.
//
// A stop signal only sets a flag. It ends the reading, not the dealing: the
// records already read still go to their outputs, so no output is ever cut
// inside a record and none lacks a record that was read. A failed write or a
// pair table out of memory ends the dealing too, at once.
#pragma once

#include "control/control.h"  // kept_causes, forget_stop

#include <csignal>
#include <cstdint>

// Nothing more is read: a stop signal came, a cause was kept, or the dealing stopped.
extern volatile sig_atomic_t stopping;
// The stop signal that came, or 0.
extern volatile sig_atomic_t stop_signal;
// How many stop signals came, counted up to 2: a second one ends what a
// first one lets go on (the draining of an input that is a pipe).
extern volatile sig_atomic_t stop_signals_caught;
// The records in hand are not dealt either: a write failed, or memory ran out.
extern bool dealing_stopped;

// SIGINT, SIGTERM and SIGHUP set the flags; SIGPIPE and SIGXFSZ are ignored,
// so a reader that went away or a file-size limit is a write error.
void catch_stop_signals();

// Waits until fd is ready for poll(2)'s events, or timeout_ms have passed
// (-1: no limit; with fd -1, only the time); false when a stop signal came
// before the wait or during it.
bool wait_ready(int fd, short events, int timeout_ms);
// The same wait once a stop signal has come, for what goes on until a second
// one: it ends when fd is ready, when timeout_ms have passed (-1: no limit),
// or at a second stop signal.
enum class wait_ending : uint8_t { ready, timed_out, stopped };
wait_ending wait_ready_until_second_stop(int fd, short events, int timeout_ms);

// Keeps the cause of a stop, once, in the order met, and stops the run.
void keep_stop_cause(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Stops the run at once: the records in hand are not dealt either.
void stop_dealing();
// Keeps a read error, unless a stop signal came first (then the error is the
// signal's doing). The reader ends its input itself; the records read before
// it are still dealt.
void report_read_error(const char *format, ...) __attribute__((format(printf, 1, 2)));
bool causes_kept();

// Ends the process by the stop signal that stopped the run, as it would have
// without a handler.
void die_of_signal(int signal_number);
