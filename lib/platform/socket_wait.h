#pragma once
// A blocking wait on a socket (a library call waiting for its server) that a deadline cuts short:
// the socket is shut down, which is safe inside a signal handler, so the call blocked on it returns
// at once with an error and the caller's usual failure path runs. Once a stop is requested
// (platform/stop_request.h), every wait, the one in progress included, has at most
// PLATFORM_STOP_GRACE_S left: a server that answers still gets its work done, one that does not
// is given up at once. One wait at a time: the deadline is the process's real-time interval timer
// (SIGALRM), which follows the real clock whatever a test does to the others.

constexpr unsigned PLATFORM_STOP_GRACE_S = 2;

enum class WaitEnd {
  answered,  // nothing cut it short
  deadline,  // its seconds passed first
  stop,      // a stop request's grace passed first
};

// Starts a wait on socket_fd (nothing to cut when negative) that ends at the latest after seconds
// (0: none).
void platform_socket_wait_begin(int socket_fd, unsigned seconds);
// Ends the wait and says what ended it. A socket cut short stays shut: the connection is lost.
WaitEnd platform_socket_wait_end();
// For the stop signal's handler: from now on the grace applies. Async-signal-safe.
void platform_socket_wait_stop();

// A connect whose socket the caller cannot name (the library makes it inside a blocking call,
// with a timeout of its own): a stop shuts down, at once and every 100 ms after, every socket
// opened since platform_socket_connect_begin, so the connect fails now instead of at its timeout.
// Sockets that were open before (standard output to the journal, for one) are left alone.
void platform_socket_connect_begin();
void platform_socket_connect_end();
