#pragma once
// The dump reader's stand-in for the station: the station_link.h reads served from a memory
// image file (byte i of the file is station address i). One image is open per process.

// Opens the image for reading; ends the process with "Failed to open <path>" on standard error
// and exit status 1 when it cannot be opened, or with "Failed to open <path>: <reason>" when it
// is not a regular file. Bytes past the end of a short image read as zeros; a read that fails
// ends the process with "Failed to read <path>: <reason>" and exit status 1.
void memory_image_open(const char* path);
// Closes the image if one is open; harmless when none is.
void memory_image_close();
