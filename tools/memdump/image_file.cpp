/*
 * Writes the image through an AtomicFile and commits it only after a full write.
 */
#include "image_file.h"

#include <cerrno>

bool open_image_file(AtomicFile& file, const char* path) { return file.open(path, "wb"); }

bool write_image_file(const uint8_t* data, size_t length, AtomicFile& file) {
  if (file.stream() == nullptr) {
    errno = EBADF;
    return false;
  }
  if (fwrite(data, length, 1, file.stream()) != 1) {
    // Saved first, so that abandon() cannot change the reported errno; zero becomes EIO.
    int saved = errno ? errno : EIO;
    file.abandon();
    errno = saved;
    return false;
  }
  return file.commit();
}
