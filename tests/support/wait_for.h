#pragma once
// Waits, off the event loop, for something another process brings about (a file, a signal's
// outcome, an exit).
#include <chrono>
#include <functional>
#include <thread>

// Whether done() held before the limit; it is asked every few milliseconds.
inline bool WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}
