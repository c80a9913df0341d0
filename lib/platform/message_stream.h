#pragma once
// Where the library writes its account of what it does (progress, the database's reports): standard
// error until a program points it elsewhere, as the daemon does with its own stream.

#include <cstdio>

// The stream to write to now.
FILE* platform_messages();
// Sends the messages that follow to stream; nullptr restores standard error. The caller keeps ownership.
void platform_set_messages(FILE* stream);
