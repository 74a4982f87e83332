// The settings of a serial line: the open's set-up, the settings as found and their putting
// back, and the one table of speeds.
#include "framework/serial_settings.h"

#include "framework/serial_settings_testing.h"

#include <linux/serial.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>
#include <iterator>
#include <utility>

namespace framework::detail {

namespace {

// Every speed a Serial knows, by its code (the index); B0 where the system has no constant
// and the rate goes through termios2.
struct Speed {
  int bitsPerSecond;
  speed_t constant;
};
constexpr Speed kSpeeds[] = {
    {300, B300},     {600, B600},     {1200, B1200},   {1800, B1800},   {2400, B2400},   {3600, B0},
    {4800, B4800},   {7200, B0},      {9600, B9600},   {14400, B0},     {19200, B19200}, {28800, B0},
    {38400, B38400}, {57600, B57600}, {115200, B115200}, {230400, B230400}};

speed_t SpeedConstant(int bitsPerSecond) {
  for (const Speed& s : kSpeeds)
    if (s.bitsPerSecond == bitsPerSecond) return s.constant;
  return B0;
}

tcflag_t SizeFlag(int code) {
  switch (code) {
    case 0: return CS5;
    case 1: return CS6;
    case 2: return CS7;
    default: return CS8;
  }
}

// Sets the speed in t, or, for a rate with no constant, on the descriptor after t is applied.
bool ApplyLine(int fd, termios t, int bitsPerSecond) {
  const speed_t constant = SpeedConstant(bitsPerSecond);
  if (constant != B0) {
    cfsetispeed(&t, constant);
    cfsetospeed(&t, constant);
  }
  if (::tcsetattr(fd, TCSANOW, &t) != 0) return false;
  return constant != B0 || SetLineSpeedAnyRate(fd, bitsPerSecond);
}

// Never destroyed: the last exit handlers may still close a port.
testing::LineCalls& Override() {
  static auto* calls = new testing::LineCalls;
  return *calls;
}

int SerialInfo(int fd, unsigned long request, serial_struct* ss) {
  if (const auto& fn = Override().SerialIoctl) return fn(fd, request, ss);
  return ::ioctl(fd, request, ss);
}


// --- the driver's low-latency flag ---
// USB adapters otherwise hold each reply for their latency timer (16 ms on FTDI parts). The
// flag stays on the device after the program, so the open notes what it was.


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

// --- the calls that reach the driver (a test may stand in for them) ---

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

}  // namespace

// --- speeds ---

int BitsPerSecondOfCode(int code) {
  if (code < 0 || code >= static_cast<int>(std::size(kSpeeds))) return 0;
  return kSpeeds[code].bitsPerSecond;
}

int SpeedCodeOfBitsPerSecond(int bitsPerSecond) {
  for (int code = 0; code < static_cast<int>(std::size(kSpeeds)); ++code)
    if (kSpeeds[code].bitsPerSecond == bitsPerSecond) return code;
  return -1;
}

// --- the line as the program sets it ---

bool LineSettings::Save(int fd) {
  lowLatency_ = LowLatency::Unsupported;
  haveSaved_ = ::tcgetattr(fd, &saved_) == 0;
  return haveSaved_;
}

bool LineSettings::Apply(int fd, const LineFormat& format) {
  termios t = saved_;
  cfmakeraw(&t);
  t.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
  t.c_cflag |= CLOCAL | CREAD | SizeFlag(format.bits);
  if (format.parity == 1) t.c_cflag |= PARENB | PARODD;
  if (format.parity == 2) t.c_cflag |= PARENB;
  if (format.stop != 0) t.c_cflag |= CSTOPB;  // 1.5 stop bits is CSTOPB with 5 data bits
  if (format.cts) t.c_cflag |= CRTSCTS;
  t.c_iflag &= ~(IXON | IXOFF | IXANY);
  if (format.xon) t.c_iflag |= IXON | IXOFF;
  // The system knows no DTR/DSR flow control; that setting stays off.
  t.c_cc[VMIN] = 1;  // with O_NONBLOCK an empty read says EAGAIN, and 0 means hung up
  t.c_cc[VTIME] = 0;
  if (ApplyLine(fd, t, format.bitsPerSecond)) return true;
  const int why = errno;
  (void)::tcsetattr(fd, TCSANOW, &saved_);
  errno = why;
  return false;
}

void LineSettings::AskLowLatency(int fd) { lowLatency_ = RequestLowLatency(fd); }

bool LineSettings::SetSpeed(int fd, int bitsPerSecond) {
  termios t;
  if (bitsPerSecond == 0 || ::tcgetattr(fd, &t) != 0) return false;
  return ApplyLine(fd, t, bitsPerSecond);
}

void LineSettings::PutBack(int fd) {
  if (!haveSaved_) return;
  // In this order: what is still held leaves at the program's settings or not at all.
  if (HasLine(fd)) (void)DiscardOutput(fd);
  (void)SetLine(fd, saved_);
  RestoreLowLatency(fd, lowLatency_);
  haveSaved_ = false;
  lowLatency_ = LowLatency::Unsupported;
}

// --- the calls that reach the driver ---

int OutputQueued(int fd) {
  if (const auto& fn = Override().OutputQueued) return fn(fd);
  int queued = 0;
  return ::ioctl(fd, TIOCOUTQ, &queued) == 0 ? queued : 0;
}

}  // namespace framework::detail

namespace framework::testing {

void SetLineCalls(LineCalls calls) { detail::Override() = std::move(calls); }

}  // namespace framework::testing
