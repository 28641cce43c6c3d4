// The command line: the argument vector read into the run's settings, or the
// ending it asks for instead.
#pragma once

#include "control/control.h"

// The usage text, the version line, and each refusal, with what it needs to
// be told.
struct command_line_result {
    command_line_ending ending;
    const char *program_name;   // argv[0], for the usage text
    const char *write_pattern;  // the pattern a write-pattern refusal names
};

// Reads every argument in order into the settings, up to the first one that
// ends the run instead.
command_line_result read_command_line(int argc, char **argv);
// Tells the ending on its stream, byte for byte; the process's status.
int tell_command_line_ending(const command_line_result &result);
