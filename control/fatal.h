// The one way any subsystem ends the run on an error.
#pragma once

// Ends the run with the formatted message on standard error and status 1,
// after every output already open is written out and closed.
[[noreturn]] void fatal(const char *format, ...) __attribute__((format(printf, 1, 2)));
