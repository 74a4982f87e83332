// The program on an X display that goes away under it (an `ssh -X` session that drops, a
// desktop session that ends): Qt reports the broken connection and exits with status 1.
// The program must not crash on the way out, and the serial device must be left as any
// other end leaves it: line settings back, exclusive-use flag off, no device lock, no lock
// file. The program runs in a process of its own on a private Xvfb, on the simulator's line.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/held_to_permissions.h"
#include "tests/support/instrument_sim.h"
#include "tests/support/line_settings.h"
#include "tests/support/wait_for.h"
#include "tests/support/srec_fixtures.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The full path of a program found on PATH, "" when there is none.
std::string OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t from = 0;
  while (from <= dirs.size()) {
    const std::size_t to = std::min(dirs.find(':', from), dirs.size());
    const std::string candidate = dirs.substr(from, to - from) + "/" + name;
    if (to > from && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    from = to + 1;
  }
  return "";
}

// Forks and executes argv with envp; the child dies with the test process. Everything the
// child needs is made before the fork: the test process has other threads.
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, int keepFd = -1) {
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(126);
    if (keepFd >= 0) {
      const int flags = ::fcntl(keepFd, F_GETFD);
      (void)::fcntl(keepFd, F_SETFD, flags & ~FD_CLOEXEC);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

// Runs the program to its end within the limit; its exit status, or -1 when it ran over
// (it is then killed).
int RunWithin(const std::vector<std::string>& args, const std::vector<std::string>& env,
              std::chrono::milliseconds limit) {
  const pid_t pid = Spawn(args, env);
  if (pid <= 0) return -1;
  int status = -1;
  if (!WaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, limit)) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// This process's environment without the variables that name a display or Qt's platform.
std::vector<std::string> EnvironmentWithoutDisplay() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("DISPLAY=", 0) == 0 || entry.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        entry.rfind("QT_QPA_PLATFORM=", 0) == 0 || entry.rfind("XAUTHORITY=", 0) == 0)
      continue;
    env.push_back(entry);
  }
  return env;
}

// A private X server. It picks a free display number itself (-displayfd) and tells it once
// it takes connections; -noreset keeps it from resetting between clients.
class VirtualDisplay {
 public:
  ~VirtualDisplay() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // "" when started, else why not.
  std::string Start() {
    const std::string xvfb = OnPath("Xvfb");
    if (xvfb.empty()) return "no Xvfb on PATH (tools/install-deps.sh test installs it)";
    int told[2];
    if (::pipe2(told, O_CLOEXEC) != 0) return std::string("pipe: ") + std::strerror(errno);
    pid_ = Spawn({xvfb, "-displayfd", std::to_string(told[1]), "-noreset", "-nolisten", "tcp", "-screen", "0",
                  "1024x768x24"},
                 EnvironmentWithoutDisplay(), told[1]);
    ::close(told[1]);
    std::string number;
    const auto end = Clock::now() + 30s;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      pollfd p{told[0], POLLIN, 0};
      if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char c;
      const ssize_t n = ::read(told[0], &c, 1);
      if (n <= 0 || c == '\n') break;
      number += c;
    }
    ::close(told[0]);
    if (number.empty()) return "Xvfb named no display within 30 s";
    name_ = ":" + number;
    return "";
  }

  const std::string& Name() const { return name_; }

  // Ends the server by the signal and waits until it has gone.
  void End(int signal) {
    ASSERT_GT(pid_, 0);
    ASSERT_EQ(::kill(pid_, signal), 0);
    ASSERT_EQ(::waitpid(pid_, nullptr, 0), pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// The device as the next program to open it finds it.
struct DeviceState {
  bool opens = false;      // an open without root's right to get past the exclusive-use flag
  int openError = 0;
  bool exclusive = false;  // the exclusive-use flag (as root sees it)
  bool locked = false;     // another descriptor holds an flock on it
};

DeviceState Look(const std::string& path) {
  DeviceState state;
  {
    // Root's open gets past the flag by CAP_SYS_ADMIN; without it, root meets what an
    // ordinary user does. An ordinary user has nothing to give up.
    testsupport::WithoutCapabilities asOthers(CAP_TO_MASK(CAP_SYS_ADMIN));
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    state.opens = fd >= 0;
    state.openError = fd >= 0 ? 0 : errno;
    if (fd >= 0) ::close(fd);
  }
  // Root can look at the flag and the lock past the flag; an ordinary user only when it is off.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    state.exclusive = errno == EBUSY;
    return state;
  }
  int flag = 0;
  state.exclusive = ::ioctl(fd, TIOCGEXCL, &flag) == 0 && flag != 0;
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    ::flock(fd, LOCK_UN);
  } else {
    state.locked = errno == EWOULDBLOCK;
  }
  ::close(fd);
  return state;
}

