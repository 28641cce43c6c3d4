// The run's report: the summary table, the JSON and its file, the pair
// sketch, and the progress line with its pacing.
#include "control/run_report.h"
#include "control/control.h"
#include "control/output_writer.h"
#include "support/traces.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <clocale>
#include <cmath>
#include <csignal>
#include <cstring>
#include <cwchar>
#include <set>
#include <vector>

namespace {

// A small run: three outputs (one empty), some unplaced records of two
// causes (a third cause never met), one input, 2.5 seconds.
void fill_small_run() {
    // start_report(n, ...) opens n numbered outputs and one more, at index n, for unplaced
    // records. That is why four outputs are named below. The tests rely on it to reset the shared
    // tallies, as the pairs and causes checks further down show.
    start_report(3, false);
    add_report_input("in.pcap", 200000);
    // The input's counts equal the outputs' sums. Packets are 1,200 + 600 + 0 + 200 = 2,000 and
    // bytes are 96,000 + 48,000 + 12,000 = 156,000, so the total row reads the same whichever it
    // is drawn from.
    input_tallies[0].packets = 2000;
    input_tallies[0].bytes = 156000;
    const char *names[] = {"part0.pcap", "part1.pcap", "part2.pcap", "partweird.pcap"};
    const uint64_t packets[] = {1200, 600, 0, 200};
    const uint64_t bytes[] = {96000, 48000, 0, 12000};
    // The unplaced output's pairs stay 0, and it shows no pairs at all: a blank in the summary and
    // no pairs key under "weird" in the JSON.
    const uint64_t pairs[] = {40, 25, 0, 0};
    for (int i = 0; i < 4; ++i) {
        name_report_output(i, names[i]);
        output_tallies[i].packets = packets[i];
        output_tallies[i].bytes = bytes[i];
        output_tallies[i].pairs = pairs[i];
    }
    // The zero count is kept. The summary lists only the two causes that were met, while the JSON
    // lists all three.
    unplaced_causes = {{"not-ip", 150}, {"ip-header-cut", 50}, {"offset-limit", 0}};
    run_complete = true;
    // 2.5 s gives the rates in the summary: 2,000 / 2.5 = 800 packets/s, and 156,000 / 2.5 =
    // 62,400 bytes/s, shown as 0.1 MB/s.
    run_seconds = 2.5;
}

// 1,200 is the largest numbered output, so it gets the full 40 cells and 600 gets 20. Shares are
// of 2,000: 60.0%, 30.0% and 10.0%. The mean of 600 is over the three numbered outputs only,
// (1,200 + 600 + 0) / 3, so the ratio is 1,200 / 600 = 2.00. Pairs total 40 + 25 = 65.
const char *const SMALL_RUN_SUMMARY =
    "output           packets    bytes  pairs   share\n"
    "part0.pcap         1,200   96,000     40   60.0%  ########################################\n"
    "part1.pcap           600   48,000     25   30.0%  ####################\n"
    "part2.pcap             0        0      0    0.0%\n"
    "partweird.pcap       200   12,000          10.0%\n"
    "  not-ip             150\n"
    "  ip-header-cut       50\n"
    "total              2,000  156,000     65  100.0%\n"
    "in 2.50 s: 800 packets/s, 0.1 MB/s\n"
    "largest output: 1,200 packets, 2.00 times the mean of 600\n";

// The outputs array holds only the numbered outputs. The unplaced one appears apart under "weird"
// with its causes, zero counts included. Seconds and the ratio are written with three decimal
// places.
const char *const SMALL_RUN_JSON =
    "{\n"
    "  \"complete\": true,\n"
    "  \"seconds\": 2.500,\n"
    "  \"packets\": 2000,\n"
    "  \"bytes\": 156000,\n"
    "  \"pairs\": 65,\n"
    "  \"pairs_estimated\": false,\n"
    "  \"largest_over_mean\": 2.000,\n"
    "  \"inputs\": [\n"
    "    {\"name\": \"in.pcap\", \"packets\": 2000, \"bytes\": 156000}\n"
    "  ],\n"
    "  \"outputs\": [\n"
    "    {\"name\": \"part0.pcap\", \"packets\": 1200, \"bytes\": 96000, \"pairs\": 40},\n"
    "    {\"name\": \"part1.pcap\", \"packets\": 600, \"bytes\": 48000, \"pairs\": 25},\n"
    "    {\"name\": \"part2.pcap\", \"packets\": 0, \"bytes\": 0, \"pairs\": 0}\n"
    "  ],\n"
    "  \"weird\": {\"name\": \"partweird.pcap\", \"packets\": 200, \"bytes\": 12000, \"causes\": {\"not-ip\": 150, "
    "\"ip-header-cut\": 50, \"offset-limit\": 0}}\n"
    "}\n";

// A JSON checker small enough to trust: true when the whole text is one
// value as RFC 8259 has it, strings holding only well-formed UTF-8.
struct json_reader {
    // Held by reference, so the reader must not outlive the string. The position is the index of
    // the next unread character and only moves forward.
    const std::string &text;
    size_t at = 0;

