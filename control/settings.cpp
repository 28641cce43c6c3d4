// The settings' start-of-run values: the defaults of the command line.
#include "control/settings.h"

const char *const *input_names = nullptr;
int input_count = 0;
char *writespec = nullptr;
output_index num_files = 0;
pairing_settings pairing_asked;
placement_mode mode_asked = placement_mode::least_loaded;
bool progress_asked = false;
bool summary_asked = false;
const char *stats_path = nullptr;
