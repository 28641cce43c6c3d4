// The run's counts, and the two reports made from them at its end: the table
// on standard error and the JSON file.
//
// Names are bytes, whatever the file system holds. The table shows control
// characters and bytes that are not UTF-8 as \xHH, so that a name cannot
// move the cursor or break the columns; the JSON escapes control characters
// and gives each byte that is not UTF-8 as U+FFFD, so that every parser takes
// the file.
#include "control/run_report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string_view>

// Progress checks isatty on this descriptor to choose between the rewritten line and plain lines.
int report_fd = STDERR_FILENO;
std::vector<input_tally> input_tallies;
// Index tallied_outputs holds the unplaced output; the numbered ones come before it.
std::array<output_tally, MAX_OUTPUT_FILES + 1> output_tallies;
// The count of numbered outputs, which is also the unplaced output's index in output_tallies.
int tallied_outputs = 0;
std::vector<cause_count> unplaced_causes;
bool pairs_estimated = false;
bool run_complete = false;
double run_seconds = 0.0;

namespace {

constexpr size_t NAME_COLUMN_MAX = 40;  // wider names are shown by their end
constexpr size_t BAR_CELLS = 40;
constexpr const char *COLUMN_GAP = "  ";
constexpr const char *CAUSE_INDENT = "  ";

// Set by start_report; finish_report measures run_seconds from it.
uint64_t run_started_ns = 0;

uint64_t monotonic_ns() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

void append_format(std::string &text, const char *format, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string &text, const char *format, ...) {
    char piece[256];
    va_list args;
    va_start(args, format);
    // vsnprintf returns the length the whole text would take, so a piece over 255 bytes is cut to
    // what the buffer held; an error or empty result appends nothing.
    const int n = std::vsnprintf(piece, sizeof piece, format, args);
    va_end(args);
    if (n > 0) {
        text.append(piece, std::min(static_cast<size_t>(n), sizeof piece - 1));
    }
}

// The length of the well-formed UTF-8 sequence at the start of bytes (no
// overlong form, no surrogate, nothing above U+10FFFF), and its code point;
// 0 where the first byte starts none.
size_t utf8_sequence(std::string_view bytes, uint32_t &code_point) {
    // Callers pass a non-empty view, since byte(0) is read before any length check.
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(bytes[i]); };
    const uint8_t lead = byte(0);
    size_t length;
    uint32_t lowest;
    if (lead < 0x80) {
        code_point = lead;
        return 1;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        lowest = 0x80;
        code_point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        lowest = 0x800;
        code_point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        lowest = 0x10000;
        code_point = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the text is refused whole.
    if (bytes.size() < length) {
        return 0;
    }
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0u) != 0x80) {
            return 0;
        }
        code_point = code_point << 6 | (byte(i) & 0x3Fu);
    }
    // lowest catches the overlong forms the lead cannot: E0 80 80 decodes to 0, below 0x800, and
    // is refused; ED A0 80 decodes to U+D800, a surrogate, and is refused too.
    if (code_point < lowest || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) {
        return 0;
    }
    return length;
}

bool is_control(uint32_t code_point) {
    // The C0 controls, DEL, and the C1 controls U+0080 to U+009F.
    return code_point < 0x20 || (code_point >= 0x7F && code_point < 0xA0);
}

// A name as the table shows it; width is its columns, one a character.
std::string displayed(std::string_view name, size_t &width) {
    std::string text;
    width = 0;
    while (!name.empty()) {
        uint32_t code_point = 0;
        const size_t length = utf8_sequence(name, code_point);
        // A well-formed control such as U+0085 (bytes C2 85) is escaped byte by byte, giving
        // "\xC2\x85", 8 columns wide.
        if (length == 0 || is_control(code_point)) {
            const size_t raw = std::max<size_t>(length, 1);
            for (size_t i = 0; i < raw; ++i) {
                append_format(text, "\\x%02X", static_cast<uint8_t>(name[i]));
            }
            width += 4 * raw;
            name.remove_prefix(raw);
        } else {
            text.append(name.substr(0, length));
            // Every character counts as one column, whatever its width on a terminal.
            width += 1;
            name.remove_prefix(length);
        }
    }
    return text;
}

