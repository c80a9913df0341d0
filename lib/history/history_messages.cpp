/*
 * The null test runs on each call, so a newly set stream takes effect with the next message.
 */
#include "history/history_messages.h"

FILE* history_message_stream = nullptr;

FILE* history_messages() { return history_message_stream ? history_message_stream : stderr; }
