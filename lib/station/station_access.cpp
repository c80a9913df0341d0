/*
 * Gathers what may keep the current user from opening the station, and words the advice.
 * station_access_now asks the system: the effective user, the udev rule files, and the group both
 * as this process holds it and as the user database lists it. station_absent_hint works from those
 * answers alone. Comparing the two group answers separates a user who was never added from one who
 * only has to log in again.
 */
#include "station/station_access.h"

#include <dirent.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>

namespace {

// A plain text search, not a parse of the rule: both quoted ids must occur somewhere in the file.
// A file that cannot be opened yields empty text and so counts as no match.
bool names_the_station(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string rule = text.str();
  return rule.find("\"1941\"") != std::string::npos && rule.find("\"8021\"") != std::string::npos;
}

bool has_group(gid_t group) {
  // Checked separately because getgroups need not include the effective group.
  if (getegid() == group) return true;
  const int count = getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(count));
  const int got = getgroups(count, groups.data());
  // A failed second call gives -1, so the loop does not run and the answer is false.
  for (int i = 0; i < got; ++i) {
    if (groups[static_cast<size_t>(i)] == group) return true;
  }
  return false;
}

}  // namespace

const std::vector<std::string>& station_udev_rule_dirs() {
  static const std::vector<std::string> dirs = {"/etc/udev/rules.d", "/run/udev/rules.d", "/usr/local/lib/udev/rules.d",
                                                "/usr/lib/udev/rules.d", "/lib/udev/rules.d"};
  return dirs;
}

bool station_udev_rule_installed(const std::vector<std::string>& dirs) {
  for (const std::string& dir : dirs) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr) continue;
    bool found = false;
    while (const dirent* entry = readdir(d)) {
      const size_t length = strlen(entry->d_name);
      // The length test keeps the suffix pointer inside the name and passes over a file called
      // just \".rules\".
      if (length > 6 && strcmp(entry->d_name + length - 6, ".rules") == 0 &&
          names_the_station(dir + "/" + entry->d_name)) {
        found = true;
        // Leaves the loop instead of returning, so that closedir still runs.
        break;
      }
    }
    closedir(d);
    if (found) return true;
  }
  return false;
}

StationAccess station_access_now(const std::vector<std::string>& rule_dirs) {
  StationAccess access;
  access.root = geteuid() == 0;
  // The other fields keep their defaults for root, whose hint does not read them.
  if (access.root) return access;
  access.rule_installed = station_udev_rule_installed(rule_dirs);
  const passwd* user = getpwuid(geteuid());
  access.user = user != nullptr ? user->pw_name : "USER";
  // If the group does not exist, both group fields stay false and the hint suggests usermod.
  if (const group* station = getgrnam(STATION_ACCESS_GROUP)) {
    access.in_group = has_group(station->gr_gid);
    // gr_mem need not name users who have this as their primary group; has_group finds those
    // through the process's own groups.
    for (char** member = station->gr_mem; member != nullptr && *member != nullptr; ++member) {
      if (access.user == *member) access.group_listed = true;
    }
  }
  return access;
}

std::string station_absent_hint(const StationAccess& access, const std::string& rule_copy) {
  std::string hint =
      "Is the weather station plugged in and switched on? When it is, lsusb lists it as ID 1941:8021.\n";
  // Root opens the device whatever the rule and the groups say.
  if (access.root) return hint;
  if (!access.rule_installed) {
    hint += "A user other than root also needs the udev rule, which is not installed:\ncopy " + rule_copy +
            " to /etc/udev/rules.d/ and follow its comments.\n";
  }
  // Independent of the rule check, so a user who lacks both gets both paragraphs, the rule first.
  if (!access.in_group) {
    const std::string group = STATION_ACCESS_GROUP;
    if (access.group_listed) {
      hint += access.user + " joined the group " + group + ", which the udev rule gives the station, after logging in:\n"
              "log in again.\n";
    } else {
      hint += "The udev rule gives the station to the group " + group + ", and " + access.user +
              " is not in it: as root,\nusermod -aG " + group + " " + access.user + ", then log in again.\n";
    }
  }
  return hint;
}