// The displayed name cut to its last columns after "...", when it is wider
// than the column; then padded to it.
std::string fitted(std::string_view name, size_t column) {
    size_t width = 0;
    std::string text = displayed(name, width);
    if (width > column) {
        size_t start = text.size();
        // Each step backs up to the first byte of one character, and an escape's four ASCII bytes
        // count as four steps, matching the width given them, so column - 3 columns are kept: a
        // 15-column name in a 10-column field becomes "..." and its last 7 columns.
        for (size_t kept = 0; kept + 3 < column; ++kept) {
            do {
                --start;
            } while ((static_cast<uint8_t>(text[start]) & 0xC0u) == 0x80);  // to a character's first byte
        }
        text = "..." + text.substr(start);
        width = column;
    }
    // Width never exceeds column here, so the padding count cannot underflow.
    text.append(column - width, ' ');
    return text;
}

size_t displayed_width(std::string_view name) {
    size_t width = 0;
    displayed(name, width);
    return width;
}

void append_json_string(std::string &json, std::string_view text) {
    json += '"';
    while (!text.empty()) {
        uint32_t code_point = 0;
        const size_t length = utf8_sequence(text, code_point);
        // Each byte that starts no valid sequence becomes one U+FFFD, and the scan moves on by a
        // single byte.
        if (length == 0) {
            json += "\\ufffd";
            text.remove_prefix(1);
            continue;
        }
        if (code_point == '"' || code_point == '\\') {
            json += '\\';
            json += static_cast<char>(code_point);
        } else if (code_point == '\n') {
            json += "\\n";
        } else if (code_point == '\r') {
            json += "\\r";
        } else if (code_point == '\t') {
            json += "\\t";
        } else if (is_control(code_point)) {
            append_format(json, "\\u%04x", code_point);
        } else {
            // Any other character is copied as its original UTF-8 bytes.
            json.append(text.substr(0, length));
        }
        text.remove_prefix(length);
    }
    json += '"';
}

// The numbered outputs only; the unplaced output's tally is left out.
uint64_t numbered_packets() {
    uint64_t sum = 0;
    for (int i = 0; i < tallied_outputs; ++i) {
        sum += output_tallies[i].packets;
    }
    return sum;
}

uint64_t largest_numbered_packets() {
    uint64_t largest = 0;
    for (int i = 0; i < tallied_outputs; ++i) {
        largest = std::max(largest, output_tallies[i].packets);
    }
    return largest;
}

uint64_t all_packets() {
    // The packet total of every output, the unplaced one included.
    return numbered_packets() + output_tallies[tallied_outputs].packets;
}

uint64_t all_bytes() {
    uint64_t sum = 0;
    for (int i = 0; i <= tallied_outputs; ++i) {
        sum += output_tallies[i].bytes;
    }
    return sum;
}

// The unplaced output has no pairs, so only the numbered outputs are summed.
uint64_t all_pairs() {
    uint64_t sum = 0;
    for (int i = 0; i < tallied_outputs; ++i) {
        sum += output_tallies[i].pairs;
    }
    return sum;
}

// One line of the table: the name column, then the numbers right-aligned.
struct table_row {
    std::string name;  // as the file system holds it; "  " and a cause for a cause
    bool cause;
    std::array<std::string, 4> numbers;  // packets, bytes, pairs, share
    size_t bar;                          // cells
};

std::string share_text(uint64_t packets, uint64_t total) {
    std::string text;
    // With no packets at all the share is left empty rather than divided by zero.
    if (total != 0) {
        append_format(text, "%.1f%%", 100.0 * static_cast<double>(packets) / static_cast<double>(total));
    }
    return text;
}

std::string pairs_text(uint64_t pairs) {
    return (pairs_estimated ? "~" : "") + grouped_digits(pairs);
}

// The rows in table order: the heading, each numbered output, the unplaced output, each cause that
// has packets, and the total.
std::vector<table_row> table_rows() {
    const uint64_t total = all_packets();
    const uint64_t largest = largest_numbered_packets();
    std::vector<table_row> rows;
    rows.push_back({"output", false, {"packets", "bytes", "pairs", "share"}, 0});
    for (int i = 0; i < tallied_outputs; ++i) {
        const output_tally &t = output_tallies[i];
        // A bar scales to the largest numbered output: 300 packets against a largest of 1,200 give
        // lround(40 × 0.25) = 10 cells; with no packets anywhere no bar is drawn.
        const size_t bar = largest == 0 ? 0
                                        : static_cast<size_t>(std::lround(BAR_CELLS * static_cast<double>(t.packets) /
                                                                          static_cast<double>(largest)));
        rows.push_back(
            {t.name,
             false,
             {grouped_digits(t.packets), grouped_digits(t.bytes), pairs_text(t.pairs), share_text(t.packets, total)},
             bar});
    }
    // The unplaced row shows no pairs and no bar.
    const output_tally &unplaced = output_tallies[tallied_outputs];
    rows.push_back(
        {unplaced.name,
         false,
         {grouped_digits(unplaced.packets), grouped_digits(unplaced.bytes), "", share_text(unplaced.packets, total)},
         0});
    for (const cause_count &c : unplaced_causes) {
        if (c.packets != 0) {
            rows.push_back({c.name, true, {grouped_digits(c.packets), "", "", ""}, 0});
        }
    }
    rows.push_back(
        {"total",
         false,
         {grouped_digits(total), grouped_digits(all_bytes()), pairs_text(all_pairs()), share_text(total, total)},
         0});
    return rows;
}