    // Only the four whitespace characters that JSON allows are skipped.
    void skip_space() {
        while (at < text.size() && std::strchr(" \t\r\n", text[at]) != nullptr) {
            ++at;
        }
    }
    // Consumes c only when it is the next non-space character. On a miss the position stays past
    // the skipped space, which does no harm since space may separate any tokens.
    bool take(char c) {
        skip_space();
        if (at < text.size() && text[at] == c) {
            ++at;
            return true;
        }
        return false;
    }
    // Matches the word at the next non-space position without looking at what follows it. Text
    // glued to the word is refused later, by the caller's next step or by the end check.
    bool literal(const char *word) {
        skip_space();
        if (text.compare(at, std::strlen(word), word) == 0) {
            at += std::strlen(word);
            return true;
        }
        return false;
    }
    // Reads one string, both quotes included. Escaped quotes are stepped over together with their
    // backslash, so the loop stops only at an unescaped quote. Running off the end leaves the
    // final take('"') to fail.
    bool string() {
        if (!take('"')) {
            return false;
        }
        while (at < text.size() && text[at] != '"') {
            const auto c = static_cast<uint8_t>(text[at]);
            // JSON requires raw control characters below 0x20 to be escaped, so one found here is
            // refused.
            if (c < 0x20) {
                return false;
            }
            if (c == '\\') {
                if (++at == text.size()) {
                    return false;
                }
                if (text[at] == 'u') {
                    // The position is on the u, and its four hex digits sit at at+1 to at+4. So
                    // at+4 must still be inside the text, and at += 5 then steps past the u and
                    // the digits.
                    if (at + 4 >= text.size()) {
                        return false;
                    }
                    for (int i = 1; i <= 4; ++i) {
                        if (!std::isxdigit(static_cast<uint8_t>(text[at + i]))) {
                            return false;
                        }
                    }
                    at += 5;
                } else if (std::strchr("\"\\/bfnrt", text[at]) != nullptr) {
                    ++at;
                } else {
                    return false;
                }
            } else if (c < 0x80) {
                ++at;
            } else {
                // Well-formed UTF-8, as iconv would take it.
                const int length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
                std::mbstate_t state{};
                wchar_t wide;
                // Leads below 0xC2 and above 0xF4 are refused outright. Leads below 0xC2 are stray
                // continuation bytes or overlong two-byte leads. For the remaining leads, mbrtowc
                // must use exactly length bytes, and it decodes UTF-8 only because valid_json
                // switches LC_CTYPE to a UTF-8 locale.
                if (c < 0xC2 || c > 0xF4 || std::mbrtowc(&wide, text.data() + at, length, &state) != size_t(length)) {
                    return false;
                }
                at += static_cast<size_t>(length);
            }
        }
        return take('"');
    }
    // Reads an optional minus, then either a single 0 or a run of digits. In "01" it stops after
    // the 0, and the leftover 1 fails the end check. A fraction needs at least one digit after the
    // point, as "1." shows. Exponents are not read.
    bool number() {
        skip_space();
        const size_t start = at;
        if (at < text.size() && text[at] == '-') {
            ++at;
        }
        if (at < text.size() && text[at] == '0') {
            ++at;
        } else {
            while (at < text.size() && std::isdigit(static_cast<uint8_t>(text[at]))) {
                ++at;
            }
        }
        if (at < text.size() && text[at] == '.') {
            ++at;
            const size_t digits = at;
            while (at < text.size() && std::isdigit(static_cast<uint8_t>(text[at]))) {
                ++at;
            }
            if (at == digits) {
                return false;
            }
        }
        // Refuses an empty match and a lone minus sign.
        return at > start && text[at - 1] != '-';
    }
    // Dispatches on the first non-space character, and objects and arrays recurse. After each
    // comma another member must follow, which is what refuses a trailing comma such as {"a": 1,}.
    bool value() {
        skip_space();
        if (at == text.size()) {
            return false;
        }
        if (text[at] == '{') {
            ++at;
            if (take('}')) {
                return true;
            }
            do {
                // A key must be a string followed by a colon, so {"a" 1} fails at take(':').
                if (!string() || !take(':') || !value()) {
                    return false;
                }
            } while (take(','));
            return take('}');
        }
        if (text[at] == '[') {
            ++at;
            if (take(']')) {
                return true;
            }
            do {
                if (!value()) {
                    return false;
                }
            } while (take(','));
            return take(']');
        }
        if (text[at] == '"') {
            return string();
        }
        // Anything else must be one of the three literals or a number. A character that starts
        // none of them fails in number().
        return literal("true") || literal("false") || literal("null") || number();
    }
};

bool valid_json(const std::string &text) {
    // The name returned by setlocale may be overwritten by the next call, so it is copied before
    // the locale is switched.
    const char *before = std::setlocale(LC_CTYPE, nullptr);
    const std::string locale = before != nullptr ? before : "C";
    // mbrtowc in string() decodes according to LC_CTYPE. A UTF-8 locale is therefore set for the
    // check and the old one restored afterwards, leaving the locale as other tests found it.
    std::setlocale(LC_CTYPE, "C.UTF-8");
    json_reader reader{text};
    // Requires one value followed by nothing but space. A second value, as in "a" "b", leaves the
    // position short of the end.
    const bool valid = reader.value() && (reader.skip_space(), reader.at == text.size());
    std::setlocale(LC_CTYPE, locale.c_str());
    return valid;
}

std::string file_text(const std::string &path) {
    // The bytes are turned into a string so file contents compare directly with the expected
    // texts.
    const std::vector<uint8_t> bytes = read_file(path);
    return std::string(bytes.begin(), bytes.end());
}

std::set<std::string> names_in(const std::string &folder) {
    std::set<std::string> names;
    // A folder that cannot be opened gives an empty set. readdir is only called while d is open,
    // and the loop ends when it returns null.
    DIR *d = opendir(folder.c_str());
    while (const dirent *e = d != nullptr ? readdir(d) : nullptr) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
            names.insert(e->d_name);
        }
    }
    if (d != nullptr) {
        closedir(d);
    }
    return names;
}

TEST(summary, small_run_byte_for_byte) {
    // The whole summary is compared, so any change of column width, rounding or wording shows
    // here.
    fill_small_run();
    EXPECT_EQ(summary_text(), SMALL_RUN_SUMMARY);
}

