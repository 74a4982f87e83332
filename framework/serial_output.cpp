// The output queue of a serial line.
#include "framework/serial_output.h"

#include <unistd.h>

#include <cerrno>

namespace framework::detail {

OutputQueue::Result OutputQueue::WriteTo(int fd) {
  Result r;
  while (size() > 0) {
    const ssize_t n = ::write(fd, bytes_.data() + head_, size());
    if (n > 0) {
      head_ += static_cast<std::size_t>(n);
      r.progressed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    r.error = n < 0 ? errno : EIO;  // a write of nothing: the line has ended
    break;
  }
  if (head_ == bytes_.size()) {
    Clear();
  } else if (head_ >= (1u << 16) && head_ * 2 >= bytes_.size()) {
    // What was sent goes once it is at least half of the buffer: each byte moves once more
    // at most.
    bytes_.erase(0, head_);
    head_ = 0;
  }
  return r;
}

void OutputQueue::Clear() {
  bytes_.clear();
  head_ = 0;
}

}  // namespace framework::detail
