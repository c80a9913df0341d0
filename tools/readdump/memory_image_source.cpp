#include "memory_image_source.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "station/station_link.h"

namespace {

FILE* image = nullptr;

}  // namespace

void memory_image_open(const char* path) {
  image = fopen(path, "rb");
  if (!image) {
    fprintf(stderr, "Failed to open %s\n", path);
    exit(1);
  }
  fseek(image, 0, SEEK_SET);
}

void memory_image_close() {
  if (!image) return;
  fclose(image);
  image = nullptr;
}

void station_read_block(int address, uint8_t* block) {
  memset(block, 0, STATION_BLOCK_SIZE);
  if (!image || address < 0) return;
  // Counted in bytes, so a block straddling the end of a short image keeps what the file has
  // and the rest stays zero.
  if (fseek(image, address, SEEK_SET) != 0) return;
  size_t got = fread(block, 1, STATION_BLOCK_SIZE, image);
  (void)got;
}

// An image does not change under the reader: one read is as good as two that agree.
void station_read_block_stable(int address, uint8_t* block) { station_read_block(address, block); }

void station_read(int address, uint8_t* buffer, int length, int stable) {
  (void)stable;
  uint8_t block[STATION_BLOCK_SIZE];
  for (int offset = 0; offset < length;) {
    station_read_block(address + offset, block);
    int left = length - offset;
    if (left >= STATION_BLOCK_SIZE) {
      memcpy(buffer + offset, block, STATION_BLOCK_SIZE);
      offset += STATION_BLOCK_SIZE;
    } else {
      printf("Taking only %d bytes from block\n", left);
      memcpy(buffer + offset, block, static_cast<size_t>(left));
      offset = length;
    }
  }
}
