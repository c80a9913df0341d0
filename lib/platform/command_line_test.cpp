/*
 * Pins down which words count as --help or --version, how the version line reads, and when a word
 * is quoted for a shell. The search is tested through scan, which builds an argument vector like
 * the one main receives. Each row of the search table runs twice, once for a program that stops at
 * getopt's first error and once for one that goes on, so a row with two different results shows
 * where that choice matters.
 */
#include "platform/command_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// One set covers the three kinds of option: l and c take no argument, r takes an optional one, and
// the others require one.
const char* const UPDATE_OPTIONS = "s:d:u:p:lcf:r::";

// The words are taken by value because argv needs writable characters. Its pointers lead into
// these strings, so they must not be changed or destroyed before the call returns.
LongOption scan(std::vector<std::string> words, const char* short_options, bool stop_at_error) {
  std::vector<char*> argv;
  std::string program = "program";
  argv.push_back(program.data());
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  // The closing nullptr is not an argument, so it is left out of the count.
  return command_line_long_option(static_cast<int>(argv.size()) - 1, argv.data(), short_options, stop_at_error);
}

const LongOption none = LongOption::none;
const LongOption help = LongOption::help;
const LongOption version = LongOption::version;

TEST(LongOptions, AreFoundWhereGetoptWouldMeetThemAndNowhereElse) {
  struct Case {
    std::vector<std::string> words;
    LongOption stopping;  // a program that stops at getopt's first error
    LongOption going_on;  // one whose getopt goes on past errors
  };
  const Case cases[] = {
      {{}, none, none},
      {{"--help"}, help, help},
      {{"--version"}, version, version},
      {{"-c", "--help"}, help, help},
      {{"-d", "db", "--version", "--help"}, version, version},
      {{"out.csv", "--help"}, help, help},  // getopt looks past words that are no option
      // Values of options, however they read.
      {{"-p", "--help"}, none, none},
      {{"-p--help"}, none, none},
      {{"-lp", "--help"}, none, none},
      {{"-pl", "--help"}, help, help},  // -p took "l"
      {{"-r--help"}, none, none},
      {{"-r", "--help"}, help, help},  // -r's value must be attached
      // The end of the options, and words that only look alike.
      {{"--", "--help"}, none, none},
      {{"-", "--help"}, help, help},
      {{"--helpx"}, none, none},
      {{"--he"}, none, none},
      {{"--help=yes"}, none, none},
      {{"-help"}, none, none},
      // Errors getopt meets first.
      {{"-x", "--help"}, none, help},
      {{"-:", "--help"}, none, help},
      {{"--other", "--version"}, none, version},
      {{"-xp", "--help"}, none, none},  // -p still takes the next word
      {{"-f"}, none, none},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const std::string& w : c.words) label += " " + w;
    // Names the failing row by its words, since all rows share the same two checks.
    SCOPED_TRACE(label);
    EXPECT_EQ(scan(c.words, UPDATE_OPTIONS, true), c.stopping);
    EXPECT_EQ(scan(c.words, UPDATE_OPTIONS, false), c.going_on);
  }
}

TEST(LongOptions, UnderPosixlyCorrectTheFirstWordThatIsNoOptionEndsTheSearch) {
  // The environment belongs to the whole process: left set, it would make later scans stop at
  // words such as "out.csv".
  setenv("POSIXLY_CORRECT", "1", 1);
  EXPECT_EQ(scan({"out.csv", "--help"}, UPDATE_OPTIONS, true), none);
  // An option without an argument does not end the search, even in this mode.
  EXPECT_EQ(scan({"-c", "--help"}, UPDATE_OPTIONS, true), help);
  unsetenv("POSIXLY_CORRECT");
  EXPECT_EQ(scan({"out.csv", "--help"}, UPDATE_OPTIONS, true), help);
}

TEST(LongOptions, VersionNamesTheProgramAndThePackage) {
  // This must be the same version the tested code was built with, or both lines differ.
  const std::string project_version = QM4270_TEST_VERSION;
  testing::internal::CaptureStdout();
  command_line_print_version("qm4270");
  command_line_print_version("qm4270memdump");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "qm4270 " + project_version + "\nqm4270memdump (qm4270) " + project_version + "\n");
}

TEST(ShellWord, QuotesOnlyWhatAShellWouldReadSpecially) {
  struct Case {
    const char* word;
    const char* shell;
  };
  // Slashes, colons and @ stay bare, but a tilde is quoted because a shell may expand it to a home
  // directory.
  const Case cases[] = {
      {"weather@/run/postgresql:5432", "weather@/run/postgresql:5432"},
      {"HOME", "HOME"},
      {"", "''"},
      {"garden north", "'garden north'"},
      {"unix:postgresql://localhost/w?host=/tmp&port=5", "'unix:postgresql://localhost/w?host=/tmp&port=5'"},
      {"it's", "'it'\\''s'"},
      {"$HOME;*", "'$HOME;*'"},
      {"~/x", "'~/x'"},
  };
  for (const Case& c : cases) EXPECT_EQ(command_line_shell_word(c.word), c.shell) << c.word;
}

}  // namespace
