// The settings of a serial line that the open changes and the close puts back.
#include "framework/serial_settings.h"

#include <linux/serial.h>
#include <sys/ioctl.h>

#include <cstring>
#include <utility>

namespace framework::detail {

namespace {

SerialIoctl& IoctlOverride() {
  static SerialIoctl fn;
  return fn;
}

int SerialInfo(int fd, unsigned long request, serial_struct* ss) {
  if (const SerialIoctl& fn = IoctlOverride()) return fn(fd, request, ss);
  return ::ioctl(fd, request, ss);
}

}  // namespace

void SetSerialIoctlForTesting(SerialIoctl ioctl) { IoctlOverride() = std::move(ioctl); }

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
