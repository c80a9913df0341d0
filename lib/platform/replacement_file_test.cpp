// The order in which a file is put into place reaches the disk. This binary defines fsync and
// renameat itself, so every call the writers make comes here first and is recorded on its way
// to the C library's own.
#include "platform/replacement_file.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/state_file.h"

namespace fs = std::filesystem;

namespace {

// One recorded call. The inode identifies the file across the rename, when its name changes but
// its inode does not.
struct Event {
  enum Kind { sync_file, sync_directory, rename } kind;
  ino_t inode = 0;  // of what was synced; for a rename, of the file renamed
};

// Set only around the write under test, so calls made outside it leave no events.
bool recording = false;
std::vector<Event> events;

// RTLD_NEXT looks past this binary's own definition; an ordinary lookup could find the wrapper
// again and recurse without end.
template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

// C linkage gives the wrapper the library's symbol name. The event is recorded before the real
// call, so it marks an attempt, whether or not that succeeds.
extern "C" int fsync(int fd) {
  static const auto real = next_definition<int (*)(int)>("fsync");
  struct stat st {};
  if (recording && fstat(fd, &st) == 0) {
    events.push_back({S_ISDIR(st.st_mode) ? Event::sync_directory : Event::sync_file, st.st_ino});
  }
  return real(fd);
}

extern "C" int renameat(int from_dir, const char* from, int to_dir, const char* to) {
  static const auto real = next_definition<int (*)(int, const char*, int, const char*)>("renameat");
  struct stat st {};
  // Looked up before the real call, since afterwards the old name is gone. A symbolic link would
  // be recorded as itself, not as its target.
  if (recording && fstatat(from_dir, from, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    events.push_back({Event::rename, st.st_ino});
  }
  return real(from_dir, from, to_dir, to);
}

namespace {

// Gives 0 when the path cannot be examined.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(ReplacementFileTest, TheFileIsSyncedThenRenamedThenTheDirectorySynced) {
  std::string templ = fs::temp_directory_path().string() + "/replacement-XXXXXX";
  ASSERT_NE(mkdtemp(templ.data()), nullptr);
  const std::string dir = templ;
  struct Case {
    const char* name;
    std::function<bool()> write;
  };
  const Case cases[] = {
      {"a state file", [&] { return state_file_write(StateLocation{dir, ""}, "console-rhythm", "text\n").ok; }},
      {"an export",
       [&] {
         AtomicFile file;
         return file.open(dir + "/console-rhythm", "w") && fputs("text\n", file.stream()) >= 0 && file.commit();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The order matters: the first pass removes the file and writes it anew, and the second finds
    // that file in place and replaces it.
    for (bool replacing : {false, true}) {
      SCOPED_TRACE(replacing ? "replacing a file" : "a new file");
      if (!replacing) fs::remove(dir + "/console-rhythm");
      events.clear();
      recording = true;
      const bool written = c.write();
      recording = false;
      ASSERT_TRUE(written);

      // Read after the write: the name now leads to the former temporary file, whose inode the
      // sync and the rename recorded.
      const ino_t file = inode_of(dir + "/console-rhythm");
      const std::vector<Event> expected = {
          {Event::sync_file, file}, {Event::rename, file}, {Event::sync_directory, inode_of(dir)}};
      // An extra sync or rename fails here too, and stopping on a mismatch keeps the loop below
      // within events.
      ASSERT_EQ(events.size(), expected.size());
      for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(events[i].kind, expected[i].kind) << "step " << i;
        EXPECT_EQ(events[i].inode, expected[i].inode) << "step " << i;
      }
    }
  }
  fs::remove_all(dir);
}

}  // namespace
