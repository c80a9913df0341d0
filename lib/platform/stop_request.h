#pragma once
// A request from outside to end a program: SIGTERM (a service manager), SIGINT (Ctrl-C) or SIGHUP
// (a closed terminal). Once the signals are caught they no longer end the process at once: they
// set a flag, a sleep on the real clock ends as soon as one arrives, and a wait for the database
// is given up (platform/socket_wait.h). A program takes the request in one of two ways:
// - caught (the daemon): it checks the flag between two of its steps and ends as it chooses;
// - ending (the update tool, the memory dumper): the first look at the flag ends the process
//   there, at a point where nothing is half done: the progress line is cleared, standard output
//   flushed, one line "Stopped by SIGTERM: <outcome>." goes to standard error, and the signal's
//   default action ends the process, so its parent sees 128 + the signal's number. Temporary
//   files go first; the station lock goes with the process.

// Installs the handlers, caught. Until then the signals keep their default effect.
void platform_catch_stop_signals();
// Installs the handlers, ending.
void platform_end_on_stop_signals();
// Whether a stop was requested since the handlers were installed. When ending, it does not
// return true: it ends the process (outside a StopShield).
bool platform_stop_requested();
// Ends the process here when a stop is requested and the program is ending; else nothing.
void platform_stop_point();
// Requests a stop as the signals do (tests, and a program that decides to stop itself).
void platform_request_stop();
// What the stop line says was left: "nothing was stored". text must outlive the process's run.
void platform_stop_outcome(const char* text);
// Run when the process ends on a stop, before the line is written (at most a few).
void platform_at_stop_end(void (*hook)());

// A step that a stop must not cut short (the commit of a batch and its notification): inside
// one, the flag reads as unset and the waits for the database keep their full deadline. At its
// end the stop takes effect at the next look at the flag.
class StopShield {
 public:
  StopShield();
  ~StopShield();
  StopShield(const StopShield&) = delete;
  StopShield& operator=(const StopShield&) = delete;
};

// Sleeps ms milliseconds on the real clock unless a stop is or becomes requested; used by the real
// clock while the signals are caught. Returns early without error when it ends on a stop.
void platform_sleep_until_stop(unsigned ms);
// True while the handlers are installed.
bool platform_stop_signals_caught();
