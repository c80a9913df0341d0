#pragma once
// The dump reader's stand-in for the station: the station_link.h reads served from a memory
// image file (byte i of the file is station address i). One image is open per process.

// Opens the image for reading. False after "Failed to open <path>: <reason>" on standard error when
// it cannot be opened or is not a regular file (a pipe is refused at once, not waited on). Bytes past
// the end of a short image read as zeros; a read that fails ends the process through the fatal
// path with "Failed to read <path>: <reason>".
bool memory_image_open(const char* path);
// Closes the image if one is open; harmless when none is.
void memory_image_close();
