#pragma once
// Test seam of the serial line's settings (serial_settings.cpp): the calls that reach the
// driver at open and close, watched in passing or stood in for, so that a test can see
// their order and make a pseudo-terminal pass for a serial driver.
#include <termios.h>

#include <functional>

namespace framework::testing {

// A member left empty is the system's call.
struct LineCalls {
  // Bytes the driver holds that have not left yet (TIOCOUTQ); 0 when it cannot tell.
  std::function<int(int fd)> OutputQueued;
  // Discards what the driver holds for sending (tcflush TCOFLUSH).
  std::function<int(int fd)> DiscardOutput;
  // Applies settings at once (tcsetattr TCSANOW).
  std::function<int(int fd, const termios& t)> SetLine;
  // Reads or writes the driver's settings (TIOCGSERIAL, TIOCSSERIAL).
  std::function<int(int fd, unsigned long request, void* arg)> SerialIoctl;
  // Whether bytes held for sending leave over a line at a speed: false for a
  // pseudo-terminal, whose held bytes are the far end's unread input and go as they are.
  std::function<bool(int fd)> HasLine;
};

// Stands in for the calls (for the rest of the process); LineCalls{} puts the system's back.
void SetLineCalls(LineCalls calls);

}  // namespace framework::testing
