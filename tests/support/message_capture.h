#pragma once
// For tests: collects what the library writes to its message stream (platform/message_stream.h)
// for as long as the object lives.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/message_stream.h"

class MessageCapture {
 public:
  MessageCapture() : previous_(platform_messages()), stream_(open_memstream(&buffer_, &size_)) {
    platform_set_messages(stream_);
  }
  ~MessageCapture() {
    platform_set_messages(previous_);
    fclose(stream_);
    free(buffer_);
  }
  MessageCapture(const MessageCapture&) = delete;
  MessageCapture& operator=(const MessageCapture&) = delete;

  std::string text() {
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
  FILE* previous_;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};
