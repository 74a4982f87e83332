// What the port says when it does not open: every text word for word, and who is named as
// holding a device that other processes of the test's own have open, on the simulator's
// pseudo-terminal.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/event_loop.h"
#include "framework/port_diagnosis.h"
#include "framework/serial.h"
#include "framework/testing.h"
#include "tests/support/held_to_permissions.h"
#include "tests/support/instrument_sim.h"
#include "tests/support/srec_fixtures.h"

namespace {

using framework::Serial;
namespace diagnosis = framework::detail;

const std::string kDevice = "/dev/ttyUSB0";
const std::string kLock = "/var/lock/LCK..ttyUSB0";

// --- the texts ---

struct TextCase {
  const char* name;
  std::string said;
  std::string expected;
};

std::string OwnName() {
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  return name;
}

// Process numbers above the system's largest, so no process has them.
pid_t NoProcess(int i) {
  std::ifstream max("/proc/sys/kernel/pid_max");
  long most = 0;
  max >> most;
  return static_cast<pid_t>(std::max(most, 4194304L) + 1 + i);
}

TEST(PortDiagnosisTextTest, EachReasonReadsAsTheTechnicianIsShownIt) {
  const std::string self = std::to_string(::getpid());
  const std::vector<TextCase> cases{
      {"LinkAtTheLocksPath", diagnosis::LockNotAFileText(kDevice, kLock, S_IFLNK),
       "Cannot open /dev/ttyUSB0: /var/lock/LCK..ttyUSB0 is a symbolic link, not a lock file; remove it to free "
       "the port"},
      {"FolderAtTheLocksPath", diagnosis::LockNotAFileText(kDevice, kLock, S_IFDIR),
       "Cannot open /dev/ttyUSB0: /var/lock/LCK..ttyUSB0 is a folder, not a lock file; remove it to free the port"},
      {"FifoAtTheLocksPath", diagnosis::LockNotAFileText(kDevice, kLock, S_IFIFO),
       "Cannot open /dev/ttyUSB0: /var/lock/LCK..ttyUSB0 is a FIFO, not a lock file; remove it to free the port"},
      {"SocketAtTheLocksPath", diagnosis::LockNotAFileText(kDevice, kLock, S_IFSOCK),
       "Cannot open /dev/ttyUSB0: /var/lock/LCK..ttyUSB0 is a socket, not a lock file; remove it to free the port"},
      {"DeviceNodeAtTheLocksPath", diagnosis::LockNotAFileText(kDevice, kLock, S_IFBLK),
       "Cannot open /dev/ttyUSB0: /var/lock/LCK..ttyUSB0 is a device node, not a lock file; remove it to free "
       "the port"},
      {"UnreadableLock", diagnosis::LockUnreadableText(kDevice, kLock, EACCES),
       "Cannot open /dev/ttyUSB0: the lock file /var/lock/LCK..ttyUSB0 cannot be read (Permission denied)"},
      {"LockNamingNoProcess", diagnosis::LockNamesNoProcessText(kDevice, kLock),
       "Cannot open /dev/ttyUSB0: the lock file /var/lock/LCK..ttyUSB0 names no process; remove it if no other "
       "program is using the port"},
      {"LockOfThisProgram", diagnosis::LockHeldHereText(kDevice, kLock),
       "Cannot open /dev/ttyUSB0: it is open in this program already (/var/lock/LCK..ttyUSB0)"},
      {"LiveLockOfAnotherProgram", diagnosis::LockHeldText(kDevice, kLock, ::getpid()),
       "Cannot open /dev/ttyUSB0: in use by another program (" + OwnName() + ", PID " + self +
           "; lock file /var/lock/LCK..ttyUSB0)"},
      {"LiveLockOfAProcessWithoutName", diagnosis::LockHeldText(kDevice, kLock, NoProcess(0)),
       "Cannot open /dev/ttyUSB0: in use by another program (PID " + std::to_string(NoProcess(0)) +
           "; lock file /var/lock/LCK..ttyUSB0)"},
      {"LockKeepsChanging", diagnosis::LockKeepsChangingText(kDevice, kLock),
       "Cannot open /dev/ttyUSB0: another program keeps taking and giving back /var/lock/LCK..ttyUSB0"},
      {"Missing", diagnosis::OpenFailureText(kDevice, ENOENT), "Cannot open /dev/ttyUSB0: no such device (unplugged?)"},
      {"NoDevice", diagnosis::OpenFailureText(kDevice, ENODEV), "Cannot open /dev/ttyUSB0: no such device (unplugged?)"},
      {"NoSuchAddress", diagnosis::OpenFailureText(kDevice, ENXIO),
       "Cannot open /dev/ttyUSB0: no such device (unplugged?)"},
      {"NotATerminal", diagnosis::OpenFailureText(kDevice, ENOTTY), "Cannot open /dev/ttyUSB0: not a serial device"},
      {"OtherError", diagnosis::OpenFailureText(kDevice, EIO), "Cannot open /dev/ttyUSB0: Input/output error"},
      {"NoPermissionOnAPathNotThere", diagnosis::OpenFailureText("/nonexistent-vantrel/ttyUSB0", EACCES),
       "Cannot open /nonexistent-vantrel/ttyUSB0: no permission (Permission denied)"},
      {"NotPermitted", diagnosis::OpenFailureText("/nonexistent-vantrel/ttyUSB0", EPERM),
       "Cannot open /nonexistent-vantrel/ttyUSB0: no permission (Operation not permitted)"},
      {"BusyWithNobodySeen", diagnosis::OpenFailureText("/nonexistent-vantrel/ttyUSB0", EBUSY),
       "Cannot open /nonexistent-vantrel/ttyUSB0: in use by another program, which keeps the device to itself"},
      {"LineSettingsRefused", diagnosis::SetUpFailureText(kDevice, EINVAL),
       "Cannot set up /dev/ttyUSB0: Invalid argument"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(c.said, c.expected) << c.name;
}

// A device its group may read and write: the technician is told which group to join. Root's
// group (0) is never offered, nor a group that may only read.
TEST(PortDiagnosisTextTest, NoPermissionNamesTheGroupThatMayUseTheDevice) {
  testsupport::TempDir dir;
  const std::string device = dir.Write("ttyUSB0", "");
  gid_t gid = ::getegid();
  if (gid == 0) {
    gid = 65534;
    ASSERT_EQ(::chown(device.c_str(), static_cast<uid_t>(-1), gid), 0);
  }
  const group* g = ::getgrgid(gid);
  ASSERT_NE(g, nullptr) << "no name for group " << gid;
  const std::string name = g->gr_name;
  ASSERT_EQ(::chmod(device.c_str(), 0660), 0);
  EXPECT_EQ(diagnosis::OpenFailureText(device, EACCES),
            "Cannot open " + device + ": no permission; join the " + name + " group (sudo usermod -aG " + name +
                " $USER) and log in again");
  ASSERT_EQ(::chmod(device.c_str(), 0640), 0);
  EXPECT_EQ(diagnosis::OpenFailureText(device, EACCES), "Cannot open " + device + ": no permission (Permission denied)");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(device.c_str(), static_cast<uid_t>(-1), 0), 0);
    ASSERT_EQ(::chmod(device.c_str(), 0660), 0);
    EXPECT_EQ(diagnosis::OpenFailureText(device, EACCES),
              "Cannot open " + device + ": no permission (Permission denied)");
  }
}

TEST(PortDiagnosisTextTest, HoldersAreTheOneKnownOrTheFirstFewOfThoseWithTheDeviceOpen) {
  auto pid = [](int i) { return "PID " + std::to_string(NoProcess(i)); };
  std::vector<pid_t> six;
  for (int i = 0; i < 6; ++i) six.push_back(NoProcess(i));
  struct Case {
    const char* name;
    std::optional<pid_t> holder;
    std::vector<pid_t> withItOpen;
    std::string expected;
  };
  const std::vector<Case> cases{
      {"NobodySeen", std::nullopt, {}, ""},
      {"HolderKnown", NoProcess(0), {}, " (" + pid(0) + ")"},
      {"HolderKnownBeforeOthersWithItOpen", NoProcess(5), {NoProcess(1), NoProcess(2)}, " (" + pid(5) + ")"},
      {"OneWithItOpen", std::nullopt, {NoProcess(3)}, " (" + pid(3) + ")"},
      {"TwoWithItOpen", std::nullopt, {NoProcess(0), NoProcess(1)}, " (one of: " + pid(0) + "; " + pid(1) + ")"},
      {"AsManyAsAreNamed", std::nullopt, {six.begin(), six.begin() + diagnosis::kMostHoldersNamed},
       " (one of: " + pid(0) + "; " + pid(1) + "; " + pid(2) + "; " + pid(3) + ")"},
      {"MoreThanAreNamed", std::nullopt, six,
       " (one of: " + pid(0) + "; " + pid(1) + "; " + pid(2) + "; " + pid(3) + "; and 2 more)"},
  };
  for (const Case& c : cases) EXPECT_EQ(diagnosis::HoldersText(c.holder, c.withItOpen), c.expected) << c.name;
  EXPECT_EQ(diagnosis::HoldersText(::getpid(), {}), " (" + OwnName() + ", PID " + std::to_string(::getpid()) + ")");
}

// --- who holds the device ---

// What a process of the test's own does with the device.
struct Use {
  bool flock = false;
  bool exclusive = false;  // sets the exclusive-use flag; the one that does so starts last
  // Hands the descriptor to a child of its own and ends, so that the flock outlives the
  // process that took it.
  bool passedOn = false;
};

// Closes every descriptor but the two (a fork of this test inherits the simulator's and the
// other users' pipes; one left open would keep another user from seeing its release).
void KeepOnly(int a, int b) {
  if (a > b) std::swap(a, b);
  if (a > 3) (void)::syscall(SYS_close_range, 3u, static_cast<unsigned>(a - 1), 0u);
  if (b > a + 1) (void)::syscall(SYS_close_range, static_cast<unsigned>(a + 1), static_cast<unsigned>(b - 1), 0u);
  (void)::syscall(SYS_close_range, static_cast<unsigned>(b + 1), ~0u, 0u);
}

// A process with the device open as asked, until the object goes: it then takes the flag
// off and ends. The test process is the subreaper, so that a child passed the descriptor
// is its own to wait for.
class DeviceUser {
 public:
  DeviceUser(const std::string& path, Use use) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) std::abort();
    const pid_t first = ::fork();
    if (first == 0) {
      // Only async-signal-safe calls from here: the parent has other threads.
      KeepOnly(ready[1], release[0]);
      const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (fd < 0 || (use.flock && ::flock(fd, LOCK_EX | LOCK_NB) != 0) ||
          (use.exclusive && ::ioctl(fd, TIOCEXCL) != 0))
        ::_exit(1);
      if (use.passedOn) {
        const pid_t second = ::fork();
        if (second < 0) ::_exit(1);
        if (second != 0) ::_exit(0);
      }
      const pid_t self = ::getpid();
      (void)!::write(ready[1], &self, sizeof self);
      char byte;
      while (::read(release[0], &byte, 1) != 0) {
      }
      if (use.exclusive) ::ioctl(fd, TIOCNXCL);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    pid_t user = -1;
    if (::read(ready[0], &user, sizeof user) == static_cast<ssize_t>(sizeof user)) pid_ = user;
    ::close(ready[0]);
    if (use.passedOn || pid_ < 0) ::waitpid(first, nullptr, 0);
  }
  ~DeviceUser() {
    ::close(release_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  DeviceUser(const DeviceUser&) = delete;
  DeviceUser& operator=(const DeviceUser&) = delete;

  // The process that has the device open now; -1 when it could not do as asked.
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

struct HolderCase {
  const char* name;
  std::vector<Use> users;  // started in this order
  // The users the text speaks of, by their place above: the first few by process number
  // named, the rest counted.
  std::vector<std::size_t> holders;
  bool exclusive;  // the device is kept with the flag (else with the flock only)
};

void PrintTo(const HolderCase& c, std::ostream* os) { *os << c.name; }

// The open as an ordinary user's (refused at once when the flag is set), or as root's, which
// gets past the flag and finds it set.
enum class Open { AsAnyone, AsRoot };
void PrintTo(Open how, std::ostream* os) { *os << (how == Open::AsRoot ? "AsRoot" : "AsAnyone"); }

class PortDiagnosisHolderTest : public ::testing::TestWithParam<std::tuple<HolderCase, Open>> {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    framework::detail::EnsureQtApplication();
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    folder = dir.Path() + "/lock";
    ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
    framework::testing::SetLockFolders({folder});
    port.SetBaud(Serial::Baud115200);
    port.SetSerialPort({"sim", sim.SlavePath()});
  }

  testsupport::TempDir dir;
  std::string folder;
  testsupport::InstrumentSim sim;
  Serial port;
};

TEST_P(PortDiagnosisHolderTest, NamesTheFlockOwnerOrElseThoseWithTheDeviceOpen) {
  const auto& [c, how] = GetParam();
  if (how == Open::AsRoot && ::geteuid() != 0) GTEST_SKIP() << "only root's open gets past the flag";
  std::vector<std::unique_ptr<DeviceUser>> users;
  for (const Use& use : c.users) {
    users.push_back(std::make_unique<DeviceUser>(sim.SlavePath(), use));
    ASSERT_GT(users.back()->Pid(), 0) << "user " << users.size() - 1 << " could not do as asked";
  }
  bool opened;
  {
    // Without the right that lets root's open past the flag, it meets what anyone else does.
    std::optional<testsupport::WithoutCapabilities> asAnyone;
    if (how == Open::AsAnyone) {
      asAnyone.emplace(CAP_TO_MASK(CAP_SYS_ADMIN));
      ASSERT_TRUE(asAnyone->Ok()) << "root could not give up getting past the flag";
    }
    opened = port.Open();
  }
  ASSERT_FALSE(opened) << "the device was free";

  std::vector<pid_t> pids;
  for (std::size_t i : c.holders) pids.push_back(users[i]->Pid());
  std::sort(pids.begin(), pids.end());
  const std::size_t named = std::min<std::size_t>(pids.size(), 4);
  const std::string name = OwnName();  // a fork's name is its parent's
  std::string holders;
  for (std::size_t i = 0; i < named; ++i)
    holders += (i ? "; " : "") + name + ", PID " + std::to_string(pids[i]);
  if (pids.size() > named) holders += "; and " + std::to_string(pids.size() - named) + " more";
  if (pids.size() > 1) holders = "one of: " + holders;
  EXPECT_EQ(port.LastErrorText(), "Cannot open " + sim.SlavePath() + ": in use by another program (" + holders + ")" +
                                      (c.exclusive ? ", which keeps the device to itself"
                                                   : ", which holds a lock on the device"));
}

const Use kOpen{};
const Use kFlock{.flock = true};
const Use kFlockAndFlag{.flock = true, .exclusive = true};
const Use kFlag{.exclusive = true};

INSTANTIATE_TEST_SUITE_P(
    Holders, PortDiagnosisHolderTest,
    ::testing::Combine(
        ::testing::Values(
            // Another instance of the program holds it, and others have it open besides
            // (started first, so that the first found in /proc is one of them).
            HolderCase{"FlockOwnerAmongOthersWithTheFlag", {kOpen, kOpen, kFlockAndFlag}, {2}, true},
            HolderCase{"FlockOwnerAmongOthers", {kOpen, kFlock, kOpen}, {1}, false},
            HolderCase{"OnlyTheFlagSetOneWithItOpen", {kFlag}, {0}, true},
            HolderCase{"OnlyTheFlagSetTwoWithItOpen", {kOpen, kFlag}, {0, 1}, true},
            HolderCase{"OnlyTheFlagSetSixWithItOpen", {kOpen, kOpen, kOpen, kOpen, kOpen, kFlag},
                       {0, 1, 2, 3, 4, 5}, true},
            // The flock's owner is gone; its lock lives on in the descriptor it passed on.
            HolderCase{"FlockOwnerGone", {kOpen, {.flock = true, .passedOn = true}}, {0, 1}, false},
            HolderCase{"FlockOwnerGoneWithTheFlag", {{.flock = true, .exclusive = true, .passedOn = true}}, {0}, true}),
        ::testing::Values(Open::AsAnyone, Open::AsRoot)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) == Open::AsRoot ? "_OpenGetsPastTheFlag" : "_OpenRefused");
    });

}  // namespace
