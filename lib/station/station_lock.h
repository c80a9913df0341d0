#pragma once
// One program at a time talks to the station: two readers on one HID device take each other's
// reports, and two overlapping update runs would store records twice. The station link takes this
// exclusive lock (flock on a lock file) before it opens the device, and keeps it until the process ends.
// Everyone uses the one lock file, so its directory decides who may hold it: root and the group
// that may open the station (mode 3770), and nobody can plant a link or a file there to redirect it.
// The directory is sticky and the file root's, so no member can remove or rename it under a holder,
// or make it first and shut the others out.

#include <string>

constexpr unsigned STATION_LOCK_POLL_MS = 500;
constexpr unsigned STATION_LOCK_WAIT_MS = 60000;
constexpr const char* STATION_LOCK_FILE_NAME = "qm4270.lock";
constexpr const char* STATION_LOCK_SYSTEM_DIR = "/run/lock/qm4270";
constexpr const char* STATION_LOCK_GROUP = "plugdev";

enum class StationLock {
  taken,
  failed,   // said why on standard error
  stopped,  // a stop was requested while another process held it; nothing said
};

// $QM4270_LOCK_DIR when set, else STATION_LOCK_SYSTEM_DIR.
std::string station_lock_dir();
// The lock file in station_lock_dir().
std::string station_lock_path();

// Takes the lock on the lock file in dir: root creates a missing dir as root:plugdev 3770 and the
// file as root:plugdev 0660, or takes over a file another user made; anyone else is told how to,
// and refuses a file whose owner could take it away from the others. Tries again every STATION_LOCK_POLL_MS on the platform clock for up to
// STATION_LOCK_WAIT_MS while another process holds it, and records this process's id in the file.
// When taken, *fd is the descriptor that holds it; else *fd is -1.
StationLock station_lock_in(const std::string& dir, int* fd);

// Takes the station lock for the rest of the process; once taken, or given up on a stop request,
// later calls return the same at once.
StationLock station_lock();
