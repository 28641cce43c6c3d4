// The argument vector becomes the run's settings; anything unacceptable
// becomes the ending the run sequence tells instead.
#include "control/command_line.h"
#include "control/command_output.h"
#include "control/settings.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

constexpr const char *FLOWDEAL_VERSION = FLOWDEAL_VERSION_TEXT;  // the CMake project version

// A number read the way atoi reads it (leading white space, a sign, digits,
// anything after ignored), but without its overflow: the magnitude is exact
// below 2^32 and otherwise flagged, and its low bits stay exact regardless.
struct decimal {
    bool negative;
    bool huge;
    uint64_t magnitude;
};

// Skips the same white space isspace accepts in the C locale (space, then tab through carriage
// return), then one sign. For example "  -12x" gives negative with magnitude 12, and "4294967296"
// sets huge.
decimal read_decimal(const char *text) {
    decimal d{false, false, 0};
    while (*text == ' ' || (*text >= '\t' && *text <= '\r')) {
        ++text;
    }
    if (*text == '-' || *text == '+') {
        d.negative = *text == '-';
        ++text;
    }
    for (; *text >= '0' && *text <= '9'; ++text) {
        d.magnitude = d.magnitude * 10 + static_cast<uint64_t>(*text - '0');  // wraps: low bits stay exact
        // Checked after every digit, so huge stays set even if later digits wrap the magnitude
        // back below the bound.
        if (d.magnitude > UINT32_MAX) {
            d.huge = true;
        }
    }
    // A wrapped magnitude of 0 keeps its sign, because huge already rejects it.
    if (d.magnitude == 0 && !d.huge) {
        d.negative = false;  // "-0" is 0
    }
    return d;
}

command_line_ending check_write_pattern(const char *pattern) {
    // A command need not name its output, and may hold "%%" and "%d" many times.
    if (is_command_pattern(pattern)) {
        // A leading '|' marks a command; its own rules allow "%%" and any number of "%d".
        return command_pattern_accepted(pattern) ? command_line_ending::run
                                                 : command_line_ending::pattern_other_argument;
    }
    // Only the first '%' is examined. "out%d.pcap" runs, "out.pcap" has no %d, "out%s" and "out%%"
    // are other arguments, and "a%d%d" has too many.
    const char *percent = std::strchr(pattern, '%');
    if (percent == nullptr) {
        return command_line_ending::pattern_without_d;
    }
    if (percent[1] != 'd') {
        return command_line_ending::pattern_other_argument;
    }
    if (std::strchr(percent + 1, '%') != nullptr) {
        return command_line_ending::pattern_many_arguments;
    }
    return command_line_ending::run;
}

// 0 (or no digits) means "not given": the usage text.
command_line_ending take_num_files(const char *text) {
    const decimal d = read_decimal(text);
    // MAX_OUTPUT_FILES itself is accepted. Zero passes here and is turned into the usage text by
    // judge_positionals.
    if (d.negative || d.huge || d.magnitude > MAX_OUTPUT_FILES) {
        return command_line_ending::too_many_outputs;
    }
    num_files = static_cast<output_index>(d.magnitude);
    return command_line_ending::run;
}

// The positional arguments, in order: the inputs, then the write pattern and
// the number of outputs. They are judged once the last of them is known.
std::vector<char *> positionals;
constexpr size_t POSITIONALS_OF_A_RUN = 3;

// The last two positionals are the pattern and the count. Everything before them is input, so
// three positionals mean at least one input.
command_line_ending judge_positionals(command_line_result &result) {
    const size_t count = positionals.size();
    if (count < POSITIONALS_OF_A_RUN) {
        return command_line_ending::usage;
    }
    // Set before the check so that a refusal message can print the pattern it rejected.
    result.write_pattern = positionals[count - 2];
    const command_line_ending pattern = check_write_pattern(positionals[count - 2]);
    if (pattern != command_line_ending::run) {
        return pattern;
    }
    const command_line_ending number = take_num_files(positionals[count - 1]);
    if (number != command_line_ending::run) {
        return number;
    }
    // The pattern and count are fully checked before a zero count gives usage, so a bad pattern is
    // reported first.
    if (num_files == 0) {
        return command_line_ending::usage;
    }
    // input_names points into the vector's own storage, which stays valid because no argument is
    // appended once judging has begun.
    writespec = positionals[count - 2];
    input_names = positionals.data();
    input_count = static_cast<int>(count - 2);
    return command_line_ending::run;
}

// "-h" and "--version" end the reading where they stand; a command line
// complete before them is judged first, so that its error wins.
command_line_ending end_early(command_line_ending ending, command_line_result &result) {
    // With "in out%s 3 -h", the pattern error is told instead of the usage text. A run or usage
    // result from judging leaves the early ending as it was.
    if (positionals.size() >= POSITIONALS_OF_A_RUN) {
        const command_line_ending judged = judge_positionals(result);
        if (judged != command_line_ending::run && judged != command_line_ending::usage) {
            return judged;
        }
    }
    return ending;
}

