// Why a port did not open, and who holds it: the texts and the look-up in /proc.
#include "framework/port_diagnosis.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace framework::detail {

namespace {

std::string CannotOpen(const std::string& device) { return "Cannot open " + device + ": "; }

// The name a process runs under, "" when unknown.
std::string ProgramName(pid_t pid) {
  // Empty when the process has gone or its comm can't be read; the kernel keeps this name short
  // and may cut it.
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Process 1234 named "term" gives "term, PID 1234"; with no name known, "PID 1234".
std::string Holder(pid_t pid) {
  const std::string name = ProgramName(pid);
  return (name.empty() ? "" : name + ", ") + "PID " + std::to_string(pid);
}

// A symbolic link can show only when the mode came from lstat. Character and block devices both
// count as device nodes, and the last line takes every kind not named above.
const char* KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device node";
  return "not a regular file";
}

// " (holders)" for the device node, from what the kernel shows of it.
std::string HoldersOf(const struct stat& node) {
  // An flock owner, when alive, is the whole answer. Otherwise only a character device is searched
  // for processes with it open; any other kind gives an empty list and so no text.
  const std::optional<pid_t> holder = FlockHolder(node.st_dev, node.st_ino);
  if (holder) return HoldersText(holder, {});
  return HoldersText(std::nullopt, S_ISCHR(node.st_mode) ? ProcessesWithDeviceOpen(node.st_rdev)
                                                         : std::vector<pid_t>{});
}

// A null node, where fstat failed, leaves the holders out of the text.
std::string KeptToItself(const std::string& device, const struct stat* node) {
  return CannotOpen(device) + "in use by another program" + (node ? HoldersOf(*node) : std::string()) +
         ", which keeps the device to itself";
}

}  // namespace

std::string ErrnoText(int code) { return std::strerror(code); }

std::string LockNotAFileText(const std::string& device, const std::string& path, mode_t kind) {
  return CannotOpen(device) + path + " is " + KindOf(kind) + ", not a lock file; remove it to free the port";
}

std::string LockUnreadableText(const std::string& device, const std::string& path, int error) {
  return CannotOpen(device) + "the lock file " + path + " cannot be read (" + ErrnoText(error) + ")";
}

std::string LockNamesNoProcessText(const std::string& device, const std::string& path) {
  return CannotOpen(device) + "the lock file " + path +
         " names no process; remove it if no other program is using the port";
}

std::string LockHeldHereText(const std::string& device, const std::string& path) {
  return CannotOpen(device) + "it is open in this program already (" + path + ")";
}

std::string LockHeldText(const std::string& device, const std::string& path, pid_t owner) {
  return CannotOpen(device) + "in use by another program (" + Holder(owner) + "; lock file " + path + ")";
}

std::string LockKeepsChangingText(const std::string& device, const std::string& path) {
  return CannotOpen(device) + "another program keeps taking and giving back " + path;
}

std::string DeviceKeptToItselfText(const std::string& device, int fd) {
  struct stat st;
  return KeptToItself(device, ::fstat(fd, &st) == 0 ? &st : nullptr);
}

std::string DeviceLockedText(const std::string& device, int fd) {
  struct stat st;
  return CannotOpen(device) + "in use by another program" +
         (::fstat(fd, &st) == 0 ? HoldersOf(st) : std::string()) + ", which holds a lock on the device";
}

std::string OpenFailureText(const std::string& device, int error) {
  const std::string head = CannotOpen(device);
  switch (error) {
    case EACCES:
    case EPERM: {
      struct stat st;
      // The join-the-group advice is given only when the device's group is not gid 0 and has both
      // read and write; a node owned by group dialout with mode rw-rw---- leads to "join the
      // dialout group".
      const group* g = ::stat(device.c_str(), &st) == 0 ? ::getgrgid(st.st_gid) : nullptr;
      if (g && g->gr_gid != 0 && (st.st_mode & (S_IRGRP | S_IWGRP)) == (S_IRGRP | S_IWGRP)) {
        const std::string name = g->gr_name;
        return head + "no permission; join the " + name + " group (sudo usermod -aG " + name +
               " $USER) and log in again";
      }
      return head + "no permission (" + ErrnoText(error) + ")";
    }
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return head + "no such device (unplugged?)";
    // Only a path that stats as a character device gets its holders looked up; otherwise the text
    // names none.
    case EBUSY: {
      struct stat st;
      const bool isDevice = ::stat(device.c_str(), &st) == 0 && S_ISCHR(st.st_mode);
      return KeptToItself(device, isDevice ? &st : nullptr);
    }
    case ENOTTY:
      return head + "not a serial device";
    default:
      return head + ErrnoText(error);
  }
}

