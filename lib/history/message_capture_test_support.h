/*
 * Redirects history_message_stream into a growing memory buffer and sets it back to null at the
 * end, so one capture at a time may be alive.
 */
#pragma once
// For tests: collects what the history module writes to its message stream while the object lives.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "history/history_messages.h"

class MessageCapture {
 public:
  MessageCapture() : stream_(open_memstream(&buffer_, &size_)) { history_message_stream = stream_; }
  ~MessageCapture() {
    // The stream is unset before it closes, so no message can reach a closed one; the buffer is
    // freed last because fclose may still write to it.
    history_message_stream = nullptr;
    fclose(stream_);
    free(buffer_);
  }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  std::string text() {
    // open_memstream brings buffer_ and size_ up to date only on a flush or close.
    fflush(stream_);
    return std::string(buffer_, size_);
  }
  int count(const std::string& needle) {
    std::string all = text();
    int n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1)) ++n;
    return n;
  }

 private:
  // buffer_ and size_ must stay declared before stream_: members are initialised in this order,
  // and their initialisers would otherwise wipe what open_memstream stored.
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};
