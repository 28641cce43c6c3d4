// The settings' start-of-run values: the defaults of the command line.
#include "control/settings.h"

const char *readfile = nullptr;
char *writespec = nullptr;
uint16_t num_files = 0;
uint16_t use_ports = 1;
uint16_t v4_prefix_bytes = 4;
uint16_t v6_prefix_bytes = 16;
uint16_t inner = 0;
uint16_t deterministic = NOT_DETERMINISTIC;
