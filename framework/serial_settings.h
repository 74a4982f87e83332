#pragma once
// The settings of a serial line that the open changes and the close puts back.
#include <functional>

namespace framework::detail {

// --- the driver's low-latency flag ---
// USB adapters otherwise hold each reply for their latency timer (16 ms on FTDI parts). The
// flag stays on the device after the program, so the open notes what it was.
enum class LowLatency { Unsupported, WasOn, WasOff };

// Sets the flag where the device has it; returns what the device had before.
LowLatency RequestLowLatency(int fd);
// Puts back what RequestLowLatency found: clears the flag only when the open set it.
void RestoreLowLatency(int fd, LowLatency before);

// The ioctl that reads and writes the driver's settings (TIOCGSERIAL, TIOCSSERIAL). Tests put
// a device of their own in its place, since pseudo-terminals have no such settings; an empty
// function puts the system's back.
using SerialIoctl = std::function<int(int fd, unsigned long request, void* arg)>;
void SetSerialIoctlForTesting(SerialIoctl ioctl);

}  // namespace framework::detail
