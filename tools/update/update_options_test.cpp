/*
 * Runs the same command lines through the update tool's parser and the daemon's, checking that
 * each hands back the password and leaves zeros where it stood. The words live in strings the test
 * owns, so the overwritten bytes can be inspected after parsing.
 */
#include "update_options.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "daemon_options.h"

namespace {

// A writable argv, as a process gets it.
struct Argv {
  // The pointers aim into storage, so neither storage nor its strings may change size afterwards,
  // and a copied Argv would still point into the original.
  explicit Argv(std::vector<std::string> words) : storage(std::move(words)) {
    for (std::string& word : storage) pointers.push_back(word.data());
    pointers.push_back(nullptr);
    optind = 0;  // glibc: start a fresh scan
  }
  int argc() const { return static_cast<int>(storage.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> storage;
  std::vector<char*> pointers;
};

bool wiped(const std::string& word) { return word.find_first_not_of('\0') == std::string::npos; }

TEST(PasswordOption, IsCopiedThenWipedFromTheCommandLine) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    size_t password_word;  // the word that held the password
    std::string rest;      // what that word keeps
  };
  const Case cases[] = {
      {"separate word", {"qm4270", "-d", "db", "-p", "s3cret", "-s", "HOME"}, 4, ""},
      {"attached", {"qm4270", "-ps3cret", "-d", "db", "-s", "HOME"}, 1, "-p"},
      {"given with another job", {"qm4270", "-c", "-p", "s3cret"}, 3, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Argv update(c.words);
    UpdateOptions options = update_parse_options(update.argc(), update.argv());
    const std::string& word = update.storage[c.password_word];
    EXPECT_EQ(std::string(word.c_str()), c.rest);
    // The string keeps its length when overwritten: for "-ps3cret" the six bytes after "-p" must
    // all be NUL.
    EXPECT_TRUE(wiped(word.substr(c.rest.size())));
    // After -c, -p is a conflict: update wipes the password but drops it from its options.
    if (c.words[1] != "-c") {
      ASSERT_TRUE(options.password.has_value());
      EXPECT_EQ(*options.password, "s3cret");
    }

    // A fresh copy, since the first parse has wiped its words.
    Argv daemon(c.words);
    testing::internal::CaptureStdout();
    DaemonOptions daemon_options = daemon_parse_options(daemon.argc(), daemon.argv());
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(wiped(daemon.storage[c.password_word].substr(c.rest.size())));
    ASSERT_TRUE(daemon_options.password.has_value());
    EXPECT_EQ(*daemon_options.password, "s3cret");
  }
}

}  // namespace
