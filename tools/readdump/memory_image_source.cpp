#include "memory_image_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/fatal.h"
#include "station/station_backend.h"
#include "station/station_link.h"

namespace {

FILE* image = nullptr;
std::string image_path;

[[noreturn]] void fail_to_read(int error) {
  platform_fatal("Failed to read %s: %s\n", image_path.c_str(), strerror(error ? error : EIO));
}

}  // namespace

bool memory_image_open(const char* path) {
  // Not blocking, so a pipe that nothing writes to is refused below instead of waited on.
  int fd = path[0] != '\0' ? open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
  if (fd < 0) {
    fprintf(stderr, "Failed to open %s: %s\n", path, path[0] != '\0' ? strerror(errno) : "the path is empty");
    return false;
  }
  // A directory opens and reads as nothing at all, which would pass for erased memory.
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    fprintf(stderr, "Failed to open %s: %s\n", path, S_ISDIR(st.st_mode) ? strerror(EISDIR) : "not a regular file");
    close(fd);
    return false;
  }
  image = fdopen(fd, "rb");
  if (!image) {
    fprintf(stderr, "Failed to open %s: %s\n", path, strerror(errno));
    close(fd);
    return false;
  }
  image_path = path;
  fseek(image, 0, SEEK_SET);
  return true;
}

void memory_image_close() {
  if (!image) return;
  fclose(image);
  image = nullptr;
  image_path.clear();
}

ExchangeResult station_backend_exchange(int address, uint8_t* block) {
  memset(block, 0, STATION_BLOCK_SIZE);
  if (!image || address < 0) return {};
  // Counted in bytes, so a block straddling the end of a short image keeps what the file has
  // and the rest stays zero; a read that fails is no short image.
  if (fseek(image, address, SEEK_SET) != 0) fail_to_read(errno);
  size_t got = fread(block, 1, STATION_BLOCK_SIZE, image);
  if (got < STATION_BLOCK_SIZE && ferror(image)) fail_to_read(errno);
  return {};
}

// A file that cannot be read now will not be read by trying again.
int station_backend_attempts() { return 1; }

unsigned station_backend_retry_pause_ms() { return 0; }

// An image does not change under the reader: one read is as good as two that agree.
bool station_backend_rereads() { return false; }

void station_backend_partial_block(int bytes) { printf("Taking only %d bytes from block\n", bytes); }

void station_backend_fail(int address, const char* text, bool) {
  platform_fatal("Failed to read %s at address 0x%04X: %s\n", image_path.c_str(), address & 0xFFFF, text);
}
