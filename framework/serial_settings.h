#pragma once
// The settings of a serial line that the open changes and the close puts back, and the
// calls through which it does so.
#include <termios.h>

#include <chrono>
#include <functional>

namespace framework::detail {

// How long a close waits for the driver to send what it holds before it discards the rest:
// a full driver buffer (4 KiB on a USB adapter) takes 356 ms at 115200 bit/s.
inline constexpr std::chrono::milliseconds kCloseDrainLimit{500};

// --- the calls that reach the driver at open and close ---
// One place, so that a test can watch their order and make a pseudo-terminal stand in for
// a serial driver. A member left empty is the system's call.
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
// Replaces the calls for tests; LineCalls{} puts the system's back.
void SetLineCallsForTesting(LineCalls calls);
// The calls in force, the system's where no test stands in.
int OutputQueued(int fd);
int DiscardOutput(int fd);
int SetLine(int fd, const termios& t);
bool HasLine(int fd);

// --- the driver's low-latency flag ---
// USB adapters otherwise hold each reply for their latency timer (16 ms on FTDI parts). The
// flag stays on the device after the program, so the open notes what it was.
enum class LowLatency { Unsupported, WasOn, WasOff };

// Sets the flag where the device has it; returns what the device had before.
LowLatency RequestLowLatency(int fd);
// Puts back what RequestLowLatency found: clears the flag only when the open set it.
void RestoreLowLatency(int fd, LowLatency before);

}  // namespace framework::detail