// "in 2.50 s: 800 packets/s, 0.1 MB/s"
std::string time_line() {
    // run_complete is what finish_report was given: false after a stop signal or a failed run.
    std::string line = run_complete ? "in " : "stopped after ";
    append_format(line, "%.2f s", run_seconds);
    if (run_seconds >= 60.0) {
        // From a minute on, the time is shown on a clock as well: 125.4 s reads "0:02:05".
        line += " (" + clock_text(run_seconds) + ")";
    }
    if (run_seconds > 0.0) {
        const double packets_per_second = static_cast<double>(all_packets()) / run_seconds;
        line += ": " + grouped_digits(static_cast<uint64_t>(std::llround(packets_per_second))) + " packets/s";
        append_format(line, ", %.1f MB/s", static_cast<double>(all_bytes()) / run_seconds / 1e6);
    }
    return line + "\n";
}

// "largest output: 1,200 packets, 2.00 times the mean of 600"
std::string balance_line() {
    const uint64_t sum = numbered_packets();
    if (sum == 0) {
        return "largest output: no packets\n";
    }
    // A zero sum has already returned above, so tallied_outputs is non-zero here and the division
    // is defined.
    const double mean = static_cast<double>(sum) / tallied_outputs;
    std::string line = "largest output: " + grouped_digits(largest_numbered_packets()) + " packets, ";
    append_format(line, "%.2f", static_cast<double>(largest_numbered_packets()) / mean);
    return line + " times the mean of " + grouped_digits(static_cast<uint64_t>(std::llround(mean))) + "\n";
}

int write_all(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = write(fd, text.data(), text.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A write that returns 0 is reported as EIO, so the loop cannot spin without making
        // progress.
        if (n <= 0) {
            return n < 0 ? errno : EIO;
        }
        // A short write is followed by another write for the rest.
        text.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

// Into what the name already is (a pipe, a device, a symbolic link's target).
int write_in_place(const char *path, const std::string &text) {
    // Not blocking at the open: a FIFO that nobody reads is an error, not a wait.
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        return errno;
    }
    // O_NONBLOCK was needed only at the open; clearing it makes the writes to a slow reader wait
    // instead of failing with EAGAIN.
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) {
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    }
    int error = write_all(fd, text);
    // A close failure is reported only when the writes succeeded, so the first error is the one
    // returned.
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    return error;
}

// A reader sees the old file or the new one whole, never a part.
int write_through_temporary(const char *path, const std::string &text) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        // The temporary name is the path, the process ID and the attempt number, as in
        // "stats.json.4242.0.tmp"; O_EXCL never reuses an existing file.
        temporary = std::string(path) + "." + std::to_string(getpid()) + "." + std::to_string(attempt) + ".tmp";
        fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        // Only a name already taken leads to another attempt; any other error ends the write at
        // once.
        if (fd < 0 && errno != EEXIST) {
            return errno;
        }
    }
    if (fd < 0) {
        return EEXIST;
    }
    int error = write_all(fd, text);
    // fsync before the rename, so the name never points at a file whose data has not yet reached
    // the disk.
    if (error == 0 && fsync(fd) != 0) {
        error = errno;
    }
    if (close(fd) != 0 && error == 0) {
        error = errno;
    }
    if (error == 0 && rename(temporary.c_str(), path) != 0) {
        error = errno;
    }
    if (error != 0) {
        // On any failure the temporary is removed, and the file already at path is left as it was.
        unlink(temporary.c_str());
    }
    return error;
}

}  // namespace

std::string grouped_digits(uint64_t value) {
    const std::string digits = std::to_string(value);
    std::string text;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before each digit that has a multiple of three digits after it: 1234567
        // becomes "1,234,567", and 0 stays "0".
        if (i != 0 && (digits.size() - i) % 3 == 0) {
            text += ',';
        }
        text += digits[i];
    }
    return text;
}

