#pragma once
// The ways a program ends from deep inside a call. Only a station read that cannot be completed
// takes the first: its callers are promised a filled buffer and have nothing to go on without one.
// The second is a stop signal's, once the program has said what was left. Every other failure is
// reported to the caller, and each program's main picks the exit status.

// Writes the message to standard error and ends the process with exit status 1; exit handlers run,
// so temporary files are removed and standard output is flushed.
[[noreturn]] void platform_fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Ends the process by signal sig with its default action, so the shell and a service manager see
// 128 + sig; 0 (a stop the program asked for itself) ends with status 1. Exit handlers do not run:
// the caller has flushed and cleaned up what it must.
[[noreturn]] void platform_end_by_signal(int sig);
