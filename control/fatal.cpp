// Ends the run on an error, through the same way out as every other stop.
#include "control/control.h"

#include <cstdarg>
#include <cstdio>

void fatal(const char *format, ...) {
    char message[8192];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof message, format, args);
    va_end(args);
    keep_stop_cause("%s", message);
    finish_run();
}