std::string SetUpFailureText(const std::string& device, int error) {
  return "Cannot set up " + device + ": " + ErrnoText(error);
}

std::optional<pid_t> FlockHolder(dev_t dev, ino_t ino) {
  char id[64];
  // Builds the file field of /proc/locks: major and minor in hex, at least two digits, then the
  // inode in decimal; device 4:64, inode 1234 gives "04:40:1234".
  std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(dev), minor(dev), static_cast<unsigned long long>(ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line)) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, pid, file;
    fields >> number >> kind;
    // Waiter lines carry an extra "->" after the number, which would shift every later field by
    // one.
    if (kind == "->") continue;  // a waiter, not a holder
    fields >> mode >> access >> pid >> file;
    // Only FLOCK lines count, and the first one for the file decides; POSIX locks on it are passed
    // over.
    if (kind != "FLOCK" || file != id) continue;
    char* end = nullptr;
    const long value = std::strtol(pid.c_str(), &end, 10);
    // The table keeps the number of the process that took the lock; once that process is
    // gone the lock lives on in whoever it passed the descriptor to, and the kernel shows 0
    // (an older one the stale number).
    if (end == pid.c_str() || *end != '\0' || value <= 0) return std::nullopt;
    // Signal 0 only probes the process. ESRCH means it has gone; any other failure, such as EPERM
    // for another user's process, still counts as alive.
    if (::kill(static_cast<pid_t>(value), 0) != 0 && errno == ESRCH) return std::nullopt;
    return static_cast<pid_t>(value);
  }
  return std::nullopt;
}

std::vector<pid_t> ProcessesWithDeviceOpen(dev_t rdev) {
  // Bounded (a busy machine has many thousands of descriptors), and only links into /dev
  // are looked at, so that no look waits on a network file system.
  constexpr int kMostLinks = 1 << 16;
  // Counts descriptor links over all processes, so the bound holds for the whole search and not
  // for each process.
  int links = 0;
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  const pid_t self = ::getpid();
  while (links < kMostLinks) {
    const dirent* process = ::readdir(proc);
    if (!process) break;
    char* end = nullptr;
    const long pid = std::strtol(process->d_name, &end, 10);
    // Non-numeric entries of /proc and this process itself are skipped.
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const int fds = ::openat(::dirfd(proc), (std::string(process->d_name) + "/fd").c_str(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A process that ended or can't be looked into is skipped.
    if (fds < 0) continue;
    DIR* list = ::fdopendir(fds);
    // On failure fds must be closed here; on success closedir closes it with the listing.
    if (!list) {
      ::close(fds);
      continue;
    }
    while (const dirent* entry = ::readdir(list)) {
      if (entry->d_name[0] == '.') continue;
      if (++links > kMostLinks) break;
      // Only the first 16 bytes of the link are read and no terminator is added. That is enough to
      // test for the "/dev/" prefix, and a read shorter than 5 bytes, or a failed one, is passed
      // over.
      char target[16];
      const ssize_t n = ::readlinkat(::dirfd(list), entry->d_name, target, sizeof target);
      if (n < 5 || std::memcmp(target, "/dev/", 5) != 0) continue;
      struct stat st;
      // Flags 0 follow the link to the device itself, whose rdev is compared. The break stops at
      // the first match, so each process appears once.
      if (::fstatat(::dirfd(list), entry->d_name, &st, 0) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == rdev) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
    ::closedir(list);
  }
  ::closedir(proc);
  // readdir gives no set order; sorting makes the named holders the lowest process numbers.
  std::sort(found.begin(), found.end());
  return found;
}

std::string HoldersText(std::optional<pid_t> holder, const std::vector<pid_t>& withItOpen) {
  // A known holder alone is named, whatever the list holds.
  if (holder) return " (" + Holder(*holder) + ")";
  if (withItOpen.empty()) return "";
  if (withItOpen.size() == 1) return " (" + Holder(withItOpen.front()) + ")";
  // Any of them may be the one that keeps it: the technician closes each in turn.
  std::string text = " (one of: ";
  // With six processes, the first four are named and "; and 2 more" ends the text.
  const std::size_t named = std::min(withItOpen.size(), kMostHoldersNamed);
  for (std::size_t i = 0; i < named; ++i) text += (i ? "; " : "") + Holder(withItOpen[i]);
  if (withItOpen.size() > named) text += "; and " + std::to_string(withItOpen.size() - named) + " more";
  return text + ")";
}

}  // namespace framework::detail