std::string clock_text(double seconds) {
    // Rounded to whole seconds, with hours unbounded: 3725.6 s becomes 3726, shown as "1:02:06".
    const auto whole = static_cast<uint64_t>(std::llround(seconds));
    char text[64];
    std::snprintf(text, sizeof text, "%llu:%02u:%02u", static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned>(whole / 60 % 60), static_cast<unsigned>(whole % 60));
    return text;
}

void start_report(int numbered_outputs, bool estimate_pairs) {
    tallied_outputs = numbered_outputs;
    output_tallies.fill(output_tally{});
    input_tallies.clear();
    unplaced_causes.clear();
    pairs_estimated = estimate_pairs;
    run_complete = false;
    run_seconds = 0.0;
    // Sketches are cleared only when pairs are estimated; otherwise the pair counts come from the
    // dealing's own counts.
    if (estimate_pairs) {
        for (int i = 0; i < numbered_outputs; ++i) {
            clear_pair_sketch(pair_sketches[i]);
        }
    }
    // The run's clock starts here, so run_seconds includes opening the inputs and outputs.
    run_started_ns = monotonic_ns();
}

void name_report_output(int output, const char *name) {
    output_tallies[output].name = name;
}

size_t add_report_input(const char *name, int64_t size) {
    input_tallies.push_back({name, size, 0, 0, 0});
    // Its index, which fold_input_counts takes; each new input's counts start at zero.
    return input_tallies.size() - 1;
}

void fold_input_counts(size_t input) {
    input_tally &t = input_tallies[input];
    // unfolded packs a packet count above UNFOLDED_COUNT_SHIFT and a byte count in the bits below;
    // folding adds both and zeroes it, so folding again adds nothing.
    t.packets += t.unfolded >> UNFOLDED_COUNT_SHIFT;
    t.bytes += t.unfolded & ((uint64_t{1} << UNFOLDED_COUNT_SHIFT) - 1);
    t.unfolded = 0;
}

void estimate_output_pairs() {
    for (int i = 0; i < tallied_outputs; ++i) {
        const double estimate = std::round(pair_sketch_estimate(pair_sketches[i]));
        // An output cannot have more pairs than packets, so the rounded estimate is capped at its
        // packet count.
        output_tallies[i].pairs = std::min(static_cast<uint64_t>(estimate), output_tallies[i].packets);
    }
}

void finish_report(bool complete) {
    for (size_t i = 0; i < input_tallies.size(); ++i) {
        // Folding here brings in whatever the inputs read after their last block was reported.
        fold_input_counts(i);
    }
    run_complete = complete;
    // The elapsed time is taken here once, so the summary and the JSON show the same duration.
    run_seconds = static_cast<double>(monotonic_ns() - run_started_ns) / 1e9;
    if (pairs_estimated) {
        // The estimates come after the folding and need the outputs' packet counts, which
        // settle_report has filled in already.
        estimate_output_pairs();
    }
}

