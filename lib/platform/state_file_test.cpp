/*
 * Tries the choice of the state directory, and then reading and writing, on real files under a
 * temporary directory made for each test. The location tests pass their values in directly or set
 * the process's environment for a while; the file tests build a situation at path(), call the
 * function under test, and compare status, exact reason and what is left on disk. The reasons are
 * compared word for word, so a change of wording in the code has to be made here too. Cases that
 * need a second user are left out unless the tests run as root.
 */
#include "platform/state_file.h"

#include <gtest/gtest.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

TEST(StateLocationTest, ChosenFromTheEnvironment) {
  struct Case {
    const char* name;
    const char* state_directory;
    const char* xdg_state_home;
    const char* home;
    const char* user_home;
    std::string directory;
  };
  // The rows follow the order of precedence, with later choices filled in to show that the earlier
  // one wins. ":/var/lib/b" shows that an empty first entry gives up the whole list instead of
  // trying the second.
  const Case cases[] = {
      {"a service's", "/var/lib/qm4270", "/x", "/home/u", "/home/pw", "/var/lib/qm4270"},
      {"the first of a service's", "/var/lib/a:/var/lib/b", nullptr, nullptr, nullptr, "/var/lib/a"},
      {"a service's, empty", "", "/home/u/.state", "/home/u", nullptr, "/home/u/.state/qm4270"},
      {"a service's, relative", "qm4270", "/home/u/.state", "/home/u", nullptr, "/home/u/.state/qm4270"},
      {"a service's, empty first", ":/var/lib/b", nullptr, "/home/u", nullptr, "/home/u/.local/state/qm4270"},
      {"the user's state home", nullptr, "/home/u/.state", "/home/u", "/home/pw", "/home/u/.state/qm4270"},
      {"a relative state home", nullptr, ".state", "/home/u", nullptr, "/home/u/.local/state/qm4270"},
      {"an empty state home", nullptr, "", "/home/u", nullptr, "/home/u/.local/state/qm4270"},
      {"the home directory", nullptr, nullptr, "/home/u", "/home/pw", "/home/u/.local/state/qm4270"},
      {"no HOME", nullptr, nullptr, nullptr, "/home/pw", "/home/pw/.local/state/qm4270"},
      {"an empty HOME", nullptr, nullptr, "", "/home/pw", "/home/pw/.local/state/qm4270"},
      {"nowhere", nullptr, nullptr, nullptr, nullptr, ""},
      {"nowhere absolute", "a", "b", "c", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateLocation location = state_location_from(c.state_directory, c.xdg_state_home, c.home, c.user_home);
    EXPECT_EQ(location.directory, c.directory);
    // A reason is given exactly when there is no directory.
    EXPECT_EQ(location.reason.empty(), !c.directory.empty());
  }
}

// Sets a variable for the life of the object, then puts back what was there.
class ScopedEnv {
 public:
  // The name is kept as a pointer and must outlive the object, as a string literal does. The old
  // value is copied, because setenv may invalidate what getenv returned. A null value unsets the
  // variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Without a value when the variable was unset, which is not the same as set to "": the
  // destructor has to tell the two apart.
  std::optional<std::string> old_;
};

TEST(StateLocationTest, ReadsTheProcessEnvironment) {
  // These two win over HOME, so they are cleared whatever the surrounding environment holds.
  ScopedEnv service("STATE_DIRECTORY", nullptr);
  ScopedEnv state("XDG_STATE_HOME", nullptr);
  {
    ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(state_location().directory, "/home/u/.local/state/qm4270");
  }
  {
    // With HOME unset the directory has to come from the user database, so the expected value is
    // looked up there as well.
    ScopedEnv home("HOME", nullptr);
    const passwd* user = getpwuid(geteuid());
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(state_location().directory, std::string(user->pw_dir) + "/.local/state/qm4270");
  }
  // This one saves the unset state that service made. Destructors run in reverse order, so service
  // puts the real value back last.
  ScopedEnv units("STATE_DIRECTORY", "/var/lib/qm4270:/var/lib/other");
  EXPECT_EQ(state_location().directory, "/var/lib/qm4270");
}

// Gives each test a directory of its own and the calls bound to it. path, write and entries go by
// here_ at the moment of the call, so a test can point here_ elsewhere and they follow.
class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = fs::temp_directory_path().string() + "/state-file-XXXXXX";
    // mkdtemp writes the name it chose over the X's in templ, so templ is copied to root_ only
    // afterwards.
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    root_ = templ;
    // Named but not created: tests that need it to exist make it themselves, and the others see
    // whether a call does.
    here_.directory = root_ + "/state";
  }
  void TearDown() override {
    std::error_code ec;
    // The owner's rights come first, since removal has to list and change root_. Errors go to ec,
    // so a failed cleanup does not fail the test.
    fs::permissions(root_, fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  std::string path() const { return state_path(here_, CONSOLE_MEMORY_FILE); }
  StateWrite write(const std::string& text) { return state_file_write(here_, CONSOLE_MEMORY_FILE, text); }

  // The iterator throws when the directory does not exist, so a test must have it created before
  // asking.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(here_.directory)) names.insert(e.path().filename().string());
    return names;
  }
  // Follows a link, and gives "" for a file that cannot be opened, so whether the name is a link
  // has to be checked apart.
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Writes through a link if there is one and leaves a new file's mode to the umask. The stream is
  // a temporary, closed at the end of the statement, so the text is in the file before the next
  // call.
  static void put(const std::string& file, const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
  static mode_t mode_of(const std::string& file) {
    struct stat st {};
    // lstat describes a link itself, not its target. 07777 stands for failure: no test expects
    // that mode, so an absent file fails the comparison.
    return lstat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777;
  }

  std::string root_;
  StateLocation here_;
};

TEST_F(StateFileTest, WhatIsWrittenIsReadBack) {
  // Makes the directory and the file, so that the second write finds an old file to replace.
  ASSERT_TRUE(write("first\n").ok);
  StateWrite second = write("second, replacing it\n");
  ASSERT_TRUE(second.ok) << second.reason;
  StateRead read = state_file_read(path());
  EXPECT_EQ(read.status, StateReadStatus::found);
  EXPECT_EQ(read.text, "second, replacing it\n");
  EXPECT_EQ(read.reason, "");
  EXPECT_EQ(entries(), std::set<std::string>{"console-rhythm"});  // no temporary file left
}

TEST_F(StateFileTest, PrivateWhateverTheUmask) {
  // The directories it makes are 0700 and the file 0600; one that exists keeps its mode.
  for (mode_t mask : {mode_t{077}, mode_t{000}, mode_t{022}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    // mkdtemp made root_ 0700. With 0755 a write that wrongly tightened existing directories would
    // show below.
    ASSERT_EQ(chmod(root_.c_str(), 0755), 0);
    here_.directory = root_ + "/made/state/qm4270";
    // The mask surrounds the write alone. The old one is back before the ASSERT, which leaves the
    // function when it fails.
    mode_t old = umask(mask);
    StateWrite written = write("text\n");
    umask(old);
    ASSERT_TRUE(written.ok) << written.reason;
    EXPECT_EQ(mode_of(path()), 0600u);
    EXPECT_EQ(mode_of(root_ + "/made"), 0700u);
    EXPECT_EQ(mode_of(root_ + "/made/state"), 0700u);
    EXPECT_EQ(mode_of(root_ + "/made/state/qm4270"), 0700u);
    EXPECT_EQ(mode_of(root_), 0755u);
    EXPECT_EQ(state_file_read(path()).status, StateReadStatus::found);
    // Removed so that the next mask has directories to create again.
    fs::remove_all(root_ + "/made");
  }
}

TEST_F(StateFileTest, ALinkAtTheNameIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    bool target_exists;
  };
  const Case cases[] = {{"to a file", true}, {"to nowhere yet", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = root_ + "/target";
    fs::remove(target);
    if (c.target_exists) put(target, "keep me");
    fs::create_directories(here_.directory);
    // create_directories goes by the umask, and a directory writable by the group would have the
    // write refused before it came to the link.
    fs::permissions(here_.directory, fs::perms::owner_all);
    // The first round leaves a regular file at the name, and create_symlink fails on a name that
    // is taken.
    fs::remove(path());
    fs::create_symlink(target, path());

    StateRead through_link = state_file_read(path());
    EXPECT_EQ(through_link.status, StateReadStatus::refused);
    EXPECT_EQ(through_link.reason, "it is a symbolic link");

    StateWrite written = write("ours\n");
    ASSERT_TRUE(written.ok) << written.reason;
    EXPECT_FALSE(fs::is_symlink(path()));
    EXPECT_EQ(contents(path()), "ours\n");
    // For the dangling link this is the real check: a write that followed it would have created
    // target.
    EXPECT_EQ(fs::exists(target), c.target_exists);
    if (c.target_exists) {
      EXPECT_EQ(contents(target), "keep me");
    }
  }
}

TEST_F(StateFileTest, OnlyTheUsersOwnUnsharedFileOfASensibleSizeIsRead) {
  // The last row's reason names 65534, so as root the test needs a system where nobody has that
  // number.
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct Case {
    const char* name;
    mode_t mode;
    size_t bytes;
    bool owned_by_nobody;
    StateReadStatus status;
    std::string reason;
  };
  // The sizes sit on either side of the limit: 4096 bytes are read, 4097 are not. Of the
  // permissions only the write bits of group and others matter, so 0644 passes while 0620 and 0602
  // do not.
  const Case cases[] = {
      {"private", 0600, 200, false, StateReadStatus::found, ""},
      {"readable by all", 0644, 200, false, StateReadStatus::found, ""},
      {"read-only", 0400, 200, false, StateReadStatus::found, ""},
      {"empty", 0600, 0, false, StateReadStatus::found, ""},
      {"as large as allowed", 0600, STATE_FILE_MAX_BYTES, false, StateReadStatus::found, ""},
      {"a byte too large", 0600, STATE_FILE_MAX_BYTES + 1, false, StateReadStatus::refused,
       "it is larger than 4096 bytes"},
      {"far too large", 0600, 1 << 20, false, StateReadStatus::refused, "it is larger than 4096 bytes"},
      {"writable by the group", 0620, 200, false, StateReadStatus::refused, "it is writable by others"},
      {"writable by all", 0602, 200, false, StateReadStatus::refused, "it is writable by others"},
      {"another user's", 0600, 200, true, StateReadStatus::refused, "it belongs to user 65534"},
  };
  // Its mode can be left to the umask, because a read looks at the file and not at its directory.
  fs::create_directories(here_.directory);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owned_by_nobody && geteuid() != 0) continue;  // only root may give a file away
    // A new file for each row: the one before may be read-only, as after 0400, and could not be
    // opened for writing again.
    fs::remove(path());
    put(path(), std::string(c.bytes, 'x'));
    // Set after the text is written, and by chmod, which the umask does not touch.
    ASSERT_EQ(chmod(path().c_str(), c.mode), 0);
    if (c.owned_by_nobody) {
      ASSERT_EQ(chown(path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    StateRead read = state_file_read(path());
    EXPECT_EQ(read.status, c.status);
    EXPECT_EQ(read.reason, c.reason);
    // A refusal must not hand out any of the text, not even when the file was readable.
    EXPECT_EQ(read.text, c.status == StateReadStatus::found ? std::string(c.bytes, 'x') : "");
  }
}

TEST_F(StateFileTest, WhatIsNotAFileIsNotRead) {
  fs::create_directories(here_.directory);
  struct Case {
    const char* name;
    void (*make)(const std::string& path);
    std::string reason;
  };
  // Nobody has the pipe open for writing, so an open that waited for a writer would hang the test
  // here.
  const Case cases[] = {
      {"a pipe", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "it is not a regular file"},
      {"a directory", [](const std::string& p) { fs::create_directory(p); }, "it is not a regular file"},
      {"a link to our own file",
       [](const std::string& p) {
         put(p + ".real", "x");
         fs::create_symlink(p + ".real", p);
       },
       "it is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The round before may have left a directory, hence remove_all. On a link it takes the link
    // and leaves the target.
    fs::remove_all(path());
    c.make(path());
    StateRead read = state_file_read(path());
    EXPECT_EQ(read.status, StateReadStatus::refused);
    EXPECT_EQ(read.reason, c.reason);
  }
  // Beneath a file: no directory can be there.
  StateRead beneath = state_file_read(path() + ".real/x");
  // The link case left console-rhythm.real behind as a plain file. A path through it fails with
  // ENOTDIR, which is refused, while ENOENT would have counted as missing.
  EXPECT_EQ(beneath.status, StateReadStatus::refused);
  EXPECT_EQ(beneath.reason, "it cannot be read: Not a directory");
}

TEST_F(StateFileTest, NothingRememberedYetIsMissingNotAnError) {
  // Not even the directory state exists yet, so both paths fail on the way to the file, which
  // counts as missing just the same.
  for (const std::string& file : {root_ + "/state/console-rhythm", root_ + "/no/such/dir/console-rhythm"}) {
    StateRead read = state_file_read(file);
    EXPECT_EQ(read.status, StateReadStatus::missing);
    EXPECT_EQ(read.reason, "");
  }
  EXPECT_FALSE(fs::exists(here_.directory));  // reading creates nothing
}

TEST_F(StateFileTest, ADirectoryOthersCouldWriteIsRefused) {
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  struct Case {
    const char* name;
    mode_t mode;
    bool owned_by_nobody;
    std::string reason;  // "" when written
  };
  const std::string dir = root_ + "/state";
  // 0703 gives the write bit to others and nothing to the group, so each of the two bits is tried
  // alone. The sticky bit of 01777 does not make a shared directory acceptable.
  const Case cases[] = {
      {"private", 0700, false, ""},
      {"readable by all", 0755, false, ""},
      {"writable by the group", 0770, false, "the directory " + dir + " is writable by others"},
      {"writable by all", 0703, false, "the directory " + dir + " is writable by others"},
      {"shared like /tmp", 01777, false, "the directory " + dir + " is writable by others"},
      {"another user's", 0700, true, "the directory " + dir + " belongs to user 65534"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owned_by_nobody && geteuid() != 0) continue;
    fs::remove_all(dir);
    fs::create_directory(dir);
    // create_directory's mode depends on the umask, so the row's mode is set explicitly.
    ASSERT_EQ(chmod(dir.c_str(), c.mode), 0);
    if (c.owned_by_nobody) {
      ASSERT_EQ(chown(dir.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    StateWrite written = write("text\n");
    EXPECT_EQ(written.ok, c.reason.empty());
    EXPECT_EQ(written.reason, c.reason);
    // The directory is judged before any file is made in it, so a refusal leaves it empty, with no
    // temporary file either.
    EXPECT_EQ(entries(), c.reason.empty() ? std::set<std::string>{"console-rhythm"} : std::set<std::string>{});
    EXPECT_EQ(mode_of(dir), c.mode);  // a directory that exists is not changed
  }
}

TEST_F(StateFileTest, AFailedWriteIsReportedAndLeavesTheOldFile) {
  fs::create_directories(here_.directory);
  fs::permissions(here_.directory, fs::perms::owner_all);

  // The name is taken by a directory: the rename fails.
  fs::create_directory(path());
  StateWrite onto_directory = write("text\n");
  EXPECT_FALSE(onto_directory.ok);
  EXPECT_EQ(onto_directory.reason, "cannot write " + path() + ": Is a directory");
  // The one entry is the directory made above; the temporary file of the failed write must be
  // gone.
  EXPECT_EQ(entries(), std::set<std::string>{"console-rhythm"});
  fs::remove(path());

  put(path(), "old\n");
  ASSERT_EQ(chmod(path().c_str(), 0600), 0);
  // One byte over the limit is refused before the directory is opened, so the old file is not
  // touched.
  StateWrite too_large = write(std::string(STATE_FILE_MAX_BYTES + 1, 'x'));
  EXPECT_FALSE(too_large.ok);
  EXPECT_EQ(too_large.reason, "it would be larger than 4096 bytes");
  EXPECT_EQ(contents(path()), "old\n");

  // A file where a directory should be.
  const std::string file = path();
  // file was taken first because path() follows here_. The directories above exist and pass with
  // EEXIST; only the mkdir below the plain file fails.
  here_.directory = file + "/below";
  StateWrite beneath_a_file = write("text\n");
  EXPECT_FALSE(beneath_a_file.ok);
  EXPECT_EQ(beneath_a_file.reason, "cannot create the directory " + file + "/below: Not a directory");

  // Without any value the location has no directory, and the write returns the location's own
  // reason unchanged.
  StateWrite nowhere = state_file_write(state_location_from(nullptr, nullptr, nullptr, nullptr), "x", "text\n");
  EXPECT_FALSE(nowhere.ok);
  EXPECT_EQ(nowhere.reason, "there is no home directory to keep it in (set HOME or XDG_STATE_HOME)");
}

TEST_F(StateFileTest, AKilledRunsTemporaryFileIsRemovedByTheNextWrite) {
  fs::create_directories(here_.directory);
  fs::permissions(here_.directory, fs::perms::owner_all);
  // What a run killed between making its temporary file and the rename leaves; the others are not
  // this file's.
  put(here_.directory + "/console-rhythm.tmp-Ab12Cd", "half");
  put(here_.directory + "/other.tmp-Ab12Cd", "theirs");
  put(here_.directory + "/console-rhythm.tmp-Ab12C", "theirs");
  // Only the first leftover matches this file's name followed by .tmp- and six characters. The
  // second belongs to another name and the third has five characters, so both must stay.
  ASSERT_TRUE(write("text\n").ok);
  EXPECT_EQ(entries(), (std::set<std::string>{"console-rhythm", "other.tmp-Ab12Cd", "console-rhythm.tmp-Ab12C"}));
  EXPECT_EQ(contents(path()), "text\n");
}

TEST_F(StateFileTest, AnUnprivilegedUserCannotWriteWhereTheyMayNot) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as an unprivileged user";
  // root's own directory, safe but not the child's to write; and one the child makes itself.
  fs::create_directories(here_.directory);
  ASSERT_EQ(chmod(here_.directory.c_str(), 0755), 0);
  // The child has to be able to make root_/nobody as an unprivileged user.
  ASSERT_EQ(chmod(root_.c_str(), 0777), 0);
  const std::string target = path();
  const std::string own = root_ + "/nobody/state/qm4270";
  // The block runs in a child process, so the parent stays root. Groups are given up before the
  // user, since after setuid the child could no longer change them. The exit code tells which step
  // failed: 96 the change of user, 97 the expected refusal in root's directory, 98 the write to
  // its own, 99 reading that back.
  EXPECT_EXIT(
      {
        const passwd* nobody = getpwnam("nobody");
        if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 ||
            setuid(nobody->pw_uid) != 0) {
          _exit(96);
        }
        StateWrite refused = state_file_write(here_, CONSOLE_MEMORY_FILE, "text\n");
        if (refused.ok || refused.reason != "cannot write " + target + ": Permission denied") _exit(97);
        StateLocation mine;
        mine.directory = own;
        if (!state_file_write(mine, CONSOLE_MEMORY_FILE, "mine\n").ok) _exit(98);
        StateRead read = state_file_read(own + "/console-rhythm");
        _exit(read.status == StateReadStatus::found && read.text == "mine\n" ? 0 : 99);
      },
      ::testing::ExitedWithCode(0), "");
  // The child shares the file system but not memory, so its work is judged here by what is on
  // disk.
  EXPECT_FALSE(fs::exists(target));
  // The child's file is its own: root does not trust it.
  EXPECT_EQ(state_file_read(own + "/console-rhythm").reason, "it belongs to user 65534");
}

}  // namespace