void tell_usage(const char *name) {
    std::fprintf(stderr, "usage: %s [options] readfile... writespec num_files\n", name);
    // In the format, "%%" prints a single '%'. The fputs lines are printed exactly as written.
    std::fprintf(stderr, "  the \"writespec\" must contain a %%d, indicating ");
    std::fputs("where to insert the file number\n", stderr);
    std::fputs("  options:\n", stderr);
    std::fputs("    --p4 X    use /X prefix when splittng v4 packets\n", stderr);
    std::fputs("    --p6 X    use /X prefix when splittng v6 packets\n", stderr);
    std::fputs("    -d        classify deterministically\n", stderr);
    std::fputs("    -D        classify deterministically, balanced\n", stderr);
    std::fputs("    -h        usage instructions\n", stderr);
    std::fputs("    --notcp   only use IP addresses in classification\n", stderr);
    std::fputs("    --ports   also use UDP, SCTP and DCCP ports in classification\n", stderr);
    std::fputs("    --inner   classify by the packet inside tunnels\n", stderr);
    std::fputs("    --progress report progress on standard error\n", stderr);
    std::fputs("    --summary print a summary of the outputs at the end\n", stderr);
    std::fputs("    --stats F write the summary as JSON to F\n", stderr);
    std::fputs("    --version version information\n", stderr);
}

}  // namespace

prefix_reading parse_prefix(const char *text, int full_bits) {
    const decimal d = read_decimal(text);
    // Two's complement keeps the low three bits of a negative value's magnitude.
    if ((d.magnitude & 7) != 0) {
        return {0, command_line_ending::prefix_not_whole_bytes};
    }
    // The full length itself is refused. For --p4, "24" gives 3 bytes and "32" is too long.
    if (d.negative || d.huge || d.magnitude >= static_cast<uint64_t>(full_bits)) {
        return {0, command_line_ending::prefix_too_long};
    }
    return {static_cast<uint16_t>(d.magnitude / 8), command_line_ending::run};
}

command_line_result read_command_line(int argc, char **argv) {
    // When argv[0] is absent, "flowdeal" is used as the program name. write_pattern stays null
    // unless the positionals are judged.
    command_line_result result{command_line_ending::run, "flowdeal", nullptr};
    if (argc > 0 && argv[0] != nullptr) {
        result.program_name = argv[0];
    }
    // Reading stops at the first argument whose ending is not run. Arguments after it are neither
    // applied nor counted as positionals.
    for (int i = 1; i < argc && result.ending == command_line_ending::run; ++i) {
        const std::string_view argument = argv[i];
        // An option that takes a value matches only when a value follows it. A trailing "--p4" or
        // "--stats" therefore becomes a positional.
        const bool has_value = i + 1 < argc;
        if (argument == "-h") {
            result.ending = end_early(command_line_ending::usage, result);
        } else if (argument == "--version") {
            result.ending = end_early(command_line_ending::version, result);
        } else if (argument == "--notcp") {
            pairing_asked.use_ports = false;
        } else if (argument == "--ports") {
            pairing_asked.udp_like_ports = true;
        } else if (argument == "--inner") {
            pairing_asked.innermost = true;
        } else if ((argument == "--p4" || argument == "--p6") && has_value) {
            const bool v4 = argument == "--p4";
            // The pre-increment uses up the value, so the loop moves on to the argument after it.
            const prefix_reading prefix = parse_prefix(argv[++i], v4 ? 32 : 128);
            (v4 ? pairing_asked.v4_prefix_bytes : pairing_asked.v6_prefix_bytes) = prefix.bytes;
            // A prefix always turns ports off, whatever --ports or --notcp said, and whichever
            // order they came in.
            pairing_asked.use_ports = false;
            result.ending = prefix.ending;
        } else if (argument == "--progress") {
            progress_asked = true;
        } else if (argument == "--summary") {
            summary_asked = true;
        } else if (argument == "--stats" && has_value) {
            stats_path = argv[++i];
        } else if (argument == "-d") {
            mode_asked = placement_mode::byte_sum_hash;
        } else if (argument == "-D") {
            mode_asked = placement_mode::balanced_hash;
        } else {
            // Any unrecognised text, including an unknown option such as "-x", is taken as a
            // positional. It is judged only as an input, pattern or count.
            positionals.push_back(argv[i]);
        }
    }
    if (result.ending == command_line_ending::run) {
        // The positionals are judged only when no option has already ended the run. An early
        // ending has done its own judging.
        result.ending = judge_positionals(result);
    }
    return result;
}

int tell_command_line_ending(const command_line_result &result) {
    switch (result.ending) {
    case command_line_ending::run:
        // A run prints nothing. The version line and a run return status 0, and every refusal,
        // usage included, returns 1.
        return 0;
    case command_line_ending::usage:
        tell_usage(result.program_name);
        return 1;
    case command_line_ending::version:
        std::printf("flowdeal v%s\n", FLOWDEAL_VERSION);
        return 0;
    case command_line_ending::pattern_without_d:
        std::fprintf(stderr, "bad write file format (1): %s\n", result.write_pattern);
        std::fprintf(stderr, " format must contain %%d\n");
        return 1;
    case command_line_ending::pattern_other_argument:
        std::fprintf(stderr, "bad write format (2):\n");
        std::fprintf(stderr, " format must not contain arguments other ");
        std::fprintf(stderr, "than %%d\n");
        return 1;
    case command_line_ending::pattern_many_arguments:
        std::fprintf(stdout, "bad write format (3):\n");
        std::fprintf(stdout, " too many arugments in format\n");
        return 1;
    case command_line_ending::too_many_outputs:
        std::fprintf(stderr, "flowdeal only supports %d output files\n", MAX_OUTPUT_FILES);
        return 1;
    case command_line_ending::prefix_not_whole_bytes:
        std::fprintf(stderr, "prefix must be in 8-bit increments\n");
        return 1;
    case command_line_ending::prefix_too_long:
        std::fprintf(stderr, "prefix must be less than full address length\n");
        return 1;
    }
    // This is reached only for a value that names no enumerator; it is treated as a failure.
    return 1;
}