// output            packets    bytes  pairs   share
// part0.pcap          1,200   96,000     40   60.0%  ########################################
// partweird.pcap        200   12,000          10.0%
//   not-ip              150
// total               2,000  156,000     65  100.0%
std::string summary_text() {
    const std::vector<table_row> rows = table_rows();
    size_t name_column = 0;
    std::array<size_t, 4> number_columns{};
    // The first pass only measures: the widest name, with the indent for causes, and the widest
    // text in each number column.
    for (const table_row &row : rows) {
        const size_t indent = row.cause ? std::strlen(CAUSE_INDENT) : 0;
        name_column = std::max(name_column, indent + displayed_width(row.name));
        for (size_t i = 0; i < number_columns.size(); ++i) {
            number_columns[i] = std::max(number_columns[i], row.numbers[i].size());
        }
    }
    name_column = std::min(name_column, NAME_COLUMN_MAX);
    std::string text;
    for (const table_row &row : rows) {
        // A cause's name is fitted to the column less its indent, so it ends where the other names
        // end.
        std::string line = row.cause ? CAUSE_INDENT + fitted(row.name, name_column - std::strlen(CAUSE_INDENT))
                                     : fitted(row.name, name_column);
        for (size_t i = 0; i < number_columns.size(); ++i) {
            line += COLUMN_GAP;
            line.append(number_columns[i] - row.numbers[i].size(), ' ');
            line += row.numbers[i];
        }
        if (row.bar != 0) {
            line += COLUMN_GAP;
            line.append(row.bar, '#');
        }
        // Trailing spaces left by empty numbers at the end of a row are removed.
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    text += time_line();
    text += balance_line();
    if (pairs_estimated) {
        // The standard error is stored as a fraction and shown as a percentage.
        append_format(text, "pairs marked ~ are estimates (standard error %.2f%%)\n", 100 * PAIR_SKETCH_STANDARD_ERROR);
    }
    return text;
}

std::string stats_json() {
    std::string json = "{\n";
    append_format(json, "  \"complete\": %s,\n", run_complete ? "true" : "false");
    append_format(json, "  \"seconds\": %.3f,\n", run_seconds);
    append_format(json, "  \"packets\": %llu,\n", static_cast<unsigned long long>(all_packets()));
    append_format(json, "  \"bytes\": %llu,\n", static_cast<unsigned long long>(all_bytes()));
    append_format(json, "  \"pairs\": %llu,\n", static_cast<unsigned long long>(all_pairs()));
    append_format(json, "  \"pairs_estimated\": %s,\n", pairs_estimated ? "true" : "false");
    const uint64_t sum = numbered_packets();
    if (sum == 0) {
        json += "  \"largest_over_mean\": null,\n";
    } else {
        // largest × count / sum equals largest / mean, the same ratio balance_line shows; with no
        // numbered packets it is null.
        append_format(json, "  \"largest_over_mean\": %.3f,\n",
                      static_cast<double>(largest_numbered_packets()) * tallied_outputs / static_cast<double>(sum));
    }
    json += "  \"inputs\": [";
    for (size_t i = 0; i < input_tallies.size(); ++i) {
        const input_tally &t = input_tallies[i];
        json += i == 0 ? "\n    {\"name\": " : ",\n    {\"name\": ";
        append_json_string(json, t.name);
        append_format(json, ", \"packets\": %llu, \"bytes\": %llu}", static_cast<unsigned long long>(t.packets),
                      static_cast<unsigned long long>(t.bytes));
    }
    // An empty list stays on one line as "[]".
    json += input_tallies.empty() ? "],\n" : "\n  ],\n";
    json += "  \"outputs\": [";
    for (int i = 0; i < tallied_outputs; ++i) {
        const output_tally &t = output_tallies[i];
        json += i == 0 ? "\n    {\"name\": " : ",\n    {\"name\": ";
        append_json_string(json, t.name);
        append_format(json, ", \"packets\": %llu, \"bytes\": %llu, \"pairs\": %llu}",
                      static_cast<unsigned long long>(t.packets), static_cast<unsigned long long>(t.bytes),
                      static_cast<unsigned long long>(t.pairs));
    }
    json += tallied_outputs == 0 ? "],\n" : "\n  ],\n";
    const output_tally &unplaced = output_tallies[tallied_outputs];
    json += "  \"weird\": {\"name\": ";
    append_json_string(json, unplaced.name);
    append_format(json, ", \"packets\": %llu, \"bytes\": %llu, \"causes\": {",
                  static_cast<unsigned long long>(unplaced.packets), static_cast<unsigned long long>(unplaced.bytes));
    // Causes go into an object keyed by name, in the order unplaced_causes holds them.
    for (size_t i = 0; i < unplaced_causes.size(); ++i) {
        json += i == 0 ? "" : ", ";
        append_json_string(json, unplaced_causes[i].name);
        append_format(json, ": %llu", static_cast<unsigned long long>(unplaced_causes[i].packets));
    }
    json += "}}\n}\n";
    return json;
}

void write_report(const std::string &text) {
    // Errors are ignored here: a report that cannot be written does not change how the run ends.
    write_all(report_fd, text);
}

void print_summary() {
    write_report(summary_text());
}

bool write_stats_file(const char *path, std::string &message) {
    const std::string json = stats_json();
    struct stat st {};
    // lstat does not follow a symbolic link, so links, FIFOs and devices are written in place,
    // while a regular file or a missing name is written through a temporary; a failed lstat also
    // takes the temporary route.
    const bool in_place = lstat(path, &st) == 0 && !S_ISREG(st.st_mode);
    const int error = in_place ? write_in_place(path, json) : write_through_temporary(path, json);
    if (error != 0) {
        // The message is left to the caller to report.
        message = std::string("cannot write statistics to ") + path + ": " + std::strerror(error) + "\n";
        return false;
    }
    return true;
}
