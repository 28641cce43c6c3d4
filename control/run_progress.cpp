// How far the reading is, while it goes on.
//
// The reading loop calls report_progress once per input block, and only
// there is the clock read: a coarse clock, which the kernel hands over
// without a system call, once per megabyte or so. No thread, no timer, no
// signal: when the input waits, the line waits with it.
//
// On a terminal the line is rewritten in place ("\r", the line, then an
// erase to the end of the line, which clears what a longer line before left)
// and erased at the end, so that the messages and the summary after it start
// on a clean line. Anywhere else (a log file, a pipe) a rewritten line would
// pile up, so a plain line goes out every ten seconds instead.
#include "control/run_report.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <iterator>

bool progress_on_terminal = false;

namespace {

constexpr uint64_t SECOND_NS = 1000000000u;
constexpr uint64_t TERMINAL_FIRST_NS = SECOND_NS;  // a run done within a second shows nothing
constexpr uint64_t TERMINAL_EVERY_NS = SECOND_NS / 4;
constexpr uint64_t PLAIN_EVERY_NS = 10 * SECOND_NS;
constexpr const char *ERASE_LINE = "\x1b[K";

bool progress_running = false;
bool line_on_terminal = false;  // a line is drawn, to be erased at the end
uint64_t progress_started_ns = 0;
uint64_t next_line_ns = 0;
int64_t total_bytes = -1;

uint64_t coarse_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint64_t>(now.tv_sec) * SECOND_NS + static_cast<uint64_t>(now.tv_nsec);
}

// Three significant digits and a unit: "812 B", "1.23 GB", "45.6 MB".
std::string in_units(double value, const char *const *units, size_t unit_count, const char *separator) {
    size_t unit = 0;
    while (value >= 999.5 && unit + 1 < unit_count) {
        value /= 1000.0;
        ++unit;
    }
    char text[64];
    const int decimals = unit == 0 ? 0 : value < 9.995 ? 2 : value < 99.95 ? 1 : 0;
    std::snprintf(text, sizeof text, "%.*f%s%s", decimals, value, separator, units[unit]);
    return text;
}

std::string bytes_text(uint64_t bytes) {
    static constexpr const char *UNITS[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
    return in_units(static_cast<double>(bytes), UNITS, std::size(UNITS), " ");
}

std::string count_text(double count) {
    static constexpr const char *UNITS[] = {"", "k", "M", "G", "T"};
    return in_units(count, UNITS, std::size(UNITS), "");
}

uint64_t packets_read() {
    uint64_t packets = 0;
    for (const input_tally &t : input_tallies) {
        packets += t.packets + (t.unfolded >> UNFOLDED_COUNT_SHIFT);
    }
    return packets;
}

int64_t inputs_total_bytes() {
    int64_t total = 0;
    for (const input_tally &t : input_tallies) {
        if (t.size < 0) {
            return -1;
        }
        total += t.size;
    }
    return total;
}

}  // namespace

// "1.23 GB of 10.0 GB (12.3%), 412.3 MB/s, 1.84M packets/s, 0:00:21 left"
// "1.23 GB, 412.3 MB/s, 1.84M packets/s"
std::string progress_line(uint64_t bytes_read, int64_t total, uint64_t packets, double seconds) {
    std::string line = bytes_text(bytes_read);
    char piece[64];
    if (total >= 0) {
        const uint64_t whole = static_cast<uint64_t>(total);
        // Rounded down: 100.0% only once everything is read.
        const double per_mille =
            whole == 0 ? 1000.0 : std::floor(1000.0 * static_cast<double>(std::min(bytes_read, whole)) / total);
        std::snprintf(piece, sizeof piece, " (%.1f%%)", per_mille / 10.0);
        line += " of " + bytes_text(whole) + piece;
    }
    const double byte_rate = seconds > 0.0 ? static_cast<double>(bytes_read) / seconds : 0.0;
    const double packet_rate = seconds > 0.0 ? static_cast<double>(packets) / seconds : 0.0;
    std::snprintf(piece, sizeof piece, ", %.1f MB/s, ", byte_rate / 1e6);
    line += piece + count_text(packet_rate) + " packets/s";
    if (total >= 0 && static_cast<uint64_t>(total) <= bytes_read) {
        line += ", " + clock_text(0.0) + " left";
    } else if (total >= 0 && byte_rate > 0.0) {
        line += ", " + clock_text(static_cast<double>(static_cast<uint64_t>(total) - bytes_read) / byte_rate) + " left";
    }
    return line;
}

void start_progress_at(uint64_t now_ns, bool on_terminal) {
    progress_running = true;
    progress_on_terminal = on_terminal;
    line_on_terminal = false;
    progress_started_ns = now_ns;
    next_line_ns = now_ns + (on_terminal ? TERMINAL_FIRST_NS : PLAIN_EVERY_NS);
    total_bytes = inputs_total_bytes();
}

void start_progress() {
    start_progress_at(coarse_ns(), isatty(report_fd) == 1);
}

bool progress_due(uint64_t now_ns) {
    if (now_ns < next_line_ns) {
        return false;
    }
    next_line_ns = now_ns + (progress_on_terminal ? TERMINAL_EVERY_NS : PLAIN_EVERY_NS);
    return true;
}

void report_progress_at(uint64_t now_ns, uint64_t bytes_read) {
    if (!progress_running || !progress_due(now_ns)) {
        return;
    }
    const double seconds = static_cast<double>(now_ns - progress_started_ns) / SECOND_NS;
    const std::string line = progress_line(bytes_read, total_bytes, packets_read(), seconds);
    if (progress_on_terminal) {
        write_report("\r" + line + ERASE_LINE);
        line_on_terminal = true;
    } else {
        write_report(line + "\n");
    }
}

void report_progress(uint64_t bytes_read) {
    if (progress_running) {
        report_progress_at(coarse_ns(), bytes_read);
    }
}

void end_progress() {
    if (line_on_terminal) {
        write_report(std::string("\r") + ERASE_LINE);
    }
    progress_running = false;
    line_on_terminal = false;
}
