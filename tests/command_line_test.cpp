// The command line, checked on the built binary: exact output streams and status.
#include "support/run.h"
#include "support/traces.h"

#include <gtest/gtest.h>

namespace {

// Builds the exact text the binary must print for usage, with the binary's path as flowdeal_binary
// returns it inserted after "usage: ". Streams are compared whole, so every option line, its
// spacing and the final newline must match byte for byte.
std::string usage_text() {
    return "usage: " + flowdeal_binary() +
           " [options] readfile... writespec num_files\n"
           "  the \"writespec\" must contain a %d, indicating where to insert the file number\n"
           "  options:\n"
           "    --p4 X    use /X prefix when splittng v4 packets\n"
           "    --p6 X    use /X prefix when splittng v6 packets\n"
           "    -d        classify deterministically\n"
           "    -D        classify deterministically, balanced\n"
           "    -h        usage instructions\n"
           "    --notcp   only use IP addresses in classification\n"
           "    --ports   also use UDP, SCTP and DCCP ports in classification\n"
           "    --inner   classify by the packet inside tunnels\n"
           "    --progress report progress on standard error\n"
           "    --summary print a summary of the outputs at the end\n"
           "    --stats F write the summary as JSON to F\n"
           "    --version version information\n";
}

// The test body checks standard error against this value: a row whose err equals it is compared
// with usage_text() instead. That keeps the path-dependent usage text out of every row, but the
// binary must never print this exact text itself.
const std::string USAGE = "<usage>";
const std::string TOO_MANY = "flowdeal only supports 256 output files\n";
const std::string INCREMENTS = "prefix must be in 8-bit increments\n";
const std::string TOO_LONG = "prefix must be less than full address length\n";
// The refused pattern is embedded in the message, so a row can show which word the parser took as
// the write pattern. For example, with a fourth positional argument, "4" moves into that slot and
// the expectation becomes pattern_1("4").
std::string pattern_1(const std::string &pattern) {
    return "bad write file format (1): " + pattern + "\n format must contain %d\n";
}
// This is the message for the most common refused pattern, "out", which has no %d at all.
const std::string PATTERN_1 = pattern_1("out");
// This message has no pattern embedded, unlike the first one, so a single constant serves every
// pattern with a stray conversion, width or lone %.
const std::string PATTERN_2 = "bad write format (2):\n format must not contain arguments other than %d\n";
// The text is compared verbatim, spelling included. The table expects this message on standard
// output, not standard error.
const std::string PATTERN_3 = "bad write format (3):\n too many arugments in format\n";
// Parsing passed when the run gets as far as opening the (absent) input.
const std::string NO_INPUT = "error opening tracefile nofile: nofile: No such file or directory\n";

// One row of the table: the arguments passed after the binary's name, the exact standard output
// and standard error, and the exit status.
struct command_case {
    // This does not include the program name; run_flowdeal supplies it.
    std::vector<std::string> args;
    std::string out;
    // When equal to USAGE, this is replaced by usage_text() at comparison time.
    std::string err;
    int status;
};

// gtest uses this to name a failing row by its command line. Each argument is wrapped in single
// quotes so that empty words, leading spaces (as in " +3xyz") and option-like words stay visible
// in the report.
void PrintTo(const command_case &c, std::ostream *os) {
    *os << "flowdeal";
    for (const std::string &a : c.args) {
        *os << " '" << a << "'";
    }
}

// This is an empty fixture, needed only so that INSTANTIATE_TEST_SUITE_P can feed it the rows
// below.
class command_line : public testing::TestWithParam<command_case> {};

TEST_P(command_line, prints_exactly_and_exits) {
    const command_case &c = GetParam();
    // The built binary runs with the row's arguments, and its two streams and exit status are
    // captured together.
    const run_result r = run_flowdeal(c.args);
    // The three checks are EXPECT rather than ASSERT, so one failing row reports every mismatched
    // stream at once.
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err == USAGE ? usage_text() : c.err);
    EXPECT_EQ(r.status, c.status);
}

