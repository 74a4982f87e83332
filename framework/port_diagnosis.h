#pragma once
// Why a serial device could not be opened, in the technician's words, and who holds it.
// Every such text starts "Cannot open <device>: " (or "Cannot set up <device>: " once the
// device is open but refuses its line settings) and ends with what to do where there is
// something to do.
//
// Who holds the device: the process that owns the flock(2) on it, from the kernel's lock
// table, where there is one; otherwise the processes found with the device open, since any
// of them may have set the exclusive-use flag.
#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace framework::detail {

// The system's words for an errno value.
std::string ErrnoText(int code);

// --- the lock file in the lock folder ---

// What lies at the lock's path is not a regular file (kind: its mode as lstat gives it).
std::string LockNotAFileText(const std::string& device, const std::string& path, mode_t kind);
std::string LockUnreadableText(const std::string& device, const std::string& path, int error);
std::string LockNamesNoProcessText(const std::string& device, const std::string& path);
// A lock naming this process, one that this process took.
std::string LockHeldHereText(const std::string& device, const std::string& path);
// A live lock of another process.
std::string LockHeldText(const std::string& device, const std::string& path, pid_t owner);
// Another program took and gave back the lock every time this one looked.
std::string LockKeepsChangingText(const std::string& device, const std::string& path);

// --- the device itself ---

// Another program set the exclusive-use flag on the device open at fd.
std::string DeviceKeptToItselfText(const std::string& device, int fd);
// Another program holds the flock on the device open at fd.
std::string DeviceLockedText(const std::string& device, int fd);
// The device could not be opened (errno of open, or of a step right after it).
std::string OpenFailureText(const std::string& device, int error);
// The device opened but would not take its line settings.
std::string SetUpFailureText(const std::string& device, int error);

// --- who holds the device ---

// The process that owns an flock on the file (dev, ino), while it lives; none when there is
// no flock, or its owner is gone (the lock then lives on in a descriptor it passed on) or
// can't be seen from here.
std::optional<pid_t> FlockHolder(dev_t dev, ino_t ino);

// Processes other than this one with the character device rdev open, by process number.
// Other users' processes can't be looked into without privilege and are passed over.
std::vector<pid_t> ProcessesWithDeviceOpen(dev_t rdev);

// The holders named in the text, at most; the rest are counted.
inline constexpr std::size_t kMostHoldersNamed = 4;

// " (NAME, PID N)" for the one holder known; " (one of: NAME, PID N; NAME, PID M)" for
// the processes that have the device open when none is known to hold it, the first
// kMostHoldersNamed by number and then "; and K more"; "" when none is seen.
std::string HoldersText(std::optional<pid_t> holder, const std::vector<pid_t>& withItOpen);

}  // namespace framework::detail