std::string ClassicLock(pid_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
  return text;
}

struct Loss {
  const char* name;
  int signal;         // SIGTERM: the session ends in order; SIGKILL: the server dies
  bool windowShown;   // the display goes once the window is up, or while the program starts
};

class LostDisplayTest : public ::testing::TestWithParam<Loss> {
 protected:
  void SetUp() override {
    folder = dir.Path() + "/lock";
    ASSERT_EQ(::mkdir(folder.c_str(), 01777), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
    std::string name = sim.SlavePath();
    for (char& c : name)
      if (c == '/') c = '_';
    lock = folder + "/LCK.." + name;
  }

  void TearDown() override {
    if (program > 0) {
      ::kill(program, SIGKILL);
      ::waitpid(program, nullptr, 0);
    }
  }


  static std::vector<std::string> EnvironmentOn(const std::string& display) {
    std::vector<std::string> env = EnvironmentWithoutDisplay();
    env.push_back("DISPLAY=" + display);
    env.push_back("QT_QPA_PLATFORM=xcb");
    return env;
  }

  // Starts the program on the display and waits until it has the port.
  void StartOn(const std::string& display) {
    program = Spawn({PROGRAM_ON_PORT, sim.SlavePath(), folder}, EnvironmentOn(display));
    ASSERT_GT(program, 0);
    auto running = [&] {
      const termios now = sim.LineSettings();
      return ::access(lock.c_str(), F_OK) == 0 && cfgetospeed(&now) == B115200;
    };
    ASSERT_TRUE(WaitFor(running, 30s)) << "the program did not open the port";
  }

  testsupport::TempDir dir;
  std::string folder, lock;
  testsupport::InstrumentSim sim;
  pid_t program = -1;
};

TEST_P(LostDisplayTest, ExitsWithStatusOneAndLeavesThePortAsFound) {
  const termios before = SetLineAsOthersLeaveIt(sim.SlavePath(), /*canonical=*/true);
  VirtualDisplay display;
  const std::string why = display.Start();
  ASSERT_EQ(why, "");
  ASSERT_NO_FATAL_FAILURE(StartOn(display.Name()));
  if (GetParam().windowShown) {
    const std::string xdotool = OnPath("xdotool");
    ASSERT_NE(xdotool, "") << "no xdotool on PATH (tools/install-deps.sh test installs it)";
    ASSERT_EQ(RunWithin({xdotool, "search", "--sync", "--onlyvisible", "--name", "^Vantrel-9 Programmer$"},
                        EnvironmentOn(display.Name()), 30s),
              0)
        << "the main window did not show";
  }

  // The port is the program's now, by every lock there is: the checks below can fail.
  EXPECT_EQ(ReadFile(lock), ClassicLock(program));
  const DeviceState held = Look(sim.SlavePath());
  EXPECT_FALSE(held.opens);
  EXPECT_EQ(held.openError, EBUSY);
  EXPECT_TRUE(held.exclusive);
  if (::geteuid() == 0) {
    EXPECT_TRUE(held.locked);
  }
  EXPECT_TRUE(sim.LineSettings().c_cflag & CRTSCTS);

  ASSERT_NO_FATAL_FAILURE(display.End(GetParam().signal));
  int status = -1;
  ASSERT_TRUE(WaitFor([&] { return ::waitpid(program, &status, WNOHANG) == program; }, 30s))
      << "the program went on without its display";
  program = -1;
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  if (WIFEXITED(status)) {
    EXPECT_EQ(WEXITSTATUS(status), 1);
  }

  EXPECT_NE(::access(lock.c_str(), F_OK), 0) << "the lock file outlived the program";
  EXPECT_TRUE(SameLine(sim.LineSettings(), before));
  const DeviceState left = Look(sim.SlavePath());
  EXPECT_TRUE(left.opens) << "the next program can't open the device: " << std::strerror(left.openError);
  EXPECT_FALSE(left.exclusive) << "the exclusive-use flag stayed on";
  EXPECT_FALSE(left.locked) << "the device lock stayed";
}

INSTANTIATE_TEST_SUITE_P(Server, LostDisplayTest,
                         ::testing::Values(Loss{"EndsWhileStarting", SIGTERM, false},
                                           Loss{"DiesWhileStarting", SIGKILL, false},
                                           Loss{"EndsUnderTheWindow", SIGTERM, true},
                                           Loss{"DiesUnderTheWindow", SIGKILL, true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
