/*
 * Runs AtomicFile against real files, devices, signals and child processes, then checks what is
 * left on disk. The fixture gives a test its own directory, so listing it shows the target and
 * also a stray temporary file. Steps that drop privileges, cap file sizes or end in a signal run
 * in a child process, which reports through its exit code or the signal that ends it, while the
 * parent keeps its rights and inspects the result. Replacement and rewriting in place are told
 * apart by inode number: a rename brings in a new inode, a rewrite keeps the old one. Tests that
 * need files of another user skip themselves, or single cases, without root.
 */
#include "platform/atomic_file.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the X's inside templ itself, so dir_ is taken from it only after the call has
  // succeeded.
  void SetUp() override {
    std::string templ = base_directory() + "/atomic-file-XXXXXX";
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // SetUp calls this after construction is finished, so an override in a derived fixture moves the
  // whole test directory.
  virtual std::string base_directory() const { return fs::temp_directory_path().string(); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  // Names directly inside dir_, without descending into subdirectories. Comparing the whole set
  // catches a leftover temporary file whatever its name is.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) names.insert(e.path().filename().string());
    return names;
  }

  // A missing file gives the same empty string as an empty one, so tests that expect no content
  // also check entries() for the name.
  static std::string contents(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  // Rewrites an existing file under its old inode, mode and owner, which is why loops that reuse a
  // name set mode and owner again. The unnamed stream closes at the end of the statement, so the
  // bytes are in the file on return.
  static void put(const std::string& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
  }

  std::string dir_;
};

// Ends a death-test child's privileges: the tests run as root, who may replace anything.
void become_nobody() {
  const passwd* nobody = getpwnam("nobody");
  // The order matters: groups and gid can be changed only while the process is still root, so
  // setuid comes last. A failure ends the child, since going on as root would make the permission
  // checks meaningless.
  if (nobody == nullptr || setgroups(0, nullptr) != 0 || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) {
    _exit(96);
  }
}

// Caps the size of any file this process writes; past it writes fail with EFBIG,
// or SIGXFSZ ends the process when it keeps its default action.
void limit_file_size(rlim_t bytes) {
  // Soft and hard limit are lowered together, which needs no privilege, so this also works after
  // become_nobody(). The zero core limit keeps a death by SIGXFSZ from leaving a core file.
  rlimit size{bytes, bytes};
  rlimit no_core{0, 0};
  if (setrlimit(RLIMIT_FSIZE, &size) != 0 || setrlimit(RLIMIT_CORE, &no_core) != 0) _exit(95);
}

// A process that writes path through an AtomicFile and stays alive, its temporary file open,
// until the object is destroyed.
class LiveWriter {
 public:
  // Two pipes keep parent and child in step: the child reports on ready once its bytes are
  // flushed, then blocks on finish until the parent closes the other end. The constructor returns
  // only after that report, so the temporary file already exists when running() is true.
  explicit LiveWriter(const std::string& path) {
    int ready[2];
    int finish[2];
    if (pipe(ready) != 0 || pipe(finish) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      // If the child kept this write end open, its read on finish would never see end of file and
      // the destructor would wait for ever.
      close(finish[1]);
      AtomicFile file;
      char opened = file.open(path, "w") && fputs("still being written", file.stream()) >= 0 &&
                            fflush(file.stream()) == 0
                        ? 'y'
                        : 'n';
      if (write(ready[1], &opened, 1) != 1) _exit(97);
      char end = 0;
      // The parent sends nothing on finish; closing it makes this read return 0, which counts as
      // the normal end.
      if (read(finish[0], &end, 1) < 0) _exit(96);
      _exit(0);
    }
    // With the parent's copy closed, a child that dies early turns the read below into end of
    // file, and running_ stays false, instead of a hang.
    close(ready[1]);
    close(finish[0]);
    finish_ = finish[1];
    char opened = 'n';
    running_ = pid_ > 0 && read(ready[0], &opened, 1) == 1 && opened == 'y';
    close(ready[0]);
  }
  ~LiveWriter() {
    // Closing must come before waitpid: the child leaves its read only when this end is gone.
    if (finish_ >= 0) close(finish_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  // A copy would close the same descriptor and wait for the same child a second time.
  LiveWriter(const LiveWriter&) = delete;
  LiveWriter& operator=(const LiveWriter&) = delete;
  bool running() const { return running_; }

 private:
  // The -1 here and in finish_ mean nothing to wait for or close, as after a failed pipe or fork.
  pid_t pid_ = -1;
  int finish_ = -1;
  bool running_ = false;
};

TEST_F(AtomicFileTest, AppearsOnlyOnCommitWithAllItsBytes) {
  // Larger than a stdio buffer, so part of it is still unflushed when commit runs.
  std::string data(200000, '\0');
  // Since 7 is odd, the low byte runs through all 256 values before it repeats (i = 36 gives 252,
  // i = 37 gives 259, stored as 3), so a dropped or shifted block shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  AtomicFile file;
  ASSERT_TRUE(file.open(path("image.bin"), "wb"));
  ASSERT_EQ(fwrite(data.data(), data.size(), 1, file.stream()), 1u);
  EXPECT_FALSE(fs::exists(path("image.bin")));
  EXPECT_EQ(entries().size(), 1u);  // the temporary file, beside the target

  ASSERT_TRUE(file.commit());
  EXPECT_EQ(file.stream(), nullptr);
  EXPECT_EQ(entries(), std::set<std::string>{"image.bin"});
  EXPECT_EQ(contents(path("image.bin")), data);
}

TEST_F(AtomicFileTest, CommittedFileHasTheUsualPermissions) {
  // Fixes the mask so the result does not depend on the caller's: 0666 without the bits of 022 is
  // 0644.
  mode_t old = umask(022);
  AtomicFile file;
  ASSERT_TRUE(file.open(path("out"), "w"));
  ASSERT_TRUE(file.commit());
  umask(old);
  struct stat st {};
  ASSERT_EQ(stat(path("out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(AtomicFileTest, CommitReplacesAnExistingFile) {
  // Longer than the new text on purpose: writing over it without replacing or emptying it would
  // leave "new and longer content".
  put(path("out"), "old and longer content");
  AtomicFile file;
  ASSERT_TRUE(file.open(path("out"), "w"));
  fputs("new", file.stream());
  ASSERT_TRUE(file.commit());
  EXPECT_EQ(contents(path("out")), "new");
  EXPECT_EQ(entries(), std::set<std::string>{"out"});
}

TEST_F(AtomicFileTest, ReplacementKeepsTheOldFilesModeOwnerAndGroup) {
  struct Case {
    const char* name;
    mode_t mode;
    bool owned_by_nobody;
  };
  const Case cases[] = {
      {"private export", 0600, false},
      {"shared with the group", 0664, false},
      {"another user's file", 0640, true},
  };
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owned_by_nobody && geteuid() != 0) continue;  // only root may give a file away
    put(path("out"), "old");
    ASSERT_EQ(chmod(path("out").c_str(), c.mode), 0);
    if (c.owned_by_nobody) {
      ASSERT_EQ(chown(path("out").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    struct stat old {};
    ASSERT_EQ(stat(path("out").c_str(), &old), 0);

    // With this mask a brand new file would get 0644, so the 0664 case passes only if the mode
    // comes from the old file.
    mode_t mask = umask(022);
    AtomicFile file;
    bool opened = file.open(path("out"), "w");
    if (opened) fputs("new", file.stream());
    bool committed = opened && file.commit();
    umask(mask);
    // Asserted only after the mask is restored, because a failed ASSERT returns at once and would
    // leave the changed mask to later tests.
    ASSERT_TRUE(committed);

    struct stat now {};
    ASSERT_EQ(stat(path("out").c_str(), &now), 0);
    EXPECT_EQ(contents(path("out")), "new");
    EXPECT_NE(now.st_ino, old.st_ino);  // replaced, not rewritten
    EXPECT_EQ(now.st_mode & 07777, c.mode);
    EXPECT_EQ(now.st_uid, old.st_uid);
    EXPECT_EQ(now.st_gid, old.st_gid);
  }
}

TEST_F(AtomicFileTest, WritableFileInAnUnwritableDirectoryIsWrittenInPlace) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as an unprivileged user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string old = "an older and longer export\n";
  struct Case {
    const char* name;
    rlim_t size_limit;   // 0: none
    bool commit;         // else abandoned
    bool committed;
    std::string after;
  };
  // With a limit of 5 the first write takes "new c" and the next fails with EFBIG.
  // commit_in_place() then cuts the file back to nothing, hence the empty string.
  const Case cases[] = {
      {"committed", 0, true, true, "new content\n"},
      {"abandoned before a byte reached it", 0, false, false, old},
      // Half new, half old would pass for a whole file.
      {"write fails after bytes reached it", 5, true, false, ""},
  };
  // The directory stays root's and closed to others for writing, while the file below belongs to
  // nobody. So open() cannot make a temporary file but can open the target, which leads it to
  // open_in_place().
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(path("out"), old);
    ASSERT_EQ(chmod(path("out").c_str(), 0600), 0);
    ASSERT_EQ(chown(path("out").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    struct stat before {};
    ASSERT_EQ(stat(path("out").c_str(), &before), 0);
    // The statement runs in a child, so the dropped privileges, the ignored signal and the size
    // limit end with it. Exit code 99 means open() failed, 98 that commit() gave the wrong answer.
    EXPECT_EXIT(
        {
          become_nobody();
          signal(SIGXFSZ, SIG_IGN);
          if (c.size_limit) limit_file_size(c.size_limit);
          AtomicFile file;
          if (!file.open(path("out"), "w")) _exit(99);
          fputs("new content\n", file.stream());
          if (!c.commit) {
            file.abandon();
            _exit(0);
          }
          _exit(file.commit() == c.committed ? 0 : 98);
        },
        ::testing::ExitedWithCode(0), "");
    struct stat after {};
    ASSERT_EQ(stat(path("out").c_str(), &after), 0);
    EXPECT_EQ(entries(), std::set<std::string>{"out"});
    EXPECT_EQ(contents(path("out")), c.after);
    // The same inode shows the file was rewritten, not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, nobody->pw_uid);
  }
}

TEST_F(AtomicFileTest, ADirectoryThatMayBeWrittenButNotReadIsWrittenInto) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as an unprivileged user";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  put(path("out"), "old");
  ASSERT_EQ(chown(path("out").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chown(dir_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  // Write and search but no read: opening the directory with O_RDONLY fails with EACCES and
  // open_directory_of() falls back to O_PATH, which is enough to create and rename files in it.
  ASSERT_EQ(chmod(dir_.c_str(), 0300), 0);
  struct stat before {};
  ASSERT_EQ(stat(path("out").c_str(), &before), 0);
  EXPECT_EXIT(
      {
        become_nobody();
        AtomicFile file;
        if (!file.open(path("out"), "w")) _exit(99);
        fputs("new", file.stream());
        _exit(file.commit() ? 0 : 98);
      },
      ::testing::ExitedWithCode(0), "");
  ASSERT_EQ(chmod(dir_.c_str(), 0700), 0);
  struct stat after {};
  ASSERT_EQ(stat(path("out").c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);  // replaced, not rewritten in place
  EXPECT_EQ(contents(path("out")), "new");
  EXPECT_EQ(entries(), std::set<std::string>{"out"});
}

TEST_F(AtomicFileTest, WithoutWriteAccessNothingIsCreatedOrReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as an unprivileged user";
  struct Case {
    const char* name;
    mode_t directory_mode;
    bool existing;  // a read-only file of root's
  };
  // The first case fails when the temporary file is refused and there is no existing file to fall
  // back on. The other two fail at the faccessat check before the directory is touched, so even a
  // directory open to everyone does not let a read-only file be replaced.
  const Case cases[] = {
      {"unwritable directory, no file", 0755, false},
      {"unwritable directory, read-only file", 0755, true},
      {"writable directory, read-only file", 0777, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("out"));
    if (c.existing) put(path("out"), "keep me");
    ASSERT_EQ(chmod(dir_.c_str(), c.directory_mode), 0);
    EXPECT_EXIT(
        {
          become_nobody();
          AtomicFile file;
          errno = 0;
          bool opened = file.open(path("out"), "w");
          _exit(opened ? 98 : errno == EACCES ? 0 : 97);
        },
        ::testing::ExitedWithCode(0), "");
    if (c.existing) {
      EXPECT_EQ(entries(), std::set<std::string>{"out"});
      EXPECT_EQ(contents(path("out")), "keep me");
    } else {
      EXPECT_TRUE(entries().empty());
    }
  }
}

TEST_F(AtomicFileTest, ThroughASymlinkTheFileIsReplacedAndTheLinkKept) {
  put(path("real"), "old");
  fs::create_symlink(path("real"), path("link"));
  AtomicFile file;
  ASSERT_TRUE(file.open(path("link"), "w"));
  fputs("new", file.stream());
  ASSERT_TRUE(file.commit());
  // Renaming onto the link's own name would have turned it into a regular file and left "old" in
  // real; open() avoids that by resolving the path first.
  EXPECT_TRUE(fs::is_symlink(path("link")));
  EXPECT_EQ(contents(path("real")), "new");
  EXPECT_EQ(entries(), (std::set<std::string>{"link", "real"}));
}

TEST_F(AtomicFileTest, UncommittedFileLeavesNothingAndTheTargetUntouched) {
  struct Case {
    const char* name;
    bool existing;
    bool explicit_abandon;
  };
  const Case cases[] = {
      {"abandon, no target", false, true},
      {"abandon, existing target", true, true},
      {"destroyed, no target", false, false},
      {"destroyed, existing target", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path("out"));
    if (c.existing) put(path("out"), "keep me");
    {
      AtomicFile file;
      ASSERT_TRUE(file.open(path("out"), "w"));
      fputs("half written", file.stream());
      // Pushes the bytes out of the stdio buffer, so abandoning has a file with content to get rid
      // of.
      fflush(file.stream());
      if (c.explicit_abandon) {
        file.abandon();
        EXPECT_EQ(file.stream(), nullptr);
        // After abandon() there is no stream, so commit() reports failure instead of a file that
        // was never put in place.
        EXPECT_FALSE(file.commit());
      }
    }
    if (c.existing) {
      EXPECT_EQ(entries(), std::set<std::string>{"out"});
      EXPECT_EQ(contents(path("out")), "keep me");
    } else {
      EXPECT_TRUE(entries().empty());
    }
  }
}

TEST_F(AtomicFileTest, TargetInAMissingDirectoryFailsToOpen) {
  AtomicFile file;
  errno = 0;
  EXPECT_FALSE(file.open(path("missing/out"), "w"));
  // Only EACCES leads to a second attempt at opening the directory, so the ENOENT of the missing
  // one reaches the caller.
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(file.stream(), nullptr);
  EXPECT_TRUE(entries().empty());
}

TEST_F(AtomicFileTest, FullDeviceFailsAtCommit) {
  // A short write stays in the stdio buffer until commit flushes it.
  AtomicFile file;
  // A character device, so open() takes the direct path; writes to it fail with ENOSPC.
  ASSERT_TRUE(file.open("/dev/full", "wb"));
  fputs("abc", file.stream());
  errno = 0;
  EXPECT_FALSE(file.commit());
  EXPECT_EQ(errno, ENOSPC);
}

TEST_F(AtomicFileTest, AnEarlierFailedWriteStillFailsTheCommit) {
  // A write larger than the buffer fails at once; commit must not forget it.
  AtomicFile file;
  ASSERT_TRUE(file.open("/dev/full", "wb"));
  std::string data(65536, 'x');
  EXPECT_NE(fwrite(data.data(), data.size(), 1, file.stream()), 1u);
  // commit() learns of the earlier failure from ferror(), whose flag stays set on the stream even
  // if the final flush succeeds.
  EXPECT_FALSE(file.commit());
}

TEST_F(AtomicFileTest, CommitFailingOnARegularFileKeepsTheOldFile) {
  struct Case {
    const char* name;
    size_t bytes;
  };
  // 3000 bytes wait in the stdio buffer until commit flushes them; 200000 fail while being written.
  const Case cases[] = {{"fails at commit", 3000}, {"fails while written", 200000}};
  // Written once, outside the loop: both cases must leave it intact. The child ignores SIGXFSZ, so
  // passing the 1000 byte limit shows up as a failed write instead of ending the process.
  put(path("out"), "keep me");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          signal(SIGXFSZ, SIG_IGN);
          limit_file_size(1000);
          AtomicFile file;
          if (!file.open(path("out"), "w")) _exit(99);
          std::string data(c.bytes, 'n');
          size_t written = fwrite(data.data(), data.size(), 1, file.stream());
          (void)written;
          _exit(file.commit() ? 98 : 0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(entries(), std::set<std::string>{"out"});
    EXPECT_EQ(contents(path("out")), "keep me");
  }
}

TEST_F(AtomicFileTest, SizeLimitSignalRemovesTheTemporaryFile) {
  put(path("out"), "keep me");
  // SIGXFSZ keeps its default action here and strikes when commit() flushes the 3000 bytes. The
  // child must still be seen to die of that signal, yet its temporary file must be gone; exit code
  // 98 would mean that commit() returned.
  EXPECT_EXIT(
      {
        limit_file_size(1000);
        AtomicFile file;
        if (!file.open(path("out"), "w")) _exit(99);
        fputs(std::string(3000, 'n').c_str(), file.stream());
        file.commit();
        _exit(98);
      },
      ::testing::KilledBySignal(SIGXFSZ), "");
  EXPECT_EQ(entries(), std::set<std::string>{"out"});
  EXPECT_EQ(contents(path("out")), "keep me");
}

TEST_F(AtomicFileTest, FailedRenameLeavesNoTemporaryFile) {
  // The name turns into a directory while the file is written.
  AtomicFile file;
  ASSERT_TRUE(file.open(path("out"), "w"));
  fputs("new", file.stream());
  // open() found nothing under this name, so the clash comes up only at the rename, which cannot
  // put a file over a directory and fails with EISDIR.
  fs::create_directory(path("out"));
  put(path("out/inside"), "theirs");
  errno = 0;
  EXPECT_FALSE(file.commit());
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(entries(), std::set<std::string>{"out"});
  EXPECT_EQ(contents(path("out/inside")), "theirs");
}

TEST_F(AtomicFileTest, FailedRenameKeepsTheOldFile) {
  // In a sticky directory such as /tmp a user may write another user's file but not replace it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to set up a file owned by another user";
  // With the sticky bit, only the owner of the file or directory, or root, may rename over an
  // entry. The child can write the 0666 file and create its temporary one, so open() succeeds and
  // commit() fails with EPERM; the fallback to writing in place is chosen in open() alone.
  ASSERT_EQ(chmod(dir_.c_str(), 01777), 0);
  put(path("out"), "keep me");
  ASSERT_EQ(chmod(path("out").c_str(), 0666), 0);
  EXPECT_EXIT(
      {
        become_nobody();
        AtomicFile file;
        if (!file.open(path("out"), "w")) _exit(99);
        fputs("new", file.stream());
        errno = 0;
        bool committed = file.commit();
        _exit(committed ? 98 : errno == EPERM ? 0 : 97);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(entries(), std::set<std::string>{"out"});
  EXPECT_EQ(contents(path("out")), "keep me");
}

TEST_F(AtomicFileTest, ProcessEndingBeforeCommitRemovesTheTemporaryFile) {
  put(path("out"), "keep me");
  // exit() does not destroy local objects, so ~AtomicFile does not run here. The temporary file
  // has to be removed by other means, and likewise for SIGTERM below.
  EXPECT_EXIT(
      {
        AtomicFile file;
        if (!file.open(path("out"), "w")) _exit(99);
        fputs("half written", file.stream());
        exit(3);
      },
      ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(
      {
        AtomicFile file;
        if (!file.open(path("out"), "w")) _exit(99);
        fputs("half written", file.stream());
        raise(SIGTERM);
        _exit(98);
      },
      ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_EQ(entries(), std::set<std::string>{"out"});
  EXPECT_EQ(contents(path("out")), "keep me");
}

TEST_F(AtomicFileTest, OpeningRemovesOnlyTheTemporaryFilesOfKilledRuns) {
  // Stays alive to the end of the test, so its temporary file is in use during both later opens.
  LiveWriter live(path("out"));
  ASSERT_TRUE(live.running());
  ASSERT_EQ(entries().size(), 1u);
  const std::string live_temp = *entries().begin();

  // Killed while writing: the one way a temporary file outlives its run. Its own open keeps the
  // live writer's file.
  EXPECT_EXIT(
      {
        AtomicFile file;
        if (!file.open(path("out"), "w")) _exit(99);
        fputs("half written", file.stream());
        fflush(file.stream());
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  // Two names are expected, the live writer's and the killed child's; taking out the known one
  // identifies the leftover.
  std::set<std::string> names = entries();
  ASSERT_EQ(names.size(), 2u);
  ASSERT_EQ(names.count(live_temp), 1u);
  names.erase(live_temp);
  const std::string leftover = *names.begin();

  enum class Make { file, file_of_nobody, symlink, fifo, directory };
  struct Case {
    const char* name;
    // The first four names have six letters or digits after "out.tmp-" but are the wrong kind of
    // entry or another user's. The rest are plain files whose names differ in the length or
    // characters of the ending, in the separator, or in the target they belong to.
    Make make;
  };
  // Each of these is kept.
  const Case cases[] = {
      {"out.tmp-Other1", Make::file_of_nobody},
      {"out.tmp-Link01", Make::symlink},
      {"out.tmp-Fifo01", Make::fifo},  // must not even be opened: that would block
      {"out.tmp-Dir001", Make::directory},
      {"out.tmp-1234567", Make::file},
      {"out.tmp-12345", Make::file},
      {"out.tmp-ab.cd", Make::file},
      {"out.tmp.ABC123", Make::file},
      {"out.csv.tmp-ABC123", Make::file},
      {"other.tmp-ABC123", Make::file},
      {"xout.tmp-ABC123", Make::file},
  };
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  // The target of the symlink case; its content is checked at the end to show that nothing was
  // done through the link.
  put(path("victim"), "linked to");
  std::vector<std::string> kept = {live_temp, "victim"};
  for (const Case& c : cases) {
    const std::string file = path(c.name);
    switch (c.make) {
      case Make::file:
        put(file, "theirs");
        break;
      case Make::file_of_nobody:
        // Continues the for loop, not just the switch, so a case that was not set up is not added
        // to kept either.
        if (geteuid() != 0) continue;  // only root may give a file away
        put(file, "theirs");
        ASSERT_EQ(chown(file.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
        break;
      case Make::symlink:
        fs::create_symlink(path("victim"), file);
        break;
      case Make::fifo:
        ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
        break;
      case Make::directory:
        fs::create_directory(file);
        break;
    }
    kept.push_back(c.name);
  }

  AtomicFile file;
  ASSERT_TRUE(file.open(path("out"), "w"));
  fputs("new", file.stream());
  ASSERT_TRUE(file.commit());

  names = entries();
  EXPECT_EQ(names.count(leftover), 0u) << leftover;
  for (const std::string& name : kept) EXPECT_EQ(names.count(name), 1u) << name;
  // The exact count also rules out a temporary file left by this last run: as root, 11 cases, the
  // live file and victim make 13, plus the target 14.
  EXPECT_EQ(names.size(), kept.size() + 1);  // and the target
  EXPECT_EQ(contents(path("out")), "new");
  EXPECT_EQ(contents(path(live_temp)), "still being written");
  EXPECT_TRUE(fs::is_symlink(path("out.tmp-Link01")));
  EXPECT_EQ(contents(path("victim")), "linked to");
}

// A file rewritten in place, in a directory the writer may not write, while the writer is stopped.
class InPlaceRewriteTest : public AtomicFileTest {
 protected:
  void SetUp() override {
    // Must run first, because it creates dir_, whose mode is changed below. Skipping in SetUp
    // keeps the test body from running.
    AtomicFileTest::SetUp();
    if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as an unprivileged user";
    nobody_ = getpwnam("nobody");
    ASSERT_NE(nobody_, nullptr);
    ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  }

  void put_old(const std::string& text) {
    put(path("out"), text);
    ASSERT_EQ(chmod(path("out").c_str(), 0600), 0);
    ASSERT_EQ(chown(path("out").c_str(), nobody_->pw_uid, nobody_->pw_gid), 0);
  }

  // Points into storage that getpwnam reuses. The later calls in become_nobody() happen in child
  // processes and leave the parent's copy alone.
  const passwd* nobody_ = nullptr;
};

TEST_F(InPlaceRewriteTest, StoppedBeforeOrDuringTheWriteLeavesTheOldFileOrAnEmptyOne) {
  const std::string old = "an older and longer export\n";
  struct Case {
    const char* name;
    int signal;        // ends the child
    rlim_t size_limit;  // 0: none; else the write is stopped by SIGXFSZ after these bytes
    std::string after;
  };
  // SIGKILL arrives before commit(), when the text is only in the memory buffer. With SIGXFSZ the
  // child dies inside write_all(), so the truncation that follows a failed write in
  // commit_in_place() is not reached; the file has to be emptied as the signal ends the process.
  const Case cases[] = {
      // The new content is not complete yet, so nothing of it has reached the file.
      {"killed while the content is produced", SIGKILL, 0, old},
      // Without emptying it first this leaves "new c".
      {"stopped by a signal part way through the write", SIGXFSZ, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put_old(old);
    EXPECT_EXIT(
        {
          become_nobody();
          if (c.size_limit) limit_file_size(c.size_limit);
          AtomicFile file;
          if (!file.open(path("out"), "w")) _exit(99);
          fputs("new content\n", file.stream());
          if (c.signal == SIGKILL) raise(SIGKILL);
          file.commit();
          _exit(98);
        },
        ::testing::KilledBySignal(c.signal), "");
    EXPECT_EQ(entries(), std::set<std::string>{"out"});
    EXPECT_EQ(contents(path("out")), c.after);
  }
}

class InPlaceKillTest : public InPlaceRewriteTest {
 protected:
  // In memory the write is most of a rewrite, so most kills land in it; on a disk the sync is.
  std::string base_directory() const override {
    return fs::is_directory("/dev/shm") ? "/dev/shm" : InPlaceRewriteTest::base_directory();
  }
};

TEST_F(InPlaceKillTest, KilledWhileRewritingNeverLeavesNewBytesOverOld) {
  // The child rewrites the file over and over, one letter's worth at a time, until it is killed;
  // the kills land at different points of the rewrite, many of them inside the write itself.
  constexpr size_t size = 4 << 20;
  // Counts rounds that ended with a file neither empty nor full length. It is only recorded, not
  // checked, since where a kill lands depends on timing.
  int inside_the_write = 0;
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Starts the round from a full file of a letter the child does not write, so old bytes can be
    // told from new ones.
    put_old(std::string(size, 'o'));
    // A plain fork instead of EXPECT_EXIT, because the parent has to choose the moment of the
    // kill.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      become_nobody();
      // Rewrites alternate between two letters, so leftovers of the previous rewrite show up as
      // well as those of the original file.
      const std::string content[] = {std::string(size, 'a'), std::string(size, 'b')};
      for (int i = 0;; ++i) {
        AtomicFile file;
        if (!file.open(path("out"), "wb")) _exit(99);
        const std::string& next = content[i % 2];
        if (fwrite(next.data(), next.size(), 1, file.stream()) != 1 || !file.commit()) _exit(98);
      }
    }
    // Delays grow from 20 ms in round 0 to 60.7 ms in round 11, spreading the kills over different
    // points of the rewrite.
    usleep(static_cast<useconds_t>(20000 + 3700 * round));
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child that ended by itself, with 98 or 99 after a failed open, write or commit, fails here
    // instead of passing as a kill.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with " << status;

    const std::string after = contents(path("out"));
    EXPECT_EQ(entries(), std::set<std::string>{"out"});
    // Empty is a permitted result: the file is truncated before the first new byte is written.
    if (after.empty()) continue;
    // All one letter: the old file, or one rewrite's content or its start.
    EXPECT_EQ(std::count(after.begin(), after.end(), after[0]), static_cast<long>(after.size()))
        << "a mix of " << std::string(1, after[0]) << " and others, " << after.size() << " bytes";
    // A shortened file is accepted for 'a' and 'b', as the start of a rewrite, but 'o' must have
    // its full length: the old content is dropped as a whole, not cut part way.
    EXPECT_TRUE(after[0] == 'a' || after[0] == 'b' || after == std::string(size, 'o'));
    if (after.size() < size) ++inside_the_write;
  }
  RecordProperty("killed_inside_the_write", inside_the_write);
}

}  // namespace
