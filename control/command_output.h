// Outputs that are commands: a write pattern that begins with "|" names one
// shell command per output, and the output is a pipe into it. Everything here
// works on the pipe's descriptor, so the writer treats the output as it
// treats a FIFO; only starting the command and waiting for it differ.
#pragma once

#include "control/settings.h"

#include <sys/types.h>

#include <array>
#include <cstddef>

// The command of an output: started, then ended (its waitpid status kept),
// or given up at a second stop signal while the run waited for it.
struct output_command {
    pid_t pid;  // 0: no command was started for this output
    bool ended;
    bool abandoned;
    int status;  // as waitpid reports it, once ended
};
extern std::array<output_command, MAX_OUTPUT_FILES + 1> output_commands;

extern const char *command_shell;  // "/bin/sh"; tests name another to see a start fail

// The pattern begins with "|".
bool is_command_pattern(const char *pattern);
// "%d" and "%%" are its only "%" sequences; any other is the write-pattern
// error of a "%" that is not "%d".
bool command_pattern_accepted(const char *pattern);
// Bytes that any output's name from this pattern needs, its final NUL included.
size_t command_name_size(const char *pattern);
// The pattern, its "|" kept, with every "%d" replaced by the output's number
// ("weird" for output num_files) and every "%%" by "%". The command run is
// the name after its "|".
void format_command_name(char *name, size_t size, const char *pattern, int output);

// Before any command is started: whether the system lets the run start this
// many commands at once (processes, and descriptors for their pipes).
// "" when they fit, else the message. Also chooses the size of their pipes.
const char *prepare_commands(int commands);
// Starts output's command (named as above) with its standard input a new
// pipe; returns the pipe's write end (close-on-exec, blocking), or -1 with
// errno when no command could be started (nothing is then left open).
int start_command(int output, const char *name);
// Waits for the command of one output, or of every output, whose pipes are
// already closed. A stop signal that comes during the wait is noted as the
// run's stop, and the wait goes on; the one that makes two (a stop before
// the wait counts one) ends this wait and every later one: each command not
// ended is sent that signal and given up. False when any was given up.
bool wait_command(int output);
bool wait_commands();
// How output's command ended, as a message ("NAME exited with status N\n",
// "NAME was killed by signal N\n"), or "" when it ended well or was not
// waited for. The text stays until the next call.
const char *command_end_message(int output, const char *name);
