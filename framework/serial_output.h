#pragma once
// The output of one serial line that the program has written and the driver has not taken
// yet: written on as far as the driver takes it without waiting, the rest kept in order.
#include <cstddef>
#include <string>

namespace framework::detail {

class OutputQueue {
 public:
  // What one WriteTo did: whether the driver took anything, and why the line can take no
  // more (0 while it lives; EIO for a line that has ended, else the write's errno).
  struct Result {
    bool progressed = false;
    int error = 0;
  };

  // Adds bytes at the end of the queue.
  void Append(const std::string& data) { bytes_.append(data); }
  // The number of bytes waiting for the driver.
  std::size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  // Writes to fd what the driver takes without waiting, oldest bytes first.
  Result WriteTo(int fd);
  // Drops every byte waiting.
  void Clear();

 private:
  std::string bytes_;  // waiting bytes are bytes_[head_, end)
  std::size_t head_ = 0;
};

}  // namespace framework::detail
