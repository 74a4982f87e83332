// The settings of a serial line that the open changes and the close puts back.
#include "framework/serial_settings.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstring>
#include <utility>

namespace framework::detail {

namespace {

// Never destroyed: the last exit handlers may still close a port.
LineCalls& Override() {
  static auto* calls = new LineCalls;
  return *calls;
}

int SerialInfo(int fd, unsigned long request, serial_struct* ss) {
  if (const auto& fn = Override().SerialIoctl) return fn(fd, request, ss);
  return ::ioctl(fd, request, ss);
}

}  // namespace

void SetLineCallsForTesting(LineCalls calls) { Override() = std::move(calls); }

int OutputQueued(int fd) {
  if (const auto& fn = Override().OutputQueued) return fn(fd);
  int queued = 0;
  return ::ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : 0;
}

int DiscardOutput(int fd) {
  if (const auto& fn = Override().DiscardOutput) return fn(fd);
  return ::tcflush(fd, TCOFLUSH);
}

int SetLine(int fd, const termios& t) {
  if (const auto& fn = Override().SetLine) return fn(fd, t);
  return ::tcsetattr(fd, TCSANOW, &t);
}

// Unix98 pseudo-terminal slaves have majors 136-143, the old BSD ones major 3.
bool HasLine(int fd) {
  if (const auto& fn = Override().HasLine) return fn(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return true;
  const unsigned m = major(st.st_rdev);
  return !(m == 3 || (m >= 136 && m <= 143));
}

// Devices without the setting (pseudo-terminals, most built-in ports) refuse TIOCGSERIAL.
LowLatency RequestLowLatency(int fd) {
  serial_struct ss;
  std::memset(&ss, 0, sizeof ss);
  if (SerialInfo(fd, TIOCGSERIAL, &ss) != 0) return LowLatency::Unsupported;
  if (ss.flags & ASYNC_LOW_LATENCY) return LowLatency::WasOn;
  ss.flags |= ASYNC_LOW_LATENCY;
  // A driver that refuses to change it leaves the device as it was: nothing to put back.
  if (SerialInfo(fd, TIOCSSERIAL, &ss) != 0) return LowLatency::Unsupported;
  return LowLatency::WasOff;
}

void RestoreLowLatency(int fd, LowLatency before) {
  if (before != LowLatency::WasOff) return;
  serial_struct ss;
  std::memset(&ss, 0, sizeof ss);
  // Read afresh: only this flag is the program's to put back.
  if (SerialInfo(fd, TIOCGSERIAL, &ss) != 0) return;
  if (!(ss.flags & ASYNC_LOW_LATENCY)) return;
  ss.flags &= ~ASYNC_LOW_LATENCY;
  (void)SerialInfo(fd, TIOCSSERIAL, &ss);
}

}  // namespace framework::detail