TEST(summary, stopped_long_run_with_estimated_pairs) {
    fill_small_run();
    // Estimated pairs are prefixed with ~ and the pairs column widens for ~1,234,567; the total
    // 1,234,567 + 25 + 0 = 1,234,592 is marked too. With run_complete false the time line reads
    // "stopped after", and 3,725 s adds the clock form 1 h 2 min 5 s = 1:02:05. Rates: 2,000 /
    // 3,725 ≈ 0.54 shows as 1 packets/s, and about 42 B/s shows as 0.0 MB/s.
    pairs_estimated = true;
    run_complete = false;
    run_seconds = 3725.0;
    output_tallies[0].pairs = 1234567;
    const char *const expected =
        "output           packets    bytes       pairs   share\n"
        "part0.pcap         1,200   96,000  ~1,234,567   60.0%  ########################################\n"
        "part1.pcap           600   48,000         ~25   30.0%  ####################\n"
        "part2.pcap             0        0          ~0    0.0%\n"
        "partweird.pcap       200   12,000               10.0%\n"
        "  not-ip             150\n"
        "  ip-header-cut       50\n"
        "total              2,000  156,000  ~1,234,592  100.0%\n"
        "stopped after 3725.00 s (1:02:05): 1 packets/s, 0.0 MB/s\n"
        "largest output: 1,200 packets, 2.00 times the mean of 600\n"
        "pairs marked ~ are estimates (standard error 3.25%)\n";
    EXPECT_EQ(summary_text(), expected);
}

TEST(summary, a_run_stopped_before_any_record) {
    // Nothing is counted and no time has passed. Each column shrinks to its header, no share or
    // bar is drawn, and the time line has no rates. The unplaced output, aweird, has no pairs
    // cell.
    start_report(2, false);
    name_report_output(0, "a0");
    name_report_output(1, "a1");
    name_report_output(2, "aweird");
    const char *const expected =
        "output  packets  bytes  pairs  share\n"
        "a0            0      0      0\n"
        "a1            0      0      0\n"
        "aweird        0      0\n"
        "total         0      0      0\n"
        "stopped after 0.00 s\n"
        "largest output: no packets\n";
    EXPECT_EQ(summary_text(), expected);
}

// Bars are rounded to the nearest cell of the largest output's 40.
TEST(summary, bars_scale_to_the_largest_output) {
    // Four numbered outputs named 0 to 3, and the unplaced one, named w, at index 4.
    start_report(4, false);
    const uint64_t packets[] = {1000, 987, 13, 12};
    for (int i = 0; i < 4; ++i) {
        name_report_output(i, std::to_string(i).c_str());
        output_tallies[i].packets = packets[i];
    }
    name_report_output(4, "w");
    output_tallies[4].packets = 5000;  // the unplaced output has no bar, and sets no scale
    const std::string text = summary_text();
    // Finds the row whose name starts right after a newline and counts the # characters at its
    // end. A row without any gives 0, since find_last_not_of then lands on its last character.
    const auto bar_of = [&](const std::string &row_start) {
        const size_t row = text.find(row_start) + 1;
        const size_t end = text.find('\n', row);
        const std::string line = text.substr(row, end - row);
        return line.size() - line.find_last_not_of('#') - 1;
    };
    // Output 0's 1,000 packets set the scale. Each numbered output gets packets × 40 / 1,000
    // cells, rounded to the nearest cell.
    EXPECT_EQ(bar_of("\n0 "), 40u);
    EXPECT_EQ(bar_of("\n1 "), 39u);  // 39.48
    EXPECT_EQ(bar_of("\n2 "), 1u);   // 0.52
    EXPECT_EQ(bar_of("\n3 "), 0u);   // 0.48
    EXPECT_EQ(bar_of("\nw "), 0u);
}

// Names are shown so that none can move the cursor or break the columns,
// and a long one by its end.
TEST(summary, names_shown_safely_in_their_column) {
    struct name_case {
        const char *name;
        const char *shown;  // padded to the column, which these set to 40
    };
    const name_case cases[] = {
        {"line\nbreak\x1b[2J", "line\\x0Abreak\\x1B[2J                    "},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6",
         "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6                                "},
        {"bad\xff\xc0\xaf\xed\xa0\x80.pcap", "bad\\xFF\\xC0\\xAF\\xED\\xA0\\x80.pcap        "},
        {"\xc2\x85next-line", "\\xC2\\x85next-line                       "},
        {"/very/long/folder/name/that/goes/on/and/on/part0.pcap", "...r/name/that/goes/on/and/on/part0.pcap"},
        {"/very/long/folder/\xc3\xa9\xc3\xa9\xc3\xa9/that/goes/on/and/on/on/part0.pcap",
         "...\xc3\xa9\xc3\xa9\xc3\xa9/that/goes/on/and/on/on/part0.pcap"},
    };
    for (const name_case &c : cases) {
        start_report(1, false);
        name_report_output(0, c.name);
        // A 40-character name makes the name column 40 wide whatever the first name is. Each shown
        // form is padded to it, then followed by two spaces and the seven-wide packets column
        // ending in 0.
        name_report_output(1, "/a/name/of/forty/characters/for/columns/");
        const std::string text = summary_text();
        EXPECT_NE(text.find("\n" + std::string(c.shown) + "        0"), std::string::npos) << c.shown << "\n" << text;
    }
}

TEST(stats, small_run_json_byte_for_byte_and_valid) {
    fill_small_run();
    // Checked both against the exact text and by the independent checker above.
    const std::string json = stats_json();
    EXPECT_EQ(json, SMALL_RUN_JSON);
    EXPECT_TRUE(valid_json(json));
}

