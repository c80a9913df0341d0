/*
 * Tests the hint against made-up StationAccess values and the rule search against files in a
 * temporary directory, so the results do not depend on the udev rules, groups or user of the
 * machine. Expected hints are joined from the paragraphs below in the order the code appends them,
 * which makes that order part of the check.
 */
#include "station/station_access.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// RULE_MISSING spells this path out again, so the two change together.
const std::string RULE_COPY = "/usr/share/doc/qm4270/udev/60-qm4270.rules";
const std::string PLUGGED_IN =
    "Is the weather station plugged in and switched on? When it is, lsusb lists it as ID 1941:8021.\n";
const std::string RULE_MISSING =
    "A user other than root also needs the udev rule, which is not installed:\n"
    "copy /usr/share/doc/qm4270/udev/60-qm4270.rules to /etc/udev/rules.d/ and follow its comments.\n";
const std::string NOT_IN_GROUP =
    "The udev rule gives the station to the group plugdev, and alice is not in it: as root,\n"
    "usermod -aG plugdev alice, then log in again.\n";
const std::string JOINED_SINCE =
    "alice joined the group plugdev, which the udev rule gives the station, after logging in:\nlog in again.\n";

TEST(StationAbsentHint, AsksAboutThePlugFirstAndNamesOnlyWhatTheUserLacks) {
  struct Case {
    const char* name;
    bool root, rule_installed, in_group, group_listed;
    std::string hint;
  };
  // The group cases differ in group_listed alone: false asks for usermod, true only for a new
  // login. With in_group true no group paragraph is expected.
  const Case cases[] = {
      // Root opens any device, so neither the rule nor a group is named, even when both are missing.
      {"root", true, false, false, false, PLUGGED_IN},
      {"a user with the rule and the group", false, true, true, true, PLUGGED_IN},
      {"the rule missing", false, false, true, true, PLUGGED_IN + RULE_MISSING},
      {"not in the group", false, true, false, false, PLUGGED_IN + NOT_IN_GROUP},
      {"joined since logging in", false, true, false, true, PLUGGED_IN + JOINED_SINCE},
      {"neither", false, false, false, false, PLUGGED_IN + RULE_MISSING + NOT_IN_GROUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationAccess access;
    access.root = c.root;
    access.rule_installed = c.rule_installed;
    access.in_group = c.in_group;
    access.group_listed = c.group_listed;
    // The group paragraphs above contain this name literally.
    access.user = "alice";
    EXPECT_EQ(station_absent_hint(access, RULE_COPY), c.hint);
  }
}

TEST(StationUdevRule, IsFoundByTheStationsIdInAnyRulesFileOfTheDirectories) {
  // An array, not a pointer to a literal, because mkdtemp writes the final name over the X
  // characters.
  char templ[] = "/tmp/qm4270-rules-XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  const std::string etc = dir + "/etc", lib = dir + "/lib";
  std::filesystem::create_directories(etc);
  std::filesystem::create_directories(lib);
  // The temporary stream is destroyed at the end of the statement, so the file is flushed and
  // closed before a search reads it.
  auto write = [](const std::string& path, const std::string& text) { std::ofstream(path) << text; };
  const std::string station_rule =
      "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"1941\", ATTRS{idProduct}==\"8021\", MODE=\"0660\", GROUP=\"plugdev\"\n";
  write(etc + "/50-other.rules", "SUBSYSTEM==\"hidraw\", ATTRS{idVendor}==\"046d\", ATTRS{idProduct}==\"c52b\"\n");
  // The station's rule kept under another name, or not as a rules file.
  write(lib + "/weather.rules.disabled", station_rule);
  // A rule for other ids, a wrong suffix and a missing directory must each count as no match.
  EXPECT_FALSE(station_udev_rule_installed({etc, lib, dir + "/missing"}));
  write(lib + "/99-my-weather.rules", station_rule);
  // The match is in the last directory, so the search has to go on past one that is missing and
  // one without a match.
  EXPECT_TRUE(station_udev_rule_installed({dir + "/missing", etc, lib}));
  EXPECT_FALSE(station_udev_rule_installed({etc}));
  // Reached even when an expectation above fails, since EXPECT_ macros do not leave the test.
  std::filesystem::remove_all(dir);
}

}  // namespace
