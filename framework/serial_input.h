#pragma once
// The input of one serial line that has arrived and that the program has not read yet.
//
// It keeps the newest kLimit bytes and lets older ones go: a line that brings only noise
// (an instrument at the wrong speed, a floating receive line) never ends a reply, and
// without a bound it would fill memory and hand the reply area megabytes at the next
// press. Every reply the instrument sends is a short line, far below the bound, and below
// the bound nothing is dropped or changed.
#include <cstddef>
#include <string>
#include <string_view>

namespace framework::detail {

class InputBuffer {
 public:
  // 64 KiB: a thousand times the longest reply line, and still a glance for the reply area.
  static constexpr std::size_t kLimit = 64 * 1024;

  // Adds arrived bytes at the end; beyond kLimit the oldest pending bytes are dropped.
  void Append(const char* data, std::size_t size);
  // Everything pending, oldest byte first; valid until the buffer next changes.
  std::string_view View() const { return std::string_view(bytes_).substr(head_); }
  // The number of bytes pending.
  std::size_t size() const { return bytes_.size() - head_; }
  bool empty() const { return size() == 0; }
  // Takes everything pending out of the buffer.
  std::string TakeAll();
  // Drops everything pending.
  void Clear();
  // The 0-based place of text in the pending input, npos when absent. A later search for
  // the same text looks only at what arrived since (and the text's length - 1 bytes before
  // it, for a match that the new input completes), so a hand-off costs what arrived, not
  // what waits.
  std::size_t Find(const std::string& text);
  // The number of bytes dropped for the bound since the buffer was made.
  std::size_t Dropped() const { return dropped_; }
  // The memory it holds for the bytes: at most a few times kLimit, however much arrived.
  std::size_t Footprint() const { return bytes_.capacity(); }

 private:
  void ForgetSearch();

  std::string bytes_;      // pending input is bytes_[head_, end)
  std::size_t head_ = 0;
  std::size_t dropped_ = 0;
  // Places are in bytes_, not in the pending view: how far the text was looked for, and
  // where it was found.
  std::string searchText_;
  std::size_t searchScanned_ = 0;
  std::size_t searchFound_ = std::string::npos;
};

}  // namespace framework::detail