TEST(stats, estimated_and_stopped_runs_say_so) {
    // The second argument marks pairs as estimated. Nothing else is set, so complete, inputs and
    // causes come as start_report leaves them. With no packets, the largest-over-mean ratio has no
    // mean to divide by and is written as null.
    start_report(2, true);
    name_report_output(0, "p0");
    name_report_output(1, "p1");
    name_report_output(2, "pw");
    // Rounded to three places, 0.0004 becomes 0.000.
    run_seconds = 0.0004;
    const std::string json = stats_json();
    EXPECT_NE(json.find("\"complete\": false,"), std::string::npos);
    EXPECT_NE(json.find("\"seconds\": 0.000,"), std::string::npos);
    EXPECT_NE(json.find("\"pairs_estimated\": true,"), std::string::npos);
    EXPECT_NE(json.find("\"largest_over_mean\": null,"), std::string::npos);
    EXPECT_NE(json.find("\"inputs\": [],"), std::string::npos);
    EXPECT_NE(json.find("\"causes\": {}"), std::string::npos);
    EXPECT_TRUE(valid_json(json)) << json;
}

// Every name becomes a JSON string every parser takes.
TEST(stats, names_escaped) {
    struct name_case {
        const char *name;
        const char *json;
    };
    const name_case cases[] = {
        {"plain.pcap", "\"plain.pcap\""},
        {"quote\"back\\slash", "\"quote\\\"back\\\\slash\""},
        {"tab\tnl\ncr\r", "\"tab\\tnl\\ncr\\r\""},
        {"\x01\x1f\x7f", "\"\\u0001\\u001f\\u007f\""},
        {"\xc2\x85", "\"\\u0085\""},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x93\xa6\""},
        {"\xff", "\"\\ufffd\""},
        {"\xc0\xaf", "\"\\ufffd\\ufffd\""},                        // an overlong slash
        {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},             // a surrogate
        {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // above U+10FFFF
        {"cut\xe2\x82", "\"cut\\ufffd\\ufffd\""},
        {"\xe2\x82"
         "a",
         "\"\\ufffd\\ufffda\""},
    };
    for (const name_case &c : cases) {
        start_report(1, false);
        name_report_output(0, c.name);
        // The same text is also used as a cause, so object keys go through the same escaping as
        // string values.
        unplaced_causes = {{c.name, 1}};
        const std::string json = stats_json();
        EXPECT_NE(json.find("{\"name\": " + std::string(c.json) + ", \"packets\""), std::string::npos) << c.json;
        EXPECT_NE(json.find("\"causes\": {" + std::string(c.json) + ": 1}"), std::string::npos) << c.json;
        EXPECT_TRUE(valid_json(json)) << json;
    }
}

TEST(stats, checker_refuses_what_is_not_json) {
    // Each text is refused for one reason: a trailing comma, a missing colon, a missing comma, a
    // raw control character, invalid UTF-8, an unknown escape, a leading zero, an unclosed object,
    // a fraction without digits, and two values.
    for (const char *text :
         {"{\"a\": 1,}", "{\"a\" 1}", "[1 2]", "\"\x01\"", "\"\xff\"", "\"\\x41\"", "01", "{", "1.", "\"a\" \"b\""}) {
        EXPECT_FALSE(valid_json(text)) << text;
    }
    // Uses every accepted kind of value, so a checker that refused everything would fail here.
    EXPECT_TRUE(valid_json("{\"a\": [1, -2.5, true, null, {}], \"\xc3\xa9\": \"\\u00e9\"}"));
}

TEST(stats_file, written_whole_under_its_name_alone) {
    fill_small_run();
    scratch_dir dir;
    std::string message;
    // On success the message stays empty. Afterwards only the target name is in the folder, so no
    // temporary file remains.
    ASSERT_TRUE(write_stats_file((dir / "stats.json").c_str(), message));
    EXPECT_EQ(message, "");
    EXPECT_EQ(file_text(dir / "stats.json"), SMALL_RUN_JSON);
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{"stats.json"});
    struct stat st {};
    ASSERT_EQ(stat((dir / "stats.json").c_str(), &st), 0);
    // umask can only be read by setting it, so it is set to 0 and put back at once. The file must
    // have mode 0666 less the mask.
    const mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);
}

// The new file is renamed over the old one, never written into it: a
// reader that has the old file open (here, a second link) keeps it whole.
TEST(stats_file, replaces_an_old_file_without_writing_into_it) {
    fill_small_run();
    scratch_dir dir;
    write_file(dir / "stats.json", {'o', 'l', 'd'});
    // A hard link is a second name for the same file. If stats.json were truncated and rewritten
    // in place, reader would show the new text as well.
    ASSERT_EQ(link((dir / "stats.json").c_str(), (dir / "reader").c_str()), 0);
    std::string message;
    ASSERT_TRUE(write_stats_file((dir / "stats.json").c_str(), message));
    EXPECT_EQ(file_text(dir / "stats.json"), SMALL_RUN_JSON);
    EXPECT_EQ(file_text(dir / "reader"), "old");
    EXPECT_EQ(names_in(dir.path), (std::set<std::string>{"reader", "stats.json"}));
}

TEST(stats_file, a_folder_that_cannot_hold_it_gives_the_message) {
    fill_small_run();
    scratch_dir dir;
    write_file(dir / "file", {'x'});
    struct failure_case {
        std::string path;
        const char *reason;
    };
    // The cases are a missing folder, a path through a plain file, and the folder itself. Each
    // message is the path followed by the system's error text, and nothing is created.
    const failure_case cases[] = {
        {dir / "missing/stats.json", "No such file or directory"},
        {dir / "file/stats.json", "Not a directory"},
        {dir.path, "Is a directory"},
    };
    for (const failure_case &c : cases) {
        std::string message;
        EXPECT_FALSE(write_stats_file(c.path.c_str(), message));
        EXPECT_EQ(message, "cannot write statistics to " + c.path + ": " + c.reason + "\n");
    }
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{"file"});
}

