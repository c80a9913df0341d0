#pragma once
// A request from outside (SIGTERM or SIGINT, as a service manager or a console sends them) to end a
// long-running program between two of its steps. Once the signals are caught they no longer end the
// process: they set a flag the program checks, and a sleep on the real clock ends as soon as one arrives.

// Installs the handlers. Until then the signals keep their default effect.
void platform_catch_stop_signals();
// Whether a stop was requested since the handlers were installed.
bool platform_stop_requested();
// Requests a stop as the signals do (tests, and a program that decides to stop itself).
void platform_request_stop();

// Sleeps ms milliseconds on the real clock unless a stop is or becomes requested; used by the real
// clock while the signals are caught. Returns early without error when it ends on a stop.
void platform_sleep_until_stop(unsigned ms);
// True while the handlers are installed.
bool platform_stop_signals_caught();
