#pragma once
// One program at a time talks to the station: two readers on one HID device take each other's
// reports, and two overlapping update runs would store records twice. The station link takes this
// exclusive lock (flock on a lock file) before it opens the device, and keeps it until the process ends.

#include <string>

constexpr unsigned STATION_LOCK_POLL_MS = 500;
constexpr unsigned STATION_LOCK_WAIT_MS = 60000;
constexpr const char* STATION_LOCK_FILE_NAME = "qm4270.lock";

// Where the lock file lives: $QM4270_LOCK_DIR when set; else /run/lock when it is a writable
// directory or already holds the lock file; else $TMPDIR, or /tmp.
std::string station_lock_path();

// Takes the lock on the file at path, trying again every STATION_LOCK_POLL_MS on the platform clock
// for up to STATION_LOCK_WAIT_MS while another process holds it, and records this process's id in
// the file. The descriptor that holds the lock, or -1 after saying why on standard error.
int station_lock_file(const char* path);

// Takes the station lock for the rest of the process; once taken, later calls return at once.
// False, after station_lock_file has said why, when it cannot be taken.
bool station_lock();
