#pragma once
// The settings of a serial line: how the open sets it up (format, speed, low latency), what
// it was before (kept to be put back) and the close's putting back, and the one table of
// speeds. The descriptor itself, its notifiers and its queues are serial.cpp's.
#include <termios.h>

#include <chrono>

namespace framework::detail {

// How long a close waits for the driver to send what it holds before it discards the rest:
// a full driver buffer (4 KiB on a USB adapter) takes 356 ms at 115200 bit/s.
inline constexpr std::chrono::milliseconds kCloseDrainLimit{500};

// --- speeds ---

// Bits per second of a Serial speed code; 0 for a code with none.
int BitsPerSecondOfCode(int code);
// The speed code of a number of bits per second; -1 for a rate with no code.
int SpeedCodeOfBitsPerSecond(int bitsPerSecond);
// Sets a rate that has no B constant on the descriptor through termios2 (serial_speed.cpp).
bool SetLineSpeedAnyRate(int fd, int bitsPerSecond);

// --- the line as the program sets it ---

// The format of a Serial, in its own codes (see serial.h).
struct LineFormat {
  int bitsPerSecond = 9600;
  int bits = 3;    // 0 = 5 ... 3 = 8 data bits
  int parity = 0;  // 0 none, 1 odd, 2 even
  int stop = 0;    // 0 one stop bit, else two (1.5 with 5 data bits)
  bool xon = false;
  bool cts = false;
};

// The driver's low-latency flag as the open found it.
enum class LowLatency { Unsupported, WasOn, WasOff };

// One open line's settings: what it was before the program set it, to be put back.
class LineSettings {
 public:
  // Notes the line as found, to be put back; false (errno set) when it cannot be read.
  bool Save(int fd);
  // Makes it a raw line in the format: a read that finds nothing says EAGAIN, a read of 0
  // means hung up. False (errno set, the line as found) when the device refuses.
  bool Apply(int fd, const LineFormat& format);
  // Asks the driver for low latency, noting what it had.
  void AskLowLatency(int fd);
  // Applies a new speed to the line taken, keeping the rest; false when refused.
  bool SetSpeed(int fd, int bitsPerSecond);
  // Discards what the driver still holds for sending (where there is a line), then puts
  // back the settings and the low-latency flag as found. The caller has let the output
  // drain first, for at most kCloseDrainLimit.
  void PutBack(int fd);

 private:
  bool haveSaved_ = false;
  termios saved_{};
  LowLatency lowLatency_ = LowLatency::Unsupported;
};

// Bytes the driver still holds for sending (a test may stand in: serial_settings_testing.h).
int OutputQueued(int fd);

}  // namespace framework::detail
