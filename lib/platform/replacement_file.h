#pragma once
// The one way a file is put into place: a new file, name.tmp-XXXXXX, is written beside the name in
// a directory the caller has opened, synced, renamed over the name, and the directory synced, so
// the name holds either the old file or the whole new one, after a power cut too. The exports and
// the state files both go through it; what each checks before (owners, modes, links) stays theirs.
// The temporary file is locked while its writer lives and removed when the object is abandoned or
// destroyed uncommitted, or the process ends first (the fatal path, the end of main, a terminating
// signal); making one removes the temporary files beside it that killed runs left, and no other.

#include <sys/types.h>

#include <cstdio>
#include <string>

class ReplacementFile {
 public:
  ReplacementFile() = default;
  ~ReplacementFile();
  ReplacementFile(const ReplacementFile&) = delete;
  ReplacementFile& operator=(const ReplacementFile&) = delete;

  // Makes the temporary file for name in the directory dir_fd (duplicated: the caller keeps its
  // own), mode 0600 less the umask, and opens a stream on it with mode ("w" or "wb"). dir_fd may
  // be an O_PATH descriptor of a directory the process may not read; then no leftovers are looked
  // for and the directory is not synced. Returns false with errno set; nothing is left behind.
  bool open(int dir_fd, const std::string& name, const char* mode);
  // The new file while open, else nullptr and -1. Its mode and owner are the caller's to set.
  FILE* stream() const { return stream_; }
  int fd() const { return lock_fd_; }
  // Flushes, syncs and closes the file, renames it over the name, then syncs the directory.
  // Returns false with errno set and the temporary file removed (the name untouched) when any
  // step before the rename failed, an earlier write on the stream failed, or the rename did.
  bool commit();
  // Closes and removes the temporary file; the name is left as it was.
  void abandon();

 private:
  void release();

  FILE* stream_ = nullptr;
  // A second descriptor of the temporary file that keeps it locked from the stream's close until
  // it is renamed or removed.
  int lock_fd_ = -1;
  int dir_fd_ = -1;
  std::string name_;
  std::string temp_name_;
};

// While fd is not -1, a signal that ends the process empties the file fd, rather than leave the
// start of its new content looking like the whole (a file rewritten in place). One at a time.
void replacement_mark_rewrite(int fd);
