#pragma once
// An output file that appears under its name only when it is complete.
// It is put into place by a ReplacementFile (platform/replacement_file.h), so a failed or
// interrupted run never leaves a half-written file that looks finished, and no temporary file.
// A replaced file's permission bits, owner and group carry over to the new one (owner and group
// where the process may set them); through a symbolic link the file it names is replaced.
// Two kinds of target are written where they are instead: devices and pipes (/dev/full,
// /dev/stdout), and a writable file in a directory where no temporary file may be made. Such a
// file keeps its old content until commit: the new content is held in memory, and commit empties
// the file before the first new byte goes in, so a failed or interrupted commit leaves it empty,
// never new content over old (a process killed outright during that write may leave the start of
// the new content, nothing else).

#include <cstdio>
#include <string>

#include "platform/replacement_file.h"

// The reason to give a user for an open of path that failed with error: the system's text, clearer
// for an empty path and a pipe with no reader.
const char* atomic_file_reason(const std::string& path, int error);

class AtomicFile {
 public:
  AtomicFile() = default;
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  // Creates the temporary file beside path, opened with mode ("w" or "wb").
  // Returns false, with errno set, when it cannot be created, when path is empty (ENOENT), when
  // it names an existing file this process may not write (EACCES), or a pipe nothing reads (ENXIO).
  bool open(const std::string& path, const char* mode);
  // The stream to write to while open, else nullptr.
  FILE* stream() const { return stream_; }
  // Flushes, syncs and closes the stream, then renames the file into place.
  // Returns false, with errno set and the temporary file removed, when any step failed
  // or an earlier write on the stream failed.
  bool commit();
  // Closes and removes the temporary file; the target is left as it was.
  void abandon();

  const std::string& path() const { return path_; }

 private:
  enum class Kind { none, replacement, in_place, direct };
  bool open_direct(const std::string& target, const char* mode);
  bool open_in_place(const std::string& target);
  bool commit_in_place();
  void release();

  Kind kind_ = Kind::none;
  std::string path_;
  ReplacementFile replacement_;
  // The stream of whichever kind is open; the replacement's own stream belongs to it.
  FILE* stream_ = nullptr;
  // In place: the target, while the content waits in buffer_.
  int fd_ = -1;
  char* buffer_ = nullptr;
  size_t buffer_size_ = 0;
};
