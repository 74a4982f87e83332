// The pending input of a serial line, bounded to its newest bytes.
#include "framework/serial_input.h"

#include <algorithm>

namespace framework::detail {

void InputBuffer::Append(const char* data, std::size_t size) {
  if (size >= kLimit) {
    // Only the newest kLimit bytes of this read can stay; nothing older does.
    dropped_ += this->size() + (size - kLimit);
    bytes_.assign(data + (size - kLimit), kLimit);
    head_ = 0;
    ForgetSearch();
    return;
  }
  bytes_.append(data, size);
  if (this->size() <= kLimit) return;
  const std::size_t excess = this->size() - kLimit;
  head_ += excess;
  dropped_ += excess;
  if (searchFound_ != std::string::npos && searchFound_ < head_) {
    // The match went with the dropped bytes; the next one can only start after it.
    searchScanned_ = std::max(searchFound_ + 1, head_) + (searchText_.size() - 1);
    searchFound_ = std::string::npos;
  }
  // Moving the kept bytes to the front once per kLimit dropped keeps the cost of the bound
  // at a copy of each byte at most once more.
  if (head_ >= kLimit) {
    bytes_.erase(0, head_);
    searchScanned_ = searchScanned_ > head_ ? searchScanned_ - head_ : 0;
    if (searchFound_ != std::string::npos) searchFound_ -= head_;
    head_ = 0;
  }
}

std::string InputBuffer::TakeAll() {
  std::string all;
  if (head_ == 0) {
    all.swap(bytes_);
  } else {
    all.assign(bytes_, head_, std::string::npos);
    bytes_.clear();
  }
  head_ = 0;
  ForgetSearch();
  return all;
}

void InputBuffer::Clear() {
  bytes_.clear();
  head_ = 0;
  ForgetSearch();
}

std::size_t InputBuffer::Find(const std::string& text) {
  if (text.empty()) return empty() ? std::string::npos : 0;
  if (text != searchText_) {
    searchText_ = text;
    ForgetSearch();
  }
  if (searchFound_ == std::string::npos) {
    const std::size_t overlap = text.size() - 1;
    std::size_t from = searchScanned_ > overlap ? searchScanned_ - overlap : 0;
    from = std::max(from, head_);
    searchFound_ = bytes_.find(text, from);
    searchScanned_ = bytes_.size();
  }
  return searchFound_ == std::string::npos ? std::string::npos : searchFound_ - head_;
}

void InputBuffer::ForgetSearch() {
  searchFound_ = std::string::npos;
  searchScanned_ = head_;
}

}  // namespace framework::detail
