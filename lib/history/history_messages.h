#pragma once
// Where the history module writes its progress messages: standard error until a program sets it.

#include <cstdio>

extern FILE* history_message_stream;

// The stream to write to now: history_message_stream, or standard error while it is unset.
FILE* history_messages();
