#pragma once
// A blocking wait on a socket (a library call waiting for its server) that a deadline or a stop
// request can cut short. Either one shuts the socket down, which is safe inside a signal handler,
// so the call blocked on it returns at once with an error and the caller's usual failure path runs.
// One wait at a time: the deadline is the process's real-time interval timer (SIGALRM), which
// follows the real clock whatever a test does to the others.

enum class WaitEnd {
  answered,  // nothing cut it short
  deadline,  // seconds passed first
  stop,      // a stop was requested (platform/stop_request.h), before or during the wait
};

// Starts a wait on socket_fd (ignored when negative) that ends at the latest after seconds (0: no
// deadline). A stop requested already cuts it short at once.
void platform_socket_wait_begin(int socket_fd, unsigned seconds);
// Ends the wait and says what ended it. A socket cut short stays shut: the connection is lost.
WaitEnd platform_socket_wait_end();
// For the stop signal's handler: cuts the wait in progress short. Async-signal-safe.
void platform_socket_wait_stop();
