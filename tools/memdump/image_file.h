#pragma once
// The memory image file: 65536 raw bytes, byte i = station address i, no header.
// The file is prepared before the station is read, so a path that cannot be written is
// known before the minutes-long read, and it appears under its name only when complete.

#include <cstddef>
#include <cstdint>

#include "platform/atomic_file.h"

// Creates the temporary file beside path. False, with errno set, when it cannot be created.
bool open_image_file(AtomicFile& file, const char* path);
// Writes length bytes as one item and renames the file into place. False, with errno set and
// nothing left behind (an existing file of that name unchanged), when the write or close failed.
bool write_image_file(const uint8_t* data, size_t length, AtomicFile& file);
