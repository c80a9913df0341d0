#pragma once
// An output file that appears under its name only when it is complete.
// It is written as a temporary file beside the target and renamed into place on commit,
// so a failed or interrupted run never leaves a half-written file that looks finished.
// The temporary file is removed when the object is abandoned, destroyed uncommitted,
// or when the process ends early (the fatal path, the end of main, a terminating signal).
// A replaced file's permission bits, owner and group carry over to the new one (owner and group
// where the process may set them). Two kinds of target are written where they are instead:
// devices and pipes (/dev/full, /dev/stdout), and a writable file in a directory where no
// temporary file may be made; such a file is truncated to the new content on commit and emptied
// when a write or commit fails after bytes reached it, so it never mixes new and old content.

#include <cstdio>
#include <string>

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
  // Closes and removes the temporary file; the target is left as it was
  // (a file written in place is emptied if bytes had reached it).
  void abandon();

  const std::string& path() const { return path_; }

 private:
  enum class Kind { none, replacement, in_place, direct };
  bool open_direct(const std::string& target, const char* mode);
  bool open_in_place(const std::string& target, const char* mode);
  void discard_in_place();

  Kind kind_ = Kind::none;
  std::string path_;
  std::string temp_path_;
  FILE* stream_ = nullptr;
};
