// What the command line asked for that control itself uses, and the settings
// it hands to dissection and placement at the run's setup.
#pragma once

#include "classify/classify.h"
#include "dissect/dissect.h"

#include <cstdint>

// Written only by parse_command_line.
// The inputs, in the command line's order: input_names[0 .. input_count - 1].
extern const char *const *input_names;
extern int input_count;
extern char *writespec;
extern output_index num_files;
extern pairing_settings pairing_asked;
extern placement_mode mode_asked;  // of "-d" and "-D", the last named wins
// The run's report: "--progress", "--summary", "--stats F" (null: none).
extern bool progress_asked;
extern bool summary_asked;
extern const char *stats_path;