// The rows show the parser's rules. "-h" and "--version" take effect where they stand, but only
// after an already complete command line has been checked. Counts are read leniently, so " +3xyz"
// is 3, while "0", "-0" and "abc" print usage. Counts are still range-checked on the full value:
// 65537 is 2^16+1 and 18446744073709551617 is 2^64+1, and both would wrap to 1 if truncated, yet
// both are refused. Prefixes are checked for a multiple of 8 first, so -12 fails that check while
// -8 passes it and fails the range. Likewise 65544 and 4294967304 would wrap to 8, yet both are
// refused.
INSTANTIATE_TEST_SUITE_P(
    table, command_line,
    testing::Values(
        command_case{{}, "", USAGE, 1}, command_case{{"-h"}, "", USAGE, 1},
        command_case{{"nofile", "out%d", "2", "-h"}, "", USAGE, 1},
        command_case{{"--version"}, "flowdeal v0.3\n", "", 0},
        command_case{{"-d", "--p4", "8", "--version", "-h"}, "flowdeal v0.3\n", "", 0},
        command_case{{"-h", "--version"}, "", USAGE, 1},
        // Every positional argument before the last two is an input: a fourth
        // makes the third the write pattern.
        command_case{{"nofile", "out%d", "4", "extra"}, "", pattern_1("4"), 1},
        command_case{{"nofile", "other", "out%d", "4"}, "", NO_INPUT, 1},
        command_case{{"nofile", "a", "b", "c", "out%d", "257"}, "", TOO_MANY, 1},
        command_case{{"nofile", "a", "out%%d", "2"}, "", PATTERN_2, 1},
        command_case{{"-", "nofile", "-", "out%d", "2"},
                     "",
                     "error opening tracefile -: standard input can be read only once\n",
                     1},
        // "-h" and "--version" end the reading where they stand, after the
        // error of a command line already complete.
        command_case{{"nofile", "other", "--version"}, "flowdeal v0.3\n", "", 0},
        command_case{{"nofile", "other", "out", "2", "-h"}, "", PATTERN_1, 1},
        command_case{{"nofile", "other", "out%d", "2", "-h"}, "", USAGE, 1},
        command_case{{"nofile", "out%d"}, "", USAGE, 1}, command_case{{"nofile"}, "", USAGE, 1},
        // Words that only look like options are positional.
        command_case{{"-x", "out%d", "2"}, "", "error opening tracefile -x: -x: No such file or directory\n", 1},
        command_case{{"-dd", "out%d", "2"}, "", "error opening tracefile -dd: -dd: No such file or directory\n", 1},
        // Write patterns; the third error goes to standard output.
        command_case{{"nofile", "out", "4"}, "", PATTERN_1, 1},
        command_case{{"nofile", "out%s", "4"}, "", PATTERN_2, 1},
        command_case{{"nofile", "out%5d", "4"}, "", PATTERN_2, 1},
        command_case{{"nofile", "out%%", "4"}, "", PATTERN_2, 1},
        command_case{{"nofile", "out%", "4"}, "", PATTERN_2, 1},
        command_case{{"nofile", "out%d%d", "4"}, PATTERN_3, "", 1},
        command_case{{"nofile", "out%d%", "4"}, PATTERN_3, "", 1},
        command_case{{"nofile", "out", "4", "--version"}, "", PATTERN_1, 1},
        // Output counts, read as atoi reads them but range-checked in full.
        command_case{{"nofile", "out%d", "256"}, "", NO_INPUT, 1},
        command_case{{"nofile", "out%d", "1"}, "", NO_INPUT, 1},
        command_case{{"nofile", "out%d", " +3xyz"}, "", NO_INPUT, 1},
        command_case{{"nofile", "out%d", "257"}, "", TOO_MANY, 1},
        command_case{{"nofile", "out%d", "-1"}, "", TOO_MANY, 1},
        command_case{{"nofile", "out%d", "65537"}, "", TOO_MANY, 1},
        command_case{{"nofile", "out%d", "65536"}, "", TOO_MANY, 1},
        command_case{{"nofile", "out%d", "-65535"}, "", TOO_MANY, 1},
        command_case{{"nofile", "out%d", "99999999999"}, "", TOO_MANY, 1},
        command_case{{"nofile", "out%d", "18446744073709551617"}, "", TOO_MANY, 1},
        command_case{{"nofile", "out%d", "0"}, "", USAGE, 1}, command_case{{"nofile", "out%d", "-0"}, "", USAGE, 1},
        command_case{{"nofile", "out%d", "abc"}, "", USAGE, 1},
        command_case{{"nofile", "out%d", "0", "3"}, "", pattern_1("0"), 1},
        command_case{{"nofile", "out%d", "abc", "3", "4"}, "", pattern_1("3"), 1},
        // Prefixes: the multiple-of-8 test first, then the range.
        command_case{{"--p4", "24", "nofile", "out%d", "2"}, "", NO_INPUT, 1},
        command_case{{"--p4", "0", "nofile", "out%d", "2"}, "", NO_INPUT, 1},
        command_case{{"--p6", "120", "nofile", "out%d", "2"}, "", NO_INPUT, 1},
        command_case{{"--p4", "-d", "nofile", "out%d", "2"}, "", NO_INPUT, 1},
        command_case{{"--p4", "12", "nofile", "out%d", "2"}, "", INCREMENTS, 1},
        command_case{{"--p4", "-12", "nofile", "out%d", "2"}, "", INCREMENTS, 1},
        command_case{{"--p4", "32", "nofile", "out%d", "2"}, "", TOO_LONG, 1},
        command_case{{"--p4", "-8", "nofile", "out%d", "2"}, "", TOO_LONG, 1},
        command_case{{"--p4", "65544", "nofile", "out%d", "2"}, "", TOO_LONG, 1},
        command_case{{"--p4", "4294967304", "nofile", "out%d", "2"}, "", TOO_LONG, 1},
        command_case{{"--p6", "128", "nofile", "out%d", "2"}, "", TOO_LONG, 1},
        command_case{{"--p6", "7", "nofile", "out%d", "2"}, "", INCREMENTS, 1},
        command_case{{"nofile", "out%d", "2", "--p4", "32", "-h"}, "", TOO_LONG, 1},
        // A prefix option with no value after it is positional.
        command_case{{"nofile", "out%d", "--p4"}, "", USAGE, 1},
        command_case{{"nofile", "out%d", "--p4", "3"}, "", INCREMENTS, 1},
        command_case{{"-d", "--notcp", "nofile", "-d", "out%d", "2", "-d"}, "", NO_INPUT, 1},
        // "-D" anywhere, with "-d" or again; only exactly as written.
        command_case{{"-D", "nofile", "-d", "out%d", "-D", "2", "-D"}, "", NO_INPUT, 1},
        command_case{{"--p4", "-D", "nofile", "out%d", "2"}, "", NO_INPUT, 1},
        command_case{{"-D", "--version"}, "flowdeal v0.3\n", "", 0},
        command_case{{"-DD", "out%d", "2"}, "", "error opening tracefile -DD: -DD: No such file or directory\n", 1},
        command_case{{"-Dd", "out%d", "2"}, "", "error opening tracefile -Dd: -Dd: No such file or directory\n", 1},
        command_case{{"nofile", "out%d", "2", "-D", "-h"}, "", USAGE, 1},
        // "--inner" anywhere, again, with the other options; only exactly as written.
        command_case{{"--inner", "nofile", "--notcp", "out%d", "--inner", "2", "-D"}, "", NO_INPUT, 1},
        command_case{{"--p4", "--inner", "nofile", "out%d", "2"}, "", NO_INPUT, 1},
        command_case{{"--inner", "--version"}, "flowdeal v0.3\n", "", 0},
        command_case{{"nofile", "out%d", "2", "--inner", "-h"}, "", USAGE, 1},
        command_case{{"--inner=1", "out%d", "2"},
                     "",
                     "error opening tracefile --inner=1: --inner=1: No such file or directory\n",
                     1},
        command_case{
            {"--Inner", "out%d", "2"}, "", "error opening tracefile --Inner: --Inner: No such file or directory\n", 1},
        command_case{
            {"--inne", "out%d", "2"}, "", "error opening tracefile --inne: --inne: No such file or directory\n", 1},
        command_case{{"nofile", "out%d", "2", "--inner", "extra"}, "", pattern_1("2"), 1},
        // "--ports" the same way, before or after the options that take no ports.
        command_case{{"--ports", "nofile", "--notcp", "out%d", "--ports", "2", "-D"}, "", NO_INPUT, 1},
        command_case{{"--p4", "8", "--ports", "--inner", "nofile", "out%d", "2"}, "", NO_INPUT, 1},
        command_case{{"--p4", "--ports", "nofile", "out%d", "2"}, "", NO_INPUT, 1},
        command_case{{"--ports", "--version"}, "flowdeal v0.3\n", "", 0},
        command_case{{"nofile", "out%d", "2", "--ports", "-h"}, "", USAGE, 1},
        command_case{
            {"--port", "out%d", "2"}, "", "error opening tracefile --port: --port: No such file or directory\n", 1},
        command_case{{"nofile", "out%d", "2", "--ports", "extra"}, "", pattern_1("2"), 1},
        // The report's options anywhere, again; "--stats" takes the next word,
        // whatever it is, and the last one given counts. A quick run with no
        // terminal shows no progress.
        command_case{{"--progress", "nofile", "--progress", "out%d", "2", "-D"}, "", NO_INPUT, 1},
        command_case{
            {"--stats", "/nonexistent/s.json", "--stats", "/dev/null", "nofile", "out%d", "2"}, "", NO_INPUT, 1},
        command_case{{"--stats", "/dev/null", "nofile", "out%d", "2", "--stats", "/nonexistent/s.json"},
                     "",
                     NO_INPUT + "cannot write statistics to /nonexistent/s.json: No such file or directory\n",
                     1},
        command_case{{"--summary", "--version"}, "flowdeal v0.3\n", "", 0},
        command_case{{"--stats", "--version"}, "", USAGE, 1},
        command_case{{"nofile", "out%d", "2", "--progress", "-h"}, "", USAGE, 1},
        command_case{{"nofile", "out%d", "2", "--stats"}, "", pattern_1("2"), 1},
        command_case{{"nofile", "out%d", "--stats"}, "", USAGE, 1},
        command_case{
            {"--stat", "out%d", "2"}, "", "error opening tracefile --stat: --stat: No such file or directory\n", 1},
        command_case{{"--progress=1", "out%d", "2"},
                     "",
                     "error opening tracefile --progress=1: --progress=1: No such file or directory\n",
                     1}));

}  // namespace
