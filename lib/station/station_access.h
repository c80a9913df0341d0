#pragma once
// What to tell someone whose station could not be opened. Most often it is not plugged in or not
// switched on; a user other than root also needs the udev rule that gives the station's hidraw
// node to the group plugdev, and to be in that group.

#include <string>
#include <vector>

constexpr const char* STATION_ACCESS_GROUP = "plugdev";

struct StationAccess {
  bool root = false;
  bool rule_installed = false;  // a rule for 1941:8021 where udev reads rules
  bool in_group = false;        // this process has the group
  bool group_listed = false;    // the user database puts the user in it: joined since logging in
  std::string user;             // the login name
};

// The directories udev reads rules from.
const std::vector<std::string>& station_udev_rule_dirs();
// Whether a *.rules file in one of dirs names the station's USB id.
bool station_udev_rule_installed(const std::vector<std::string>& dirs);
// This process's access, with the rules looked for in rule_dirs.
StationAccess station_access_now(const std::vector<std::string>& rule_dirs = station_udev_rule_dirs());

// The lines after "Failed to open device.", each ending in a line break; rule_copy is where the
// installation keeps a copy of the rule.
std::string station_absent_hint(const StationAccess& access, const std::string& rule_copy);
