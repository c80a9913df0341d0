/*
 * Keeps one optional stream and falls back to the current stderr.
 */
#include "platform/message_stream.h"

namespace {

FILE* messages = nullptr;

}  // namespace

FILE* platform_messages() { return messages ? messages : stderr; }

void platform_set_messages(FILE* stream) { messages = stream; }
