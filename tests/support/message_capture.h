#pragma once
// For tests: collects what a module writes to its message stream (a FILE* that the module
// reads as standard error while it is null) for as long as the object lives.

#include <cstdio>
#include <cstdlib>
#include <string>

class MessageCapture {
 public:
  explicit MessageCapture(FILE*& module_stream)
      : module_stream_(module_stream), previous_(module_stream), stream_(open_memstream(&buffer_, &size_)) {
    module_stream_ = stream_;
  }
  ~MessageCapture() {
    module_stream_ = previous_;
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
  FILE*& module_stream_;
  FILE* previous_;
  char* buffer_ = nullptr;
  size_t size_ = 0;
  FILE* stream_;
};
