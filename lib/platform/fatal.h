#pragma once
// The one way a program ends from deep inside a call. Only a station read that cannot be
// completed takes it: its callers are promised a filled buffer and have nothing to go on without
// one. Every other failure is reported to the caller, and each program's main picks the exit status.

// Writes the message to standard error and ends the process with exit status 1; exit handlers run,
// so temporary files are removed and standard output is flushed.
[[noreturn]] void platform_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));