// A write that fails part-way (here at a file-size limit) leaves the old
// file as it was and no temporary file behind.
TEST(stats_file, a_failed_write_leaves_the_old_file_and_no_other) {
    fill_small_run();
    scratch_dir dir;
    write_file(dir / "stats.json", {'o', 'l', 'd'});
    rlimit before{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit small = before;
    // 100 bytes is less than the JSON, so the write fails part-way with EFBIG. SIGXFSZ would
    // otherwise end the process, so it is ignored during the call.
    small.rlim_cur = 100;
    const auto handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    std::string message;
    const bool written = write_stats_file((dir / "stats.json").c_str(), message);
    // The limit and the handler are restored before any check, so a failed expectation cannot
    // leave them in force for gtest's own output or later tests.
    setrlimit(RLIMIT_FSIZE, &before);
    std::signal(SIGXFSZ, handler);
    EXPECT_FALSE(written);
    EXPECT_EQ(message, "cannot write statistics to " + (dir / "stats.json") + ": File too large\n");
    EXPECT_EQ(file_text(dir / "stats.json"), "old");
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{"stats.json"});
}

// What is not a plain file is written as it is: a symbolic link keeps
// pointing where it did, and a device (/dev/stdout, /dev/full) is not replaced.
TEST(stats_file, a_link_or_a_device_is_written_in_place) {
    fill_small_run();
    scratch_dir dir;
    // A relative link inside the folder, pointing at a file that does not exist yet. The JSON must
    // land in the target while the link stays a link.
    ASSERT_EQ(symlink("target.json", (dir / "stats.json").c_str()), 0);
    std::string message;
    ASSERT_TRUE(write_stats_file((dir / "stats.json").c_str(), message));
    struct stat st {};
    ASSERT_EQ(lstat((dir / "stats.json").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(file_text(dir / "target.json"), SMALL_RUN_JSON);
    if (access("/dev/full", W_OK) != 0) {
        GTEST_SKIP() << "no writable /dev/full here";
    }
    // /dev/full refuses every write with ENOSPC, so the message carries that error's text.
    EXPECT_FALSE(write_stats_file("/dev/full", message));
    EXPECT_EQ(message, "cannot write statistics to /dev/full: No space left on device\n");
}

pair_sketch cleared_sketch() {
    // Cleared by clear_pair_sketch, so each caller starts from an empty sketch.
    pair_sketch sketch;
    clear_pair_sketch(sketch);
    return sketch;
}

// Distinct hashes as the run gives them: well mixed (splitmix64).
uint64_t mixed(uint64_t x) {
    // Adding a constant, xor-shifting right and multiplying by an odd constant are each invertible
    // modulo 2^64. So distinct inputs give distinct hashes, and the true number of pairs is
    // exactly the number of inputs.
    x += 0x9E3779B97F4A7C15u;
    x = (x ^ x >> 30) * 0xBF58476D1CE4E5B9u;
    x = (x ^ x >> 27) * 0x94D049BB133111EBu;
    return x ^ x >> 31;
}

// Within three standard errors on every seed, and no bias, including when
// the hash's high bits are those that chose the output ("-D" with 256
// outputs gives one output hashes whose top 8 bits are all equal).
TEST(pair_sketch, estimate_within_its_error) {
    constexpr int SEEDS = 30;
    for (const uint64_t fixed_top : {uint64_t{0}, uint64_t{0xFF}}) {
        for (const uint64_t distinct : {10u, 1000u, 100000u}) {
            // For each run size and seed, the relative error of the estimate is checked. The mean
            // error over the seeds then checks for bias.
            double error_sum = 0.0;
            for (int seed = 0; seed < SEEDS; ++seed) {
                pair_sketch sketch = cleared_sketch();
                for (uint64_t i = 0; i < distinct; ++i) {
                    // Multiplying the seed by 1,000,003 gives each seed its own range of inputs,
                    // wider than the largest run of 100,000, so no two seeds share an input.
                    uint64_t hash = mixed(i + static_cast<uint64_t>(seed) * 1000003u);
                    if (fixed_top != 0) {
                        // fixed_top works only as a flag. When it is set, every hash's top 8 bits
                        // are replaced by 0x5A.
                        hash = (hash & ~(uint64_t{0xFF} << 56)) | uint64_t{0x5A} << 56;
                    }
                    add_to_pair_sketch(sketch, hash);
                }
                const double estimate = pair_sketch_estimate(sketch);
                // A relative error: for 1,000 pairs, an estimate of 1,030 gives 0.03, inside 3 ×
                // 3.25% = 9.75%.
                const double error = (estimate - distinct) / distinct;
                EXPECT_LE(std::abs(error), 3 * PAIR_SKETCH_STANDARD_ERROR)
                    << distinct << " pairs, seed " << seed << ": " << estimate;
                error_sum += error;
            }
            // The mean of 30 errors has a standard error of 3.25% / sqrt(30) = 0.6%.
            EXPECT_LE(std::abs(error_sum / SEEDS), 3 * PAIR_SKETCH_STANDARD_ERROR / std::sqrt(SEEDS)) << distinct;
        }
    }
}

// A pair seen again changes nothing, however often and in whatever order.
TEST(pair_sketch, repeats_change_nothing) {
    pair_sketch once = cleared_sketch();
    pair_sketch repeated = cleared_sketch();
    // once gets 1,000 distinct hashes, and repeated gets the same 1,000 fifty times over.
    for (uint64_t i = 0; i < 1000; ++i) {
        add_to_pair_sketch(once, mixed(i));
    }
    for (uint64_t round = 0; round < 50; ++round) {
        for (uint64_t i = 0; i < 1000; ++i) {
            // 7,919 shares no factor with 1,000, so i * 7919 mod 1000 runs over all 1,000 values
            // once per round, and adding round reorders them. Registers hold maxima, which depend
            // on neither order nor repeats.
            add_to_pair_sketch(repeated, mixed((i * 7919 + round) % 1000));
        }
    }
    EXPECT_EQ(once.registers, repeated.registers);
    EXPECT_NEAR(pair_sketch_estimate(repeated), 1000.0, 1000 * 3 * PAIR_SKETCH_STANDARD_ERROR);
    pair_sketch one = cleared_sketch();
    // One hash added 100,000 times must still count as one pair, and an empty sketch must estimate
    // exactly 0.
    for (int i = 0; i < 100000; ++i) {
        add_to_pair_sketch(one, mixed(7));
    }
    EXPECT_EQ(std::lround(pair_sketch_estimate(one)), 1);
    EXPECT_EQ(pair_sketch_estimate(cleared_sketch()), 0.0);
}

// The floor is only a shortcut: the registers are those of the plain
// algorithm (each the largest rank of the hashes it was given), and the
// floor is their least, once enough pairs are in for it to rise.
TEST(pair_sketch, floor_changes_no_register) {
    pair_sketch sketch = cleared_sketch();
    std::array<uint8_t, PAIR_SKETCH_REGISTERS> plain{};
    std::vector<uint8_t> floors;
    for (uint64_t i = 0; i < 1000000; ++i) {
        const uint64_t hash = mixed(i);
        add_to_pair_sketch(sketch, hash);
        // Recomputes the plain result. The register is hash % PAIR_SKETCH_REGISTERS, and the rank
        // is 1 plus the trailing zero bits of the hash above its index bits, capped at 65 -
        // PAIR_SKETCH_INDEX_BITS when those bits are all zero. Each register keeps its largest
        // rank.
        uint8_t rank = 1;
        for (uint64_t rest = hash >> PAIR_SKETCH_INDEX_BITS; rank <= 64 - PAIR_SKETCH_INDEX_BITS && rest % 2 == 0;
             rest /= 2) {
            ++rank;
        }
        uint8_t &held = plain[hash % PAIR_SKETCH_REGISTERS];
        held = std::max(held, rank);
        // Records each new value of the floor, so the sortedness check below shows whether it ever
        // went down.
        if (floors.empty() || floors.back() != sketch.floor) {
            floors.push_back(sketch.floor);
        }
    }
    EXPECT_EQ(sketch.registers, plain);
    const uint8_t least = *std::min_element(plain.begin(), plain.end());
    EXPECT_EQ(sketch.floor, least);
    // After a million hashes every register is at least 3, so the floor has risen and the shortcut
    // has been used. above_floor must equal the number of registers above the least.
    EXPECT_GE(least, 3);
    EXPECT_EQ(sketch.above_floor, std::count_if(plain.begin(), plain.end(), [&](uint8_t r) { return r > least; }));
    EXPECT_TRUE(std::is_sorted(floors.begin(), floors.end()));
}

// At the end each numbered output's pairs are its sketch's estimate, never
// more than its packets; the sketches start empty with every run.
TEST(pair_sketch, outputs_pairs_estimated_at_the_end) {
    start_report(2, true);
    for (uint64_t i = 0; i < 5000; ++i) {
        // Even i goes to output 0 and odd i to output 1, giving 2,500 distinct hashes each.
        count_pair_hash(static_cast<int>(i % 2), mixed(i));
    }
    output_tallies[0].packets = 100000;
    output_tallies[1].packets = 1000;  // fewer packets than the sketch's pairs: the packets bound them
    // Turns each numbered output's sketch into its pairs, capped at its packets. Output 0 gets
    // about 2,500 and output 1 only 1,000.
    finish_report(true);
    EXPECT_NEAR(static_cast<double>(output_tallies[0].pairs), 2500, 2500 * 3 * PAIR_SKETCH_STANDARD_ERROR);
    EXPECT_EQ(output_tallies[1].pairs, 1000u);
    start_report(2, true);
    // A new run with no hashes must estimate 0, which shows that start_report emptied the
    // sketches.
    finish_report(true);
    EXPECT_EQ(output_tallies[0].pairs, 0u);
}

// An output's counts are what reached it: its writer counts each write's
// records once the write is done (a record longer than the buffer is written
// past it), never the file header, and nothing of a write that failed.
TEST(output_counts, a_writer_counts_what_reached_its_output) {
    const auto record = [](uint32_t caplen) {
        // A record of RECORD_HEADER_LEN header bytes plus caplen data bytes, all 0xab except the
        // caplen field. memcpy places caplen at CAPLEN_OFFSET in host byte order.
        std::vector<uint8_t> bytes(RECORD_HEADER_LEN + caplen, 0xab);
        std::memcpy(bytes.data() + CAPLEN_OFFSET, &caplen, sizeof caplen);
        return bytes;
    };
    const auto write = [](output_writer &out, const std::vector<uint8_t> &bytes) {
        write_record(out, bytes.data(), bytes.size());
    };
    std::array<uint8_t, 256> buffer{};
    char path[] = "/tmp/flowdeal_counts_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file is unlinked at once. The descriptor still works, and nothing is left behind once it
    // is closed.
    unlink(path);
    output_writer out;
    out.buffer = buffer.data();
    out.size = buffer.size();
    start_writer(out, fd);
    // Counting is on before the file header is written, yet the header does not count. captured
    // below is 60 + 40 + 0 + 1,000 + 100 = 1,200, the records' caplen bytes only.
    out.counting = true;
    write(out, std::vector<uint8_t>(FILE_HEADER_LEN, 0));
    // The 60, 40 and 0-byte records fit the 256-byte buffer. The 1,000-byte one does not, so the
    // buffered three go out and count, then it is written past the buffer and counts too. The
    // 100-byte record waits in the buffer until flush_writer.
    for (const uint32_t caplen : {60u, 40u, 0u, 1000u, 100u}) {
        write(out, record(caplen));
    }
    EXPECT_EQ(out.records, 4u);  // the three buffered ones, then the 1000 bytes past the buffer
    flush_writer(out);
    EXPECT_EQ(out.records, 5u);
    EXPECT_EQ(out.captured, 1200u);
    close_writer(out);

    // A device that is always full: the write fails, and nothing counts.
    output_writer full;
    full.buffer = buffer.data();
    full.size = buffer.size();
    // open's result is passed on unchecked, so the check of full.fd after start_writer also
    // catches a failed open.
    start_writer(full, open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_GE(full.fd, 0);
    full.counting = true;
    write(full, std::vector<uint8_t>(FILE_HEADER_LEN, 0));
    write(full, record(10));
    // The buffered bytes fail with ENOSPC when they go out, by close_writer at the latest. Since
    // none reached the output, none are counted.
    close_writer(full);
    EXPECT_EQ(full.error, ENOSPC);
    EXPECT_EQ(full.records, 0u);
    EXPECT_EQ(full.captured, 0u);
}

// An input's records are folded in once per block, and at the end.
TEST(input_counts, folded_per_block_and_at_the_end) {
    start_report(2, false);
    // add_report_input returns the new input's index: a is 0 and - is 1. A size of -1 means the
    // size is unknown.
    add_report_input("a", -1);
    const size_t in = add_report_input("-", -1);
    count_input_record(in, 96);
    count_input_record(in, 4);
    // Records are counted apart and reach input_tallies only when folded. So the 262,144-byte
    // record appears only after finish_report folds it: 96 + 4 + 262,144 = 262,244 bytes and 3
    // packets.
    fold_input_counts(in);
    count_input_record(in, 262144);
    EXPECT_EQ(input_tallies[in].packets, 2u);
    EXPECT_EQ(input_tallies[in].bytes, 100u);
    finish_report(false);
    EXPECT_EQ(input_tallies[in].packets, 3u);
    EXPECT_EQ(input_tallies[in].bytes, 262244u);
    EXPECT_EQ(input_tallies[0].packets, 0u);
}

TEST(progress, line_with_and_without_a_total) {
    struct line_case {
        uint64_t bytes_read;
        int64_t total;
        uint64_t packets;
        double seconds;
        const char *line;
    };
    // In the first case, 1,234,567,890 of 10^10 bytes is 12.3%, and over 10 s that is 123.5 MB/s.
    // The remaining 8,765,432,110 bytes at that rate take 71 s, shown as 0:01:11. Hours do not
    // wrap at a day: 999 GB at 10 MB/s is 99,900 s, shown as 27:45:00.
    const line_case cases[] = {
        {1234567890, 10000000000, 18400000, 10.0,
         "1.23 GB of 10.0 GB (12.3%), 123.5 MB/s, 1.84M packets/s, 0:01:11 left"},
        {1234567890, -1, 18400000, 10.0, "1.23 GB, 123.5 MB/s, 1.84M packets/s"},
        {1000000000, 1000000000000, 9000000, 100.0,
         "1.00 GB of 1.00 TB (0.1%), 10.0 MB/s, 90.0k packets/s, 27:45:00 left"},
        {9999, 10000, 10, 2.0, "10.0 kB of 10.0 kB (99.9%), 0.0 MB/s, 5 packets/s, 0:00:00 left"},
        {10000, 10000, 10, 2.0, "10.0 kB of 10.0 kB (100.0%), 0.0 MB/s, 5 packets/s, 0:00:00 left"},
        {12000, 10000, 10, 2.0,
         "12.0 kB of 10.0 kB (100.0%), 0.0 MB/s, 5 packets/s, 0:00:00 left"},  // a file that grew
        {0, 5000000, 0, 1.0, "0 B of 5.00 MB (0.0%), 0.0 MB/s, 0 packets/s"},  // nothing read yet
        {0, 0, 0, 1.0, "0 B of 0 B (100.0%), 0.0 MB/s, 0 packets/s, 0:00:00 left"},
        {999, -1, 999, 1.0, "999 B, 0.0 MB/s, 999 packets/s"},
        {999499, -1, 999499, 1.0, "999 kB, 1.0 MB/s, 999k packets/s"},
        {999500000, -1, 999500000, 1.0, "1.00 GB, 999.5 MB/s, 1.00G packets/s"},
        {45600000, -1, 0, 0.0, "45.6 MB, 0.0 MB/s, 0 packets/s"},
    };
    // 9,999 of 10,000 is 99.99% yet shows as 99.9%, so the share is not rounded up to 100.0%
    // before all is read. With nothing read there is no rate, so no time left is shown. 999,499
    // bytes stays 999 kB, while 999,500,000 moves up a unit to 1.00 GB.
    for (const line_case &c : cases) {
        EXPECT_EQ(progress_line(c.bytes_read, c.total, c.packets, c.seconds), c.line);
    }
}

// Nanoseconds in a millisecond, since every time here is in nanoseconds.
constexpr uint64_t MS = 1000000;

// The times at which lines are due, when the loop calls every `step` from
// `start` until `end` (all in nanoseconds).
std::vector<uint64_t> due_times(bool terminal, uint64_t start, uint64_t step, uint64_t end) {
    start_progress_at(start, terminal);
    std::vector<uint64_t> due;
    for (uint64_t now = start; now < end; now += step) {
        if (progress_due(now)) {
            // Times are recorded relative to the start, so the start itself can be any value, such
            // as the 5,000 ms used below.
            due.push_back(now - start);
        }
    }
    return due;
}

TEST(progress, on_a_terminal_at_most_four_a_second_from_the_first_second) {
    for (const uint64_t step : {1 * MS, 7 * MS, 100 * MS, 300 * MS}) {
        // The first line comes at the first call at or after 1 s. Each later line comes at the
        // first call at least 250 ms after the previous one, so the gaps lie between 250 ms and
        // 250 ms plus one step.
        const std::vector<uint64_t> due = due_times(true, 5000 * MS, step, 65000 * MS);
        ASSERT_FALSE(due.empty());
        EXPECT_GE(due.front(), 1000 * MS);
        EXPECT_LT(due.front(), 1000 * MS + step);
        for (size_t i = 1; i < due.size(); ++i) {
            EXPECT_GE(due[i] - due[i - 1], 250 * MS) << step;
            EXPECT_LT(due[i] - due[i - 1], 250 * MS + step) << step;  // a line whenever one may be drawn
        }
        for (size_t i = 0; i + 4 < due.size(); ++i) {
            EXPECT_GE(due[i + 4] - due[i], 1000 * MS);  // no five within a second
        }
    }
}

TEST(progress, elsewhere_one_line_every_ten_seconds) {
    for (const uint64_t step : {7 * MS, 1000 * MS, 3000 * MS}) {
        const std::vector<uint64_t> due = due_times(false, 0, step, 65000 * MS);
        ASSERT_FALSE(due.empty());
        EXPECT_GE(due.front(), 10000 * MS);
        EXPECT_LT(due.front(), 10000 * MS + step);
        for (size_t i = 1; i < due.size(); ++i) {
            EXPECT_GE(due[i] - due[i - 1], 10000 * MS);
            EXPECT_LT(due[i] - due[i - 1], 10000 * MS + step);
        }
    }
    // An input that waits: the line comes with the first block after the wait.
    start_progress_at(0, false);
    EXPECT_FALSE(progress_due(9999 * MS));
    EXPECT_TRUE(progress_due(47000 * MS));
    EXPECT_FALSE(progress_due(56999 * MS));
    EXPECT_TRUE(progress_due(57000 * MS));
}

// What goes to standard error: rewritten lines erased at the end on a
// terminal; plain lines elsewhere, left as they are.
TEST(progress, written_in_place_on_a_terminal_and_plainly_elsewhere) {
    scratch_dir dir;
    const std::string path = dir / "stderr";
    // report_fd is where the report writes. It is pointed at a file for each pass and restored at
    // the end.
    const int saved_fd = report_fd;
    for (const bool terminal : {true, false}) {
        report_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(report_fd, 0);
        start_report(1, false);
        add_report_input("a", 6000000);
        add_report_input("b", 4000000);
        start_progress_at(0, terminal);
        // Input 0's 30,000 packets, its one counted 60-byte record, and the 9,999 added to the
        // packed unfolded count above UNFOLDED_COUNT_SHIFT make 40,000. With input 1's 10,000 the
        // total is 50,000 packets. The total size is 6,000,000 + 4,000,000 = 10 MB.
        input_tallies[0].packets = 30000;
        count_input_record(0, 60);  // not folded in yet: counted all the same
        input_tallies[0].unfolded += uint64_t{9999} << UNFOLDED_COUNT_SHIFT;
        input_tallies[1].packets = 10000;
        // At 999 ms the first second is not over. At 2,100 ms the terminal's 250 ms since the
        // 2,000 ms line has not passed, and off a terminal only the 10 s call is due. At 2 s: 20%,
        // 1 MB/s, 50,000 / 2 = 25.0k packets/s, and 8 MB left takes 8 s. At 10 s: 0.5 MB/s, 5.00k
        // packets/s, and 5 MB left takes 10 s.
        report_progress_at(999 * MS, 1000000);
        report_progress_at(2000 * MS, 2000000);
        report_progress_at(2100 * MS, 2100000);
        report_progress_at(10000 * MS, 5000000);
        // On a terminal, end_progress erases the rewritten line. A call after it writes nothing.
        end_progress();
        report_progress_at(30000 * MS, 5000000);  // the reading is over
        close(report_fd);
        const std::string expected = terminal
                                         ? "\r2.00 MB of 10.0 MB (20.0%), 1.0 MB/s, 25.0k packets/s, 0:00:08 left\x1b[K"
                                           "\r5.00 MB of 10.0 MB (50.0%), 0.5 MB/s, 5.00k packets/s, 0:00:10 left\x1b[K"
                                           "\r\x1b[K"
                                         : "5.00 MB of 10.0 MB (50.0%), 0.5 MB/s, 5.00k packets/s, 0:00:10 left\n";
        EXPECT_EQ(file_text(path), expected) << terminal;
    }
    // A run over within its first second leaves the terminal as it found it.
    report_fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    start_report(1, false);
    start_progress_at(0, true);
    // No line is drawn before the first second, so end_progress has nothing to erase and writes
    // nothing.
    report_progress_at(900 * MS, 100);
    end_progress();
    close(report_fd);
    report_fd = saved_fd;
    EXPECT_EQ(file_text(path), "");
}

}  // namespace
