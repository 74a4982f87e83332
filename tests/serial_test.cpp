// The serial port object against the instrument simulator, through a real pseudo-terminal
// and the Qt event loop.
#include <QTimer>

#include <csignal>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <linux/serial.h>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/event_loop.h"
#include "framework/exceptions.h"
#include "framework/port_list.h"
#include "framework/serial.h"
#include "framework/serial_input.h"
#include "framework/serial_output.h"
#include "framework/serial_settings.h"
#include "framework/serial_settings_testing.h"
#include "framework/strings.h"
#include "framework/testing.h"
#include "framework/thread.h"
#include "tests/support/instrument_sim.h"
#include "tests/support/line_settings.h"
#include "tests/support/program_harness.h"
#include "tests/support/lambda_thread.h"

namespace {

using namespace std::chrono_literals;
using framework::Serial;
using testsupport::InstrumentSim;
using Clock = std::chrono::steady_clock;

// Each of the 256 byte values once, in ascending order, so NUL, CR, LF and the flow-control bytes
// all go through the line; any byte changed, dropped or added by the line shows up as a mismatch
// with this string.
std::string AllByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Byte i is (7·i + i/251) mod 256. For example, i = 1 gives 7, and i = 251 gives 1757 + 1 = 1758,
// which is 222 mod 256. The i/251 term moves the sequence along every 251 bytes, so the pattern
// does not simply repeat every 256 bytes and a misplaced block is unlikely to compare equal.
std::string Pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

// User plus system CPU time of the whole process, in seconds. Wall-clock time would not show a
// port that keeps the process busy, and this does.
double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  // Seconds and microseconds are added separately. The microsecond sum may pass one million, which
  // is harmless because it is divided by 1e6 before it is added.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// cfgetospeed takes a pointer, so this wrapper lets a test ask for the speed of the temporary that
// sim.LineSettings() returns.
speed_t OutputSpeed(const termios& t) { return cfgetospeed(&t); }

// Each test gets a fresh simulator and a port set to 115200 with CTS flow control that points at
// the simulator's slave device. The port's two handlers only count their calls. DataAvailable then
// passes on to onData, which a test sets when it needs to look at the input.
class SerialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The last argument 0 keeps a platform the environment has already chosen. Otherwise offscreen
    // lets Qt run with no display.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // The port and the pumping below run on Qt's event loop, so the application object must exist
    // before anything is opened.
    framework::detail::EnsureQtApplication();
    // These settings only take effect at Open. A speed set on an open port waits for Reset, as
    // ResetAppliesTheSpeedLastSetToTheOpenPort shows.
    port.SetBaud(Serial::Baud115200);
    port.SetCTS(true);
    port.SetSerialPort({"sim", sim.SlavePath()});
    // Every raise is counted, even with no onData set, so a test can check how often the handler
    // ran as well as what it saw.
    port.DataAvailable = [this](Serial* s) {
      ++dataEvents;
      if (onData) onData(s);
    };
    // The error handler only counts. A test reads the text of the error from LastErrorText.
    port.Error = [this](Serial*) { ++errorEvents; };
  }

  // Runs the event loop until done returns true or the limit passes, and returns whether done
  // held. ASSERT_TRUE(Pump(...)) therefore fails on a timeout.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds limit = 3000ms) {
    return framework::detail::PumpUntil(done, Clock::now() + limit);
  }
  // The condition never holds, so the loop runs for the whole time. Tests use this to check that
  // nothing more happens, for example that no second event is raised.
  void PumpFor(std::chrono::milliseconds time) {
    Pump([] { return false; }, time);
  }
  // What the simulator receives raises no event here of itself.
  bool PumpUntilReceived(std::size_t count, std::chrono::milliseconds limit = 5000ms) {
    // Held only for the length of this wait, because this condition watches the simulator's
    // receive count and not anything the port itself reacts to.
    const harness::SimulatorWakesEvents wake;
    return Pump([&] { return sim.ReceivedCount() >= count; }, limit);
  }
  // LookAhead leaves the input in place, so this wait takes nothing away from a later check. The
  // text may appear anywhere in the pending input.
  bool PumpUntilBuffered(const std::string& text, std::chrono::milliseconds limit = 3000ms) {
    return Pump([&] { return port.LookAhead().find(text) != std::string::npos; }, limit);
  }

  InstrumentSim sim;  // outlives the port, as the instrument outlives the program's open
  Serial port;
  // Counted from the moment SetUp sets the handlers, and never reset, except where a test does it
  // itself.
  int dataEvents = 0, errorEvents = 0;
  // Empty unless the test sets it, and a test must set it before input can arrive.
  std::function<void(Serial*)> onData;
};

// --- writing ---

struct WriteCase {
  // Also the instance name, through the name generator at the instantiation, so it must be a valid
  // identifier.
  const char* name;
  std::vector<std::string> writes;
};

// GoogleTest calls PrintTo to show a parameter in failure output. Without it the struct would be
// printed as raw bytes.
void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.name; }

class SerialWriteTest : public SerialTest, public ::testing::WithParamInterface<WriteCase> {};

// No event loop runs here: XmitWait alone must have put every byte into the driver.
TEST_P(SerialWriteTest, XmitWaitHandsEveryByteToTheDriverUnchangedAndInOrder) {
  // The error text is streamed so that a failed open says why.
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  std::string all;
  for (const std::string& w : GetParam().writes) {
    // Each piece is followed by its own XmitWait. Every piece must therefore be in the driver
    // before the next is queued, and nothing else would send it, since no event loop runs.
    port.Write(w);
    port.XmitWait();
    all += w;
  }
  // WaitForBytes waits inside the simulator, not on the event loop, so the program gets no chance
  // to send anything more here.
  ASSERT_TRUE(sim.WaitForBytes(all.size(), 5000ms)) << sim.ReceivedCount() << " of " << all.size();
  // EXPECT_TRUE on the comparison prints only the message on failure. EXPECT_EQ would print both
  // strings, which can be up to 100 KB of binary.
  EXPECT_TRUE(sim.Received() == all) << "the bytes arrived changed or out of order";
  // With no event loop turning, no handler could run. Both counts staying at zero checks that
  // XmitWait does not raise events itself.
  EXPECT_EQ(dataEvents, 0);
  EXPECT_EQ(errorEvents, 0);
}

// 300 one-byte strings counting down from 255: i = 255 gives 0, and i = 256 wraps back to 255. All
// 256 values appear, and each is written and waited for on its own.
std::vector<std::string> SingleBytes() {
  std::vector<std::string> v;
  for (int i = 0; i < 300; ++i) v.push_back(std::string(1, static_cast<char>(255 - i % 256)));
  return v;
}

// The lambda names each instance after its case, which gives names such as
// Writes/SerialWriteTest.X/SingleByteWrites.
INSTANTIATE_TEST_SUITE_P(
    Writes, SerialWriteTest,
    ::testing::Values(WriteCase{"AllByteValues", {AllByteValues()}},
                      WriteCase{"HundredKilobytes", {Pattern(100 * 1024)}},
                      WriteCase{"CommandsAndRawBytes", {"FPGAPage\r", "\x01", "\xff", "MPURec\r"}},
                      WriteCase{"SingleByteWrites", SingleBytes()}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return std::string(info.param.name); });

// No XmitWait here, so both writes stay queued in the program and only the event loop's turns can
// send them. The total is the 200 KB block plus the 5 bytes of "tail\r", and they must arrive in
// the order they were written.
TEST_F(SerialTest, BytesWrittenWithoutXmitWaitGoOutFromTheEventLoop) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  const std::string big = Pattern(200 * 1024);
  port.Write(big);
  port.Write("tail\r");
  const std::size_t total = big.size() + 5;
  EXPECT_TRUE(PumpUntilReceived(total)) << sim.ReceivedCount();
  EXPECT_TRUE(sim.Received() == big + "tail\r");
}

// The reply is already in the driver before the wait, so an XmitWait that read input or ran
// handlers would show it here. Only the event loop afterwards raises DataAvailable, and it does so
// once for all four bytes.
TEST_F(SerialTest, XmitWaitRunsNoHandlerAndLeavesInputUnread) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  sim.Send("OK\r\n");
  // 4 is the length of "OK\r\n".
  ASSERT_TRUE(sim.WaitUntilQueuedForReading(4)) << "the input is in the driver before the wait";
  port.Write(Pattern(64 * 1024));
  port.XmitWait();
  EXPECT_EQ(dataEvents, 0);
  EXPECT_EQ(errorEvents, 0);
  // Nothing has been taken from the driver yet, so the port's own pending input is still empty.
  EXPECT_EQ(port.BytesAvailable(), 0u) << "XmitWait read input";
  EXPECT_TRUE(Pump([&] { return dataEvents > 0; }));
  EXPECT_EQ(port.LookAhead(), "OK\r\n");
  PumpFor(100ms);
  // After a further 100 ms of pumping, the same four bytes have still raised only one event.
  EXPECT_EQ(dataEvents, 1);
}

// While the simulator is paused, the pseudo-terminal's buffers fill and the 1 MB block cannot
// leave. XmitWait has to give up on its own after a few seconds, report the stall only later from
// the event loop, keep the port open and keep every unsent byte.
TEST_F(SerialTest, XmitWaitGivesUpOnALineThatTakesNothingAndReportsItLater) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  sim.PauseReading(true);
  const std::string block = Pattern(1024 * 1024);
  port.Write(block);
  const auto start = Clock::now();
  port.XmitWait();
  const auto waited = Clock::now() - start;
  // The two bounds together place the give-up time at 4 seconds or more but under 10 seconds.
  EXPECT_GE(waited, 4s);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(errorEvents, 0) << "no handler may run within XmitWait";
  // The stall is reported once, within 2 seconds of pumping.
  EXPECT_TRUE(Pump([&] { return errorEvents > 0; }, 2000ms));
  EXPECT_EQ(errorEvents, 1);
  EXPECT_NE(port.LastErrorText(), "");
  EXPECT_TRUE(port.IsOpen());
  // Once the line moves again, nothing of what was written is lost.
  sim.PauseReading(false);
  // The whole megabyte arrives unchanged, so the bytes XmitWait left queued were neither dropped
  // nor sent twice.
  EXPECT_TRUE(PumpUntilReceived(block.size()));
  EXPECT_TRUE(sim.Received() == block);
}

// --- a closed port ---

enum class Closed { NeverOpened, OpenedThenClosed, FailedOpen };

// Gives the instances readable names through PrintToString at the instantiation.
void PrintTo(Closed c, std::ostream* os) {
  *os << (c == Closed::NeverOpened ? "NeverOpened" : c == Closed::OpenedThenClosed ? "OpenedThenClosed" : "FailedOpen");
}

class SerialClosedTest : public SerialTest, public ::testing::WithParamInterface<Closed> {};

// Three ways of being closed, one rule: Write raises nothing itself, XmitWait and Poll return
// within 100 ms, and the event loop later raises one error for the two writes. A write made after
// that report raises a second error.
TEST_P(SerialClosedTest, WriteRaisesErrorOnceLaterWhileXmitWaitAndPollReturnAtOnce) {
  switch (GetParam()) {
    case Closed::NeverOpened:
      break;
    case Closed::OpenedThenClosed:
      ASSERT_TRUE(port.Open()) << port.LastErrorText();
      port.Close();
      break;
    case Closed::FailedOpen:
      // A device that does not exist makes Open fail, which leaves the port closed as in the other
      // two cases.
      port.SetSerialPort({"gone", "/nonexistent/ttyV9"});
      ASSERT_FALSE(port.Open());
      break;
  }
  ASSERT_FALSE(port.IsOpen());
  // The opened-then-closed case made a real connection, so clearing the record first means the
  // final count covers only these writes.
  sim.ClearReceived();
  port.Write("ver?\r");
  port.Write("x");
  EXPECT_EQ(errorEvents, 0) << "raised inside Write, not from the event loop";
  const auto start = Clock::now();
  port.XmitWait();
  port.Poll();
  EXPECT_LT(Clock::now() - start, 100ms);
  EXPECT_EQ(errorEvents, 0);
  // The report waits for the event loop, so it arrives here and not inside Write.
  EXPECT_TRUE(Pump([&] { return errorEvents > 0; }, 2000ms));
  PumpFor(200ms);
  EXPECT_EQ(errorEvents, 1) << "two writes, one report";
  EXPECT_NE(port.LastErrorText(), "");
  // Poll and XmitWait on their own raise nothing.
  port.Poll();
  port.XmitWait();
  PumpFor(100ms);
  EXPECT_EQ(errorEvents, 1);
  // A later write is reported again.
  port.Write("y");
  EXPECT_TRUE(Pump([&] { return errorEvents == 2; }, 2000ms));
  EXPECT_EQ(sim.ReceivedCount(), 0u) << "a closed port sent something";
  EXPECT_EQ(dataEvents, 0);
}

// The three states run as separate instances, each named through the PrintTo above.
INSTANTIATE_TEST_SUITE_P(States, SerialClosedTest,
                         ::testing::Values(Closed::NeverOpened, Closed::OpenedThenClosed,
                                           Closed::FailedOpen),
                         [](const ::testing::TestParamInfo<Closed>& info) {
                           return ::testing::PrintToString(info.param);
                         });

// The name is the instance name. The path is the device that Open is given.
struct BadPath {
  const char* name;
  std::string path;
};

void PrintTo(const BadPath& c, std::ostream* os) { *os << c.name; }

class SerialOpenFailureTest : public SerialTest, public ::testing::WithParamInterface<BadPath> {};

TEST_P(SerialOpenFailureTest, OpenFailsWithAReadableTextAndLeavesThePortClosed) {
  std::string path = GetParam().path;
  if (path == "<file>") {  // an ordinary file is no serial device
    path = ::testing::TempDir() + "not_a_tty";
    // The temporary stream is flushed and closed at the end of this statement, so the file exists
    // before Open tries it.
    std::ofstream(path) << "plain";
  }
  port.SetSerialPort({"x", path});
  EXPECT_FALSE(port.Open());
  EXPECT_FALSE(port.IsOpen());
  const std::string text = port.LastErrorText();
  EXPECT_NE(text, "");
  // An empty path cannot be looked for in the text, so only a non-empty one is checked.
  if (!path.empty()) {
    EXPECT_NE(text.find(path), std::string::npos) << text;
  }
  // A failed open is reported only through its return value and LastErrorText. Pumping afterwards
  // checks that no late Error event comes as well.
  PumpFor(50ms);
  EXPECT_EQ(errorEvents, 0) << "a failed open is told by its result";
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SerialOpenFailureTest,
    ::testing::Values(BadPath{"Missing", "/nonexistent/ttyV9"}, BadPath{"NoDeviceEntry", ""},
                      BadPath{"Directory", "/tmp"}, BadPath{"PlainFile", "<file>"}),
    [](const ::testing::TestParamInfo<BadPath>& info) { return std::string(info.param.name); });

// Close, Flush and Reset on a port that was never opened must neither fail nor raise. Once the
// port has been opened, Close on its own drops input that was buffered but never read, and closing
// twice does no harm.
TEST_F(SerialTest, CloseAndFlushAreHarmlessWhenClosedAndFlushDropsWhatIsBuffered) {
  port.Close();
  port.Flush();
  port.Reset();
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  sim.Send("unread");
  // The input has to be in the port's own buffer, not only in the driver, before the close, or the
  // check below would prove nothing.
  ASSERT_TRUE(PumpUntilBuffered("unread"));
  port.Close();
  port.Close();
  port.Flush();
  EXPECT_EQ(port.BytesAvailable(), 0u);
  // ReadAll on a closed port returns an empty string rather than the stale input.
  EXPECT_EQ(port.ReadAll(), "");
  PumpFor(100ms);
  EXPECT_EQ(errorEvents, 0);
  EXPECT_FALSE(port.IsOpen());
}

// --- settings ---

struct SpeedCase {
  // code is the port's own speed code and speed is the termios constant it should become.
  int code;
  speed_t speed;
};

// Names each instance after its bit rate, for example Bps9600, by way of BitsPerSecond.
void PrintTo(const SpeedCase& c, std::ostream* os) { *os << "Bps" << Serial::BitsPerSecond(c.code); }

class SerialSpeedTest : public SerialTest, public ::testing::WithParamInterface<SpeedCase> {};

// The line is read back from the simulator's side of the pseudo-terminal. Every speed must come
// with 8 data bits, no parity, one stop bit, hardware flow control and a raw line.
TEST_P(SerialSpeedTest, OpenSetsTheSpeedAndTheLineFormat) {
  port.SetBaud(GetParam().code);
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  const termios t = sim.LineSettings();
  EXPECT_EQ(cfgetospeed(&t), GetParam().speed);
  EXPECT_EQ(cfgetispeed(&t), GetParam().speed);
  // CSIZE masks out the data-bit field, and CS8 is its 8-bit value.
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_FALSE(t.c_cflag & PARENB);
  EXPECT_FALSE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_cflag & CRTSCTS) << "CTS flow control";
  EXPECT_FALSE(t.c_iflag & (IXON | IXOFF)) << "no XON/XOFF";
  EXPECT_FALSE(t.c_lflag & (ICANON | ECHO)) << "raw line";
}

INSTANTIATE_TEST_SUITE_P(Speeds, SerialSpeedTest,
                         ::testing::Values(SpeedCase{Serial::Baud9600, B9600},
                                           SpeedCase{Serial::Baud19200, B19200},
                                           SpeedCase{Serial::Baud38400, B38400},
                                           SpeedCase{Serial::Baud115200, B115200},
                                           SpeedCase{Serial::Baud230400, B230400}),
                         [](const ::testing::TestParamInfo<SpeedCase>& info) {
                           return ::testing::PrintToString(info.param);
                         });

// With CTS off and XON on, software flow control takes over: IXON set, CRTSCTS clear.
TEST_F(SerialTest, XonWithoutCtsMeansSoftwareFlowControl) {
  port.SetCTS(false);
  port.SetXON(true);
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  const termios t = sim.LineSettings();
  EXPECT_FALSE(t.c_cflag & CRTSCTS);
  EXPECT_TRUE(t.c_iflag & IXON);
}

// A speed set on an open port is only stored. The line keeps running at 9600 until Reset applies
// the stored speed.
TEST_F(SerialTest, ResetAppliesTheSpeedLastSetToTheOpenPort) {
  port.SetBaud(Serial::Baud9600);
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  port.SetBaud(Serial::Baud115200);
  EXPECT_EQ(OutputSpeed(sim.LineSettings()), static_cast<speed_t>(B9600));
  port.Reset();
  EXPECT_EQ(OutputSpeed(sim.LineSettings()), static_cast<speed_t>(B115200));
  // The line still works at the new speed.
  port.Write("ver?\r");
  port.XmitWait();
  // "GEN V1.00\r\n" is what the simulator answers to "ver?\r" in these tests, so a working round
  // trip proves the line at the new speed.
  EXPECT_TRUE(PumpUntilBuffered("GEN V1.00\r\n"));
}

// termios has no B14400 constant. Open must still succeed and leave a line that carries a command
// and its answer.
TEST_F(SerialTest, ASpeedWithNoSystemConstantStillOpensAWorkingLine) {
  port.SetBaud(Serial::Baud14400);
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  const termios t = sim.LineSettings();
  EXPECT_NE(cfgetospeed(&t), static_cast<speed_t>(B9600)) << "the speed was set, not left";
  EXPECT_EQ(t.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  port.Write("ver?\r");
  port.XmitWait();
  EXPECT_TRUE(PumpUntilBuffered("GEN V1.00\r\n"));
}

// While the first port is open, a second Serial cannot open the same device, and its error names
// the path. Once the first one closes, the second gets in and works, and the first is then kept
// out in turn.
TEST_F(SerialTest, AnOpenPortKeepsTheDeviceToItselfUntilItCloses) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  Serial other;
  other.SetBaud(Serial::Baud115200);
  other.SetSerialPort({"sim", sim.SlavePath()});
  EXPECT_FALSE(other.Open()) << "a second open of a device in use";
  EXPECT_NE(other.LastErrorText().find(sim.SlavePath()), std::string::npos) << other.LastErrorText();
  {
    // Even a program that ignores lock files is kept out (root excepted); the flag shows it.
    const int fd = ::open(sim.SlavePath().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    // A raw open is either refused with EBUSY or succeeds and finds the TIOCEXCL flag set. Either
    // outcome shows the device is held exclusively.
    if (fd >= 0) {
      int exclusive = 0;
      ASSERT_EQ(::ioctl(fd, TIOCGEXCL, &exclusive), 0);
      EXPECT_EQ(exclusive, 1);
      ::close(fd);
    } else {
      EXPECT_EQ(errno, EBUSY);
    }
  }
  port.Close();
  ASSERT_TRUE(other.Open()) << other.LastErrorText();
  other.Write("ver?\r");
  other.XmitWait();
  EXPECT_TRUE(Pump([&] {
    // other has no DataAvailable handler, so Poll pulls the reply into its buffer where LookAhead
    // can see it.
    other.Poll();
    return other.LookAhead().find("GEN V1.00\r\n") != std::string::npos;
  }));
  EXPECT_FALSE(port.Open()) << "now the first one is kept out";
  other.Close();
  EXPECT_TRUE(port.Open()) << port.LastErrorText();
}

// Speed codes 0 to 15 map to these rates, and codes outside that range map to 0. SpeedCode is the
// exact inverse, and any rate not in the table, including 0 and negative numbers, gives -1.
TEST(SerialSpeedCodes, MapToBitsPerSecond) {
  const int expected[] = {300,   600,   1200,  1800,  2400,  3600,   4800,   7200,
                          9600,  14400, 19200, 28800, 38400, 57600, 115200, 230400};
  for (int code = 0; code < 16; ++code) EXPECT_EQ(Serial::BitsPerSecond(code), expected[code]) << code;
  EXPECT_EQ(Serial::BitsPerSecond(-1), 0);
  EXPECT_EQ(Serial::BitsPerSecond(16), 0);
  // And back: every rate to its code, a rate with none to -1.
  for (int code = 0; code < 16; ++code) EXPECT_EQ(Serial::SpeedCode(expected[code]), code) << expected[code];
  for (int rate : {0, -9600, 110, 9601, 460800}) EXPECT_EQ(Serial::SpeedCode(rate), -1) << rate;
}

// --- the output queue ---

// A pipe whose reader takes the bytes in bites of its own: whatever the driver takes at a
// time, the bytes leave once each, in order, and the queue holds only what is left.
TEST(SerialOutputQueue, WritesWhatTheDriverTakesInOrderAndKeepsTheRest) {
  // A pipe stands in for the driver. It is non-blocking so that WriteTo can only hand over what
  // fits and must keep the rest.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  // F_SETPIPE_SZ may round the size up, so the capacity it returns, not 4096, is the bound used
  // below.
  const int capacity = ::fcntl(fds[1], F_SETPIPE_SZ, 4096);
  ASSERT_GT(capacity, 0);
  framework::detail::OutputQueue q;
  const std::string block = Pattern(300 * 1024);
  std::string received;
  std::size_t appended = 0;
  // The round limit ends the test if no progress is made, instead of looping forever.
  for (int round = 0; received.size() < block.size(); ++round) {
    ASSERT_LT(round, 100000);
    // The program writes in pieces of changing size while the far end reads.
    if (appended < block.size()) {
      // Piece sizes run from 1 to 20000 bytes: round 0 gives 1, round 1 gives 7920, round 3 gives
      // 23757 mod 20000 + 1 = 3758. The last piece is cut to whatever is left of the block.
      const std::size_t n = std::min<std::size_t>(block.size() - appended, 1 + (round * 7919) % 20000);
      q.Append(block.substr(appended, n));
      appended += n;
    }
    const std::size_t before = q.size();
    // WriteTo reports an errno value in error and, in progressed, whether anything was taken.
    const auto r = q.WriteTo(fds[1]);
    ASSERT_EQ(r.error, 0);
    char buf[3000];
    // The reader takes at most 3000 bytes per round, less than the larger pieces, so the queue
    // backs up and has to hold the rest between rounds.
    const ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got > 0) received.append(buf, static_cast<std::size_t>(got));
    // progressed is true exactly when the queue got shorter, never on a round where the pipe took
    // nothing.
    EXPECT_EQ(r.progressed, q.size() < before);
    // What left the queue is what the far end read and what the pipe still holds.
    const std::size_t written = appended - q.size();
    ASSERT_GE(written, received.size());
    ASSERT_LE(written - received.size(), static_cast<std::size_t>(capacity));
  }
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(received == block);
  // A line that has ended: the error, and nothing taken.
  ::close(fds[0]);
  q.Append("x");
  // Writing to a pipe with no reader raises SIGPIPE, whose default action ends the process, so it
  // is ignored just for this call and the old action is put back afterwards.
  const auto oldPipeAction = ::signal(SIGPIPE, SIG_IGN);
  const auto r = q.WriteTo(fds[1]);
  ::signal(SIGPIPE, oldPipeAction);
  EXPECT_EQ(r.error, EPIPE);
  EXPECT_FALSE(r.progressed);
  // A failed write leaves its byte in the queue.
  EXPECT_EQ(q.size(), 1u);
  q.Clear();
  EXPECT_TRUE(q.empty());
  ::close(fds[1]);
}

// 99 is outside the codes 0 to 15, so Open refuses it, leaves the port closed and says why.
TEST_F(SerialTest, AnUnknownSpeedCodeRefusesToOpen) {
  port.SetBaud(99);
  EXPECT_FALSE(port.Open());
  EXPECT_FALSE(port.IsOpen());
  EXPECT_NE(port.LastErrorText(), "");
}

// --- input ---

TEST_F(SerialTest, InputFromTheEventLoopRaisesDataAvailableOnce) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  std::string seen;
  // Keeps only the latest look at the input, so "seen" holds what was pending at the last raise.
  onData = [&](Serial* s) { seen = s->LookAhead(); };
  port.Write("ver?\r");
  port.XmitWait();
  EXPECT_TRUE(Pump([&] { return dataEvents > 0 && seen.find("\r\n") != std::string::npos; }));
  PumpFor(150ms);
  EXPECT_EQ(seen, "GEN V1.00\r\n");
  EXPECT_EQ(dataEvents, 1) << "raised again for the same bytes";
}

// Poll reads the driver and raises the handler within the call. Bytes left unread raise nothing on
// later polls, while new bytes raise it again, and the event loop afterwards does not raise it
// again for bytes that Poll already delivered.
TEST_F(SerialTest, PollDeliversWhatTheDriverHoldsWithinTheCallAndNothingTwice) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  bool inPoll = false, allInPoll = true;
  std::vector<std::string> lines;
  onData = [&](Serial* s) {
    // Stays true only if every raise happened while Poll was running.
    allInPoll = allInPoll && inPoll;
    if (s->LookAhead().find("\r\n") != std::string::npos) lines.push_back(s->ReadAll());
  };
  // No event loop runs here: only Poll can have read the driver.
  auto pollUntil = [&](int events) {
    const auto end = Clock::now() + 2s;
    while (dataEvents < events && Clock::now() < end) {
      inPoll = true;
      port.Poll();
      inPoll = false;
      // A pause of one millisecond between polls, so the loop does not spin while the simulator's
      // bytes travel to the driver.
      if (dataEvents < events) std::this_thread::sleep_for(1ms);
    }
    return dataEvents == events;
  };
  sim.Send("OK");
  ASSERT_TRUE(pollUntil(1));
  // Five more polls with nothing new arriving must raise nothing.
  for (int i = 0; i < 5; ++i) port.Poll();
  EXPECT_EQ(dataEvents, 1) << "raised again for bytes left unread";
  // "OK" is still pending unread, because the handler takes input only once a CR LF is there.
  EXPECT_EQ(port.BytesAvailable(), 2u);
  sim.Send("\r\n");
  ASSERT_TRUE(pollUntil(2));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "OK\r\n");
  EXPECT_TRUE(allInPoll);
  PumpFor(100ms);
  EXPECT_EQ(dataEvents, 2) << "the event loop raised it again";
}

// The reply hand-off's way of reading: only a complete line is taken.
TEST_F(SerialTest, UnreadInputStaysBufferedAndComesAgainWithLaterInput) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  std::vector<std::string> lines;
  std::vector<std::string> offered;
  // The handler sees all pending input at each raise but takes it only when it holds a CR LF,
  // leaving fragments in place to be joined by later input.
  onData = [&](Serial* s) {
    const std::string pending = s->LookAhead(framework::Encodings::ASCII);
    offered.push_back(pending);
    if (pending.find("\r\n") != std::string::npos) lines.push_back(s->ReadAll(framework::Encodings::ASCII));
  };
  sim.Send("O");
  ASSERT_TRUE(Pump([&] { return dataEvents == 1; }));
  // A byte left unread raises no further event while no new input arrives.
  PumpFor(150ms);
  EXPECT_EQ(dataEvents, 1);
  EXPECT_EQ(port.BytesAvailable(), 1u);
  sim.Send("K\r");
  ASSERT_TRUE(Pump([&] { return dataEvents == 2; }));
  EXPECT_TRUE(lines.empty()) << "a CR alone ends no line";
  sim.Send("\n");
  ASSERT_TRUE(Pump([&] { return lines.size() == 1; }));
  EXPECT_EQ(lines[0], "OK\r\n");
  EXPECT_EQ(port.BytesAvailable(), 0u);
  // ReadAll takes everything pending, so the trailing "B" goes with the line in front of it.
  sim.Send("A\r\nB");
  ASSERT_TRUE(Pump([&] { return lines.size() == 2; }));
  EXPECT_EQ(lines[1], "A\r\nB") << "a line and a fragment are taken together";
  // The first three raises show the pending input growing from "O" to "OK\r" to "OK\r\n".
  ASSERT_GE(offered.size(), 3u);
  EXPECT_EQ(offered[0], "O");
  EXPECT_EQ(offered[1], "OK\r");
  EXPECT_EQ(offered[2], "OK\r\n");
}

// A null encoding means the port's calls without an encoding argument.
struct EncodingCase {
  const char* name;
  const framework::TextEncoding* encoding;
};

void PrintTo(const EncodingCase& c, std::ostream* os) { *os << c.name; }

class SerialEncodingTest : public SerialTest, public ::testing::WithParamInterface<EncodingCase> {};

// All 256 byte values come through unchanged with either encoding. LookAhead can be repeated
// without taking anything, and ReadAll empties the input.
TEST_P(SerialEncodingTest, LookAheadLeavesTheInputAndReadAllTakesItBytesUnchanged) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  const std::string all = AllByteValues();
  sim.Send(all);
  ASSERT_TRUE(Pump([&] { return port.BytesAvailable() >= all.size(); }));
  const framework::TextEncoding* enc = GetParam().encoding;
  EXPECT_TRUE(port.LookAhead(enc) == all);
  EXPECT_TRUE(port.LookAhead(enc) == all);
  EXPECT_EQ(port.BytesAvailable(), all.size());
  EXPECT_TRUE(port.ReadAll(enc) == all);
  EXPECT_EQ(port.BytesAvailable(), 0u);
  EXPECT_EQ(port.LookAhead(enc), "");
  EXPECT_EQ(port.ReadAll(enc), "");
}

INSTANTIATE_TEST_SUITE_P(Encodings, SerialEncodingTest,
                         ::testing::Values(EncodingCase{"NoEncoding", nullptr},
                                           EncodingCase{"Ascii", framework::Encodings::ASCII}),
                         [](const ::testing::TestParamInfo<EncodingCase>& info) {
                           return ::testing::PrintToString(info.param);
                         });

// While the handler runs, its own Poll takes in the new byte but does not call the handler again.
// Once the handler returns, it runs a second time for the input that came in meanwhile, "AB".
TEST_F(SerialTest, TheHandlerIsNeverReenteredAndRunsAgainForInputThatCameMeanwhile) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  int depth = 0, deepest = 0;
  std::vector<std::string> offered;
  onData = [&](Serial* s) {
    ++depth;
    deepest = std::max(deepest, depth);
    offered.push_back(s->LookAhead());
    // Only the first call sends, so the second call cannot start a third round.
    if (offered.size() == 1) {
      // More input arrives while the handler runs, and its own Poll takes it in.
      sim.Send("B");
      const auto end = Clock::now() + 2s;
      // Waits until "B" has joined "A" in the port's buffer, giving up after 2 seconds.
      while (s->BytesAvailable() < 2 && Clock::now() < end) {
        s->Poll();
        std::this_thread::sleep_for(1ms);
      }
    }
    --depth;
  };
  sim.Send("A");
  ASSERT_TRUE(Pump([&] { return dataEvents >= 2; }));
  PumpFor(100ms);
  // A depth that never went above 1 shows the handler was not nested inside itself.
  EXPECT_EQ(deepest, 1);
  ASSERT_EQ(dataEvents, 2);
  EXPECT_EQ(offered[0], "A");
  EXPECT_EQ(offered[1], "AB");
}

// Input that arrives while a thread runs reaches the handler once, whatever the thread does:
// a thread that polls in a loop gets it in its own poll (the notifier runs it at once), one
// that sleeps or never polls leaves it to the event loop.
TEST_F(SerialTest, InputReachesTheHandlerOnceWhateverTheRunningThreadDoes) {
  // polls: the thread sends and polls for the answer. sleeps: the thread sleeps instead.
  // handledOnThread: whether the first raise should run on the thread's stack.
  struct Case {
    const char* name;
    bool polls, sleeps;
    bool handledOnThread;
  };
  const Case cases[] = {
      {"a thread that sends, then polls and gives way until the answer", true, false, true},
      {"a thread asleep", false, true, false},
      {"a thread that gives way without polling", false, false, false},
  };
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  // The application object provides SleepCurrentThread for the sleeping case.
  framework::Application app;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case, so the count only covers that case's answer.
    dataEvents = 0;
    std::vector<std::string> lines;
    std::vector<bool> onThread;
    // Records for each raise whether it ran on a thread's stack, so the count of entries must
    // equal the count of raises.
    onData = [&](Serial* s) {
      onThread.push_back(framework::OnThreadStack());
      if (s->LookAhead().find("\r\n") != std::string::npos) lines.push_back(s->ReadAll());
    };
    bool stop = false;
    LambdaThread t([&] {
      // Sleeps for 60 seconds and is never waited out. The main side sends and checks without it,
      // and skips the wait for it to end.
      if (c.sleeps) {
        app.SleepCurrentThread(60000);
        return;
      }
      // The polling thread sends itself, so the answer arrives while it loops through Poll.
      if (c.polls) {
        port.Write("ver?\r");
        port.XmitWait();
      }
      while (!stop && lines.empty()) {
        if (c.polls) port.Poll();
        framework::GiveWay();
      }
    });
    t.Run();
    // Waits until the thread has started before anything is sent, so the answer arrives during the
    // thread's run.
    ASSERT_TRUE(Pump([&] { return t.State() != framework::Thread::ThreadState::NotRunning; }));
    if (!c.polls) {
      // Waits until the thread's state fits the case: sleeping for the sleeper, running for the
      // one that gives way. Only then does the main side send.
      ASSERT_TRUE(Pump([&] { return c.sleeps == (t.State() == framework::Thread::ThreadState::Sleeping); }));
      port.Write("ver?\r");
      port.XmitWait();
    }
    ASSERT_TRUE(Pump([&] { return !lines.empty(); })) << "the answer never reached the handler";
    stop = true;
    // The sleeping thread is left alone. Waiting for it would take its full sleep.
    if (!c.sleeps) {
      ASSERT_TRUE(Pump([&] { return t.State() == framework::Thread::ThreadState::NotRunning; }));
    }
    PumpFor(50ms);
    EXPECT_EQ(lines, std::vector<std::string>{"GEN V1.00\r\n"});
    EXPECT_EQ(dataEvents, static_cast<int>(onThread.size()));
    ASSERT_FALSE(onThread.empty());
    // Only the thread that polls gets the answer on its own stack. In the other cases the event
    // loop delivers it.
    EXPECT_EQ(onThread.front(), c.handledOnThread);
  }
  onData = nullptr;
}

// A thread that waits for an answer right after its send never holds the event loop: an
// answer that does not come leaves the loop turning as often as the thread sends, and the
// thread going on.
TEST_F(SerialTest, AWaitForAnAnswerRightAfterASendLetsTheEventLoopTurn) {
  // A timer with a zero interval fires on every turn of the loop, so "turns" counts how often the
  // loop ran while the thread was sending.
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  int turns = 0;
  QTimer loopTurns;
  loopTurns.setInterval(0);
  QObject::connect(&loopTurns, &QTimer::timeout, [&] { ++turns; });
  loopTurns.start();
  constexpr int kSends = 40;
  int sends = 0;
  // The simulator never answers, so each Poll finds nothing and the thread goes straight on to
  // GiveWay.
  LambdaThread t([&] {
    while (sends < kSends) {
      port.Write("unanswered?\r");  // the simulator has no answer to it
      port.XmitWait();
      ++sends;
      port.Poll();
      framework::GiveWay();
    }
  });
  t.Run();
  // If the thread had not finished its 40 sends within 10 seconds, some step would have waited on
  // the answer.
  ASSERT_TRUE(Pump([&] { return t.State() == framework::Thread::ThreadState::NotRunning; }, 10s))
      << sends << " sends: a wait for an answer held the thread";
  // At least one turn of the loop for every two sends.
  EXPECT_GE(turns, kSends / 2) << "the event loop turned " << turns << " times during " << kSends << " sends";
  EXPECT_EQ(dataEvents, 0);
}

// A throw from a handler that the event loop raised must not pass through Qt. It is caught and
// shown through the message box, and the hook here captures the text instead of showing a dialog.
TEST_F(SerialTest, AnExceptionFromAHandlerRaisedByTheEventLoopIsReportedNotThrownThroughQt) {
  std::vector<std::string> messages;
  framework::testing::SetMessageBox([&](const std::string& m) { messages.push_back(m); });
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  onData = [](Serial*) { throw framework::NilObjectException("handler failed"); };
  sim.Send("x");
  ASSERT_TRUE(Pump([&] { return !messages.empty(); }));
  EXPECT_NE(messages[0].find("handler failed"), std::string::npos) << messages[0];
}

// Raised inside Poll, the handler's exception reaches the caller of Poll. Afterwards the handler
// runs normally for new input, which shows it is not left marked as running.
TEST_F(SerialTest, AnExceptionFromAHandlerRaisedWithinPollReachesThePollsCaller) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  bool fail = true;
  onData = [&](Serial* s) {
    if (fail) throw framework::RuntimeException("in poll");
    s->ReadAll();
  };
  sim.Send("1");
  bool thrown = false;
  const auto end = Clock::now() + 2s;
  // Polls until the handler's throw arrives, giving up after 2 seconds, with a pause of one
  // millisecond between tries.
  while (!thrown && Clock::now() < end) {
    try {
      port.Poll();
    } catch (const framework::RuntimeException&) {
      thrown = true;
    }
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(thrown);
  // The handler is not left marked as running: new input raises it again.
  fail = false;
  sim.Send("2");
  // The second raise reads both "1" and "2", since the first raise threw before it read anything.
  ASSERT_TRUE(Pump([&] { return dataEvents == 2; }));
  EXPECT_EQ(port.BytesAvailable(), 0u);
}

// Bytes in the driver before Open are dropped by the open, and a close followed by a new open
// starts with no pending input either.
TEST_F(SerialTest, InputLeftOverFromBeforeTheOpenIsDropped) {
  const std::string chatter = "chatter before the open\r\n";
  sim.Send(chatter);
  // Makes sure the chatter is in the driver before the open, so the open really has something to
  // drop.
  ASSERT_TRUE(sim.WaitUntilQueuedForReading(chatter.size()));
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  sim.Send("fresh\r\n");
  ASSERT_TRUE(PumpUntilBuffered("fresh\r\n"));
  // Only the fresh line is pending, not the chatter in front of it.
  EXPECT_EQ(port.LookAhead(), "fresh\r\n");
  // Nor does input left unread on an earlier connection come back.
  port.Close();
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  EXPECT_EQ(port.BytesAvailable(), 0u);
}

// --- pending input: bounded to its newest bytes ---

using framework::detail::InputBuffer;
// The greatest number of unread input bytes the buffer keeps.
constexpr std::size_t kBound = InputBuffer::kLimit;

// The last kBound bytes of s, or s itself if it is no longer. A string three bytes over the bound
// loses its first three.
std::string Newest(const std::string& s) { return s.size() > kBound ? s.substr(s.size() - kBound) : s; }

// Random bytes; with lineEnds, CR LF now and then, else never CR right before LF.
std::string RandomInput(std::mt19937& rng, std::size_t n, bool lineEnds, char before) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    char c = static_cast<char>(rng() & 0xff);
    const char prev = i > 0 ? s[i - 1] : before;
    // An LF after a CR becomes 'n', which leaves no line end anywhere.
    if (c == '\n' && prev == '\r' && !lineEnds) c = 'n';
    s[i] = c;
  }
  // In one call out of four, on average, a CR LF is placed at a random start from 0 to n − 2, so
  // both bytes fit.
  if (lineEnds && n >= 2 && rng() % 4 == 0) s.replace(rng() % (n - 1), 2, "\r\n");
  return s;
}

// readSizes are used in turn, as the existing comment says. total is how many bytes arrive in all.
// lineEnds chooses between the two ways of reading.
struct ReadsCase {
  const char* name;
  std::vector<std::size_t> readSizes;  // used in turn until total bytes have arrived
  std::size_t total;
  bool lineEnds;  // line ends arrive, and a hand-off takes everything once one is pending
};

void PrintTo(const ReadsCase& c, std::ostream* os) { *os << c.name; }

class InputBoundTest : public ::testing::TestWithParam<ReadsCase> {};

// After every read the buffer holds exactly what a plain string cut to its newest kBound
// bytes holds, the search that goes on where it stopped finds what a full search finds,
// and the memory held stays a few times the bound however much arrived.
TEST_P(InputBoundTest, KeepsTheNewestBytesAndFindsWhatAFullSearchFinds) {
  const ReadsCase& c = GetParam();
  // A fixed seed makes every run see the same bytes, so a failure can be repeated.
  std::mt19937 rng(20240611);
  InputBuffer in;
  std::string model;
  std::size_t arrived = 0, taken = 0, reads = 0;
  while (arrived < c.total) {
    // The read sizes cycle through the list, and the last read is cut to what is left of the
    // total.
    const std::size_t n = std::min(c.readSizes[reads++ % c.readSizes.size()], c.total - arrived);
    const std::string bytes = RandomInput(rng, n, c.lineEnds, model.empty() ? '\0' : model.back());
    in.Append(bytes.data(), bytes.size());
    arrived += n;
    // The model is a plain string cut to its newest bytes, which is what the buffer must always
    // equal.
    model = Newest(model + bytes);
    ASSERT_EQ(in.size(), model.size()) << "after " << arrived << " bytes";
    ASSERT_TRUE(in.View() == model) << "after " << arrived << " bytes";
    // Find must give std::string::find's result, including npos, even though it carries on from
    // where the last search stopped.
    ASSERT_EQ(in.Find("\r\n"), model.find("\r\n")) << "after " << arrived << " bytes";
    // However many bytes arrive, the memory held stays within four times the bound.
    ASSERT_LE(in.Footprint(), 4 * kBound);
    // Like the reply hand-off: once a line end is pending, everything is taken and both the buffer
    // and the model start over.
    if (c.lineEnds && in.Find("\r\n") != std::string::npos) {
      taken += in.size();
      ASSERT_TRUE(in.TakeAll() == model);
      model.clear();
      ASSERT_TRUE(in.empty());
    }
  }
  // Every byte that arrived was either taken, is still held, or was counted as dropped.
  EXPECT_EQ(in.Dropped(), arrived - taken - model.size());
  if (!c.lineEnds) {
    // With nothing ever taken, the buffer holds the whole input when it is under the bound, and
    // otherwise exactly the bound.
    EXPECT_EQ(in.size(), std::min(c.total, kBound));
  }
}

// 2 << 20 is 2 MiB. The cases cover a total just under the bound, exactly the bound, reads far
// smaller than it, reads around its size, and line ends taken as they come.
INSTANTIATE_TEST_SUITE_P(
    Reads, InputBoundTest,
    ::testing::Values(ReadsCase{"BelowTheBound", {1, 100, 4096}, kBound - 1, false},
                      ReadsCase{"ExactlyTheBound", {kBound / 2}, kBound, false},
                      ReadsCase{"SmallReadsFarBeyondIt", {1, 7, 4096, 16384}, 2 << 20, false},
                      ReadsCase{"ReadsAroundTheBoundItself", {kBound - 1, kBound, kBound + 1, 3 * kBound}, 2 << 20, false},
                      ReadsCase{"LineEndsTakenAsTheyCome", {3, 1000, 16384, 40000}, 2 << 20, true}),
    [](const ::testing::TestParamInfo<ReadsCase>& info) { return std::string(info.param.name); });

// "A\r\nB" has its CR at index 1.
TEST(InputBound, ALineEndFoundAndThenDroppedIsNotFoundAgainButALaterOneIs) {
  InputBuffer in;
  const std::string first = "A\r\nB";
  in.Append(first.data(), first.size());
  EXPECT_EQ(in.Find("\r\n"), 1u);
  // Left unread, its CR goes with the oldest bytes and its LF stays.
  const std::string filler(kBound - 2, 'x');
  // 4 + (kBound − 2) bytes is two over the bound, so "A\r" is dropped and the buffer starts with
  // "\nB".
  in.Append(filler.data(), filler.size());
  EXPECT_EQ(in.Find("\r\n"), std::string::npos);
  EXPECT_EQ(in.View().substr(0, 3), "\nBx") << "the newest kBound bytes";
  // A CR that the bound kept and an LF that comes later make a line end.
  in.Append("\r", 1);
  EXPECT_EQ(in.Find("\r\n"), std::string::npos);
  // The LF pushes out 'B', which leaves the filler followed by "\r\n", with the CR at kBound − 2.
  in.Append("\n", 1);
  EXPECT_EQ(in.Find("\r\n"), kBound - 2);
  // Another text is looked for afresh.
  EXPECT_EQ(in.Find("xx"), 0u);
  // Searching for another text in between does not upset the CR LF search.
  EXPECT_EQ(in.Find("\r\n"), kBound - 2);
  in.Clear();
  EXPECT_TRUE(in.empty());
  // After Clear, no earlier match is reported.
  EXPECT_EQ(in.Find("\r\n"), std::string::npos);
}

// An instrument at the wrong speed: megabytes with no line end while the upload side's
// hand-off looks for one, then a reply. What waits never passes the bound, and the reply
// comes with the newest bytes before it.
TEST_F(SerialTest, NoiseFarBeyondTheBoundThenAReplyHandsOverOnlyTheNewestBytes) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  std::size_t mostPending = 0;
  std::vector<std::string> lines;
  onData = [&](Serial* s) {
    mostPending = std::max(mostPending, s->BytesAvailable());
    // A positive result from InStr is taken to mean that the line end was found.
    if (framework::InStr(s->LookAhead(framework::Encodings::ASCII), "\r\n") > 0)
      lines.push_back(s->ReadAll(framework::Encodings::ASCII));
  };
  std::mt19937 rng(7);
  const std::string noise = RandomInput(rng, 4 << 20, false, '\0') + "n";  // ends in no CR
  // The plan sends the 4 MiB of noise and then the reply, in that order.
  sim.Run(testsupport::Plan().Send(noise).Send("OK\r\n"));
  ASSERT_TRUE(Pump([&] { return !lines.empty(); }, 20000ms)) << port.BytesAvailable();
  ASSERT_EQ(lines.size(), 1u);
  // The single line handed over is exactly the bound long: the reply and the newest noise in front
  // of it.
  EXPECT_EQ(lines[0].size(), kBound);
  EXPECT_TRUE(lines[0] == Newest(noise + "OK\r\n"));
  // The pending input seen by the handler never grew past the bound.
  EXPECT_LE(mostPending, kBound);
  // The noise arrives in many reads, so the handler runs more than once before the reply is there.
  EXPECT_GT(dataEvents, 1);
  EXPECT_EQ(port.BytesAvailable(), 0u);
}

// --- closing: drain within a bound, discard the rest, then put the line back ---

using framework::detail::kCloseDrainLimit;
using framework::testing::LineCalls;

// Stands in for the calls that reach the driver while it lives.
struct ScopedLineCalls {
  // Replaces the calls that reach the driver for this object's lifetime. The destructor puts back
  // the real ones, even when an assertion leaves the test early.
  explicit ScopedLineCalls(LineCalls calls) { framework::testing::SetLineCalls(std::move(calls)); }
  ~ScopedLineCalls() { framework::testing::SetLineCalls({}); }
};

// The three ways a connection ends: an explicit Close, destruction of the port object, and an Open
// of another device.
enum class Ending { Close, Destroyed, OpenedAgainElsewhere };

void PrintTo(Ending e, std::ostream* os) {
  *os << (e == Ending::Close ? "Close" : e == Ending::Destroyed ? "Destroyed" : "OpenedAgainElsewhere");
}

class SerialEndingTest : public SerialTest, public ::testing::WithParamInterface<Ending> {};

// Whichever way the connection ends, the line settings the open changed are put back as they were
// before it.
TEST_P(SerialEndingTest, TheLineIsPutBackAsItWasFound) {
  const termios before = sim.LineSettings();
  // Held in a unique_ptr, so the Destroyed case can destroy the port in the middle of the test.
  auto own = std::make_unique<Serial>();
  own->SetBaud(Serial::Baud115200);
  own->SetCTS(true);
  own->SetSerialPort({"sim", sim.SlavePath()});
  ASSERT_TRUE(own->Open()) << own->LastErrorText();
  ASSERT_FALSE(SameLine(sim.LineSettings(), before)) << "the open changed nothing to put back";
  switch (GetParam()) {
    case Ending::Close:
      own->Close();
      break;
    case Ending::Destroyed:
      own.reset();
      break;
    case Ending::OpenedAgainElsewhere:
      // An open of another device closes this one first.
      own->SetSerialPort({"gone", "/nonexistent/ttyV9"});
      // The open fails, but the earlier connection has already been closed, and its line put back,
      // by then.
      EXPECT_FALSE(own->Open());
      break;
  }
  EXPECT_TRUE(SameLine(sim.LineSettings(), before));
}

INSTANTIATE_TEST_SUITE_P(Ways, SerialEndingTest,
                         ::testing::Values(Ending::Close, Ending::Destroyed, Ending::OpenedAgainElsewhere),
                         [](const ::testing::TestParamInfo<Ending>& info) {
                           return ::testing::PrintToString(info.param);
                         });

// No event loop runs: the close itself lets the queue out while the far end reads.
TEST_F(SerialTest, CloseLetsWhatWasWrittenLeaveWhileTheFarEndReads) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  const std::string block = Pattern(256 * 1024);
  port.Write(block);
  const auto start = Clock::now();
  port.Close();
  // While the far end reads, the close finishes within the drain bound and every byte of the 256
  // KB block arrives.
  EXPECT_LT(Clock::now() - start, kCloseDrainLimit);
  ASSERT_TRUE(sim.WaitForBytes(block.size(), 5000ms)) << sim.ReceivedCount();
  EXPECT_TRUE(sim.Received() == block);
  EXPECT_EQ(errorEvents, 0);
}

// A far end that reads nothing (a device holding CTS low): the close gives up after the
// bound and what it could not send never follows.
TEST_F(SerialTest, CloseWhileTheFarEndReadsNothingWaitsNoLongerThanTheBoundAndDropsTheRest) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  sim.PauseReading(true);
  const std::string block = Pattern(1024 * 1024);
  port.Write(block);
  const auto start = Clock::now();
  port.Close();
  const auto waited = Clock::now() - start;
  // The close waits about the full bound (10 ms of slack below it) and returns within one second
  // after it.
  EXPECT_GE(waited, kCloseDrainLimit - 10ms) << "it did not wait for the output to drain";
  EXPECT_LT(waited, kCloseDrainLimit + 1000ms);
  EXPECT_FALSE(port.IsOpen());
  sim.PauseReading(false);
  // A marker sent on a new connection shows where the old one's bytes end.
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  port.Write("END\r");
  port.XmitWait();
  ASSERT_TRUE(sim.WaitForReceived(
      [](const std::string& r) { return r.size() >= 4 && r.compare(r.size() - 4, 4, "END\r") == 0; }, 5000ms));
  // Everything the simulator received before the marker.
  const std::string before = sim.Received().substr(0, sim.ReceivedCount() - 4);
  // Fewer than 64 KiB of the megabyte got through before the marker.
  EXPECT_LT(before.size(), 64u * 1024) << "the queue left after the close";
  EXPECT_TRUE(block.compare(0, before.size(), before) == 0) << "what did leave is the start of what was written";
  EXPECT_EQ(errorEvents, 0);
}

struct CloseOrderCase {
  const char* name;
  std::vector<int> queued;  // what the driver says it holds at each ask; the last repeats
  bool hasLine;
  bool waitsTheBound;
};

void PrintTo(const CloseOrderCase& c, std::ostream* os) { *os << c.name; }

class SerialCloseOrderTest : public SerialTest, public ::testing::WithParamInterface<CloseOrderCase> {};

// The pseudo-terminal stands in for a serial driver: the calls are watched in passing and
// the driver's count of bytes held is the case's.
TEST_P(SerialCloseOrderTest, DrainsThenDiscardsThenRestoresTheLineThenTheLowLatencyFlag) {
  const CloseOrderCase& c = GetParam();
  const termios before = sim.LineSettings();
  std::vector<std::string> calls;
  std::size_t asks = 0;
  int deviceFlags = 0;  // the adapter's flags word, low latency off as found
  termios restored{};
  LineCalls fake;
  // Returns the case's counts in turn and repeats the last one after that. EmptiesSoon answers
  // 300, 200, 100 and then 0, so the close stops after four asks.
  fake.OutputQueued = [&](int) {
    calls.push_back("queued");
    const int n = c.queued[std::min(asks++, c.queued.size() - 1)];
    return n;
  };
  // Records the call, then flushes the real pseudo-terminal, so the fake still acts on the line.
  fake.DiscardOutput = [&](int fd) {
    calls.push_back("discard");
    return ::tcflush(fd, TCOFLUSH);
  };
  // Keeps the settings put back so they can be compared with the ones found at open.
  fake.SetLine = [&](int fd, const termios& t) {
    calls.push_back("set line");
    restored = t;
    return ::tcsetattr(fd, TCSANOW, &t);
  };
  // A get reports deviceFlags. A set is recorded as low latency on or off and stored as the new
  // flags.
  fake.SerialIoctl = [&](int, unsigned long request, void* arg) {
    auto* ss = static_cast<serial_struct*>(arg);
    if (request == TIOCGSERIAL) {
      ss->flags = deviceFlags;
      return 0;
    }
    calls.push_back(ss->flags & ASYNC_LOW_LATENCY ? "low latency on" : "low latency off");
    deviceFlags = ss->flags;
    return 0;
  };
  // When the driver reports no line, the close is expected to skip the discard.
  fake.HasLine = [&](int) { return c.hasLine; };
  const ScopedLineCalls scoped(fake);
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  // The only call made by Open is one setting that turns low latency on, since the device had it
  // off.
  ASSERT_EQ(calls, std::vector<std::string>{"low latency on"});
  calls.clear();
  // A write that has been sent leaves something for the close to ask about.
  port.Write("ver?\r");
  port.XmitWait();
  const auto start = Clock::now();
  port.Close();
  const auto waited = Clock::now() - start;
  if (c.waitsTheBound) {
    EXPECT_GE(waited, kCloseDrainLimit - 10ms);
  } else {
    EXPECT_LT(waited, kCloseDrainLimit);
  }
  EXPECT_LT(waited, kCloseDrainLimit + 1000ms);
  // Every ask comes first, then the rest in this order.
  std::vector<std::string> after = {"discard", "set line", "low latency off"};
  // Without a line there is no discard, so only the line restore and the flag follow the asks.
  if (!c.hasLine) after.erase(after.begin());
  ASSERT_GE(calls.size(), after.size() + 1);
  // Everything in front of the last three (or two) calls must be asks of the queued count.
  const std::size_t lastAsk = calls.size() - after.size();
  for (std::size_t i = 0; i < lastAsk; ++i) EXPECT_EQ(calls[i], "queued") << i;
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(lastAsk), calls.end()), after);
  if (!c.waitsTheBound) {
    // A driver that empties before the bound is asked exactly once for each value in the case, and
    // no more.
    EXPECT_EQ(asks, c.queued.size()) << "it stopped asking once the driver was empty";
  }
  EXPECT_TRUE(SameLine(restored, before));
  EXPECT_TRUE(SameLine(sim.LineSettings(), before));
  // The low-latency flag was cleared again at close, so the device ends as it was found.
  EXPECT_EQ(deviceFlags, 0);
}

// HeldByFlowControl reports 4096 bytes forever, so the close has to wait out the whole bound.
// PseudoTerminalKeepsItsBytes has no line to discard.
INSTANTIATE_TEST_SUITE_P(
    Drivers, SerialCloseOrderTest,
    ::testing::Values(CloseOrderCase{"EmptyAtOnce", {0}, true, false},
                      CloseOrderCase{"EmptiesSoon", {300, 200, 100, 0}, true, false},
                      CloseOrderCase{"HeldByFlowControl", {4096}, true, true},
                      CloseOrderCase{"PseudoTerminalKeepsItsBytes", {0}, false, false}),
    [](const ::testing::TestParamInfo<CloseOrderCase>& info) { return std::string(info.param.name); });

// flagsAtOpen is the device's word before Open. refusesGet and refusesSet make the get or the set
// fail. flagsDuringRun and flagsAfterClose are the word expected at each stage. The two counts are
// the sets expected at Open and at Close.
struct LowLatencyCase {
  const char* name;
  int flagsAtOpen;
  bool refusesGet, refusesSet;
  int changedMeanwhile;  // flags another program leaves while the port is open; -1: none
  int flagsDuringRun;
  int flagsAfterClose;
  int setsAtOpen, setsAtClose;
};

void PrintTo(const LowLatencyCase& c, std::ostream* os) { *os << c.name; }

class SerialLowLatencyTest : public SerialTest, public ::testing::WithParamInterface<LowLatencyCase> {};

// The adapter as the driver's flags word; only the low-latency flag is the program's.
TEST_P(SerialLowLatencyTest, TheFlagTheDeviceHadAtOpenIsPutBackAtClose) {
  const LowLatencyCase& c = GetParam();
  int flags = c.flagsAtOpen, sets = 0;
  LineCalls fake;
  fake.SerialIoctl = [&](int, unsigned long request, void* arg) {
    auto* ss = static_cast<serial_struct*>(arg);
    if (request == TIOCGSERIAL) {
      // ENOTTY stands for a driver with no such setting, so neither Open nor Close tries a set.
      if (c.refusesGet) {
        errno = ENOTTY;
        return -1;
      }
      ss->flags = flags;
      return 0;
    }
    // The only other request expected is the set.
    EXPECT_EQ(request, static_cast<unsigned long>(TIOCSSERIAL));
    ++sets;
    // A refused set leaves the flags as they were, and the close then does not try to undo it.
    if (c.refusesSet) {
      errno = EPERM;
      return -1;
    }
    flags = ss->flags;
    return 0;
  };
  const ScopedLineCalls scoped(fake);
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  EXPECT_EQ(flags, c.flagsDuringRun);
  EXPECT_EQ(sets, c.setsAtOpen);
  // Another program changes the word while the port is open. The close must decide from what it
  // finds then.
  if (c.changedMeanwhile >= 0) flags = c.changedMeanwhile;
  port.Close();
  EXPECT_EQ(flags, c.flagsAfterClose);
  EXPECT_EQ(sets, c.setsAtOpen + c.setsAtClose);
  // A close of a closed port touches nothing.
  port.Close();
  EXPECT_EQ(sets, c.setsAtOpen + c.setsAtClose);
}

constexpr int kLow = ASYNC_LOW_LATENCY;
constexpr int kOther = ASYNC_SKIP_TEST | ASYNC_SPD_HI;  // the device's own settings, never touched

// OffAtOpen turns the flag on at open and off at close, one set each. OnAtOpen finds it on already
// and never sets. ChangeRefused tries once and sets nothing at close.
// ClearedByAnotherProgramMeanwhile turns it on, then finds it already off at close and leaves
// kOther as it is.
INSTANTIATE_TEST_SUITE_P(
    Devices, SerialLowLatencyTest,
    ::testing::Values(LowLatencyCase{"OffAtOpen", kOther, false, false, -1, kOther | kLow, kOther, 1, 1},
                      LowLatencyCase{"OnAtOpen", kOther | kLow, false, false, -1, kOther | kLow, kOther | kLow, 0, 0},
                      LowLatencyCase{"NoSuchSetting", 0, true, false, -1, 0, 0, 0, 0},
                      LowLatencyCase{"ChangeRefused", kOther, false, true, -1, kOther, kOther, 1, 0},
                      LowLatencyCase{"ClearedByAnotherProgramMeanwhile", 0, false, false, kOther, kLow, kOther, 1, 0}),
    [](const ::testing::TestParamInfo<LowLatencyCase>& info) { return std::string(info.param.name); });

// --- hang-up ---

enum class Noticed { ByTheEventLoop, ByPoll, ByWriting };

void PrintTo(Noticed n, std::ostream* os) {
  *os << (n == Noticed::ByTheEventLoop ? "NoticedByTheEventLoop"
          : n == Noticed::ByPoll       ? "NoticedByPoll"
                                       : "NoticedByWriting");
}

class SerialHangUpTest : public SerialTest, public ::testing::WithParamInterface<Noticed> {};

// However the hang-up is noticed, the port closes and one Error event comes later from the event
// loop. Over 1 second of pumping afterwards the process uses under 0.25 seconds of CPU, and Poll
// and XmitWait return at once.
TEST_P(SerialHangUpTest, AHangUpRaisesErrorOnceClosesThePortAndDoesNotSpin) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  // Hangs up the far end of the line while the port is open.
  sim.HangUp();
  switch (GetParam()) {
    case Noticed::ByTheEventLoop:
      break;
    case Noticed::ByPoll: {
      const auto end = Clock::now() + 2s;
      while (port.IsOpen() && Clock::now() < end) port.Poll();
      EXPECT_FALSE(port.IsOpen());
      EXPECT_EQ(errorEvents, 0) << "Poll raises the error later, from the event loop";
      break;
    }
    case Noticed::ByWriting:
      port.Write("ver?\r");
      // The write fails on the dead line, and XmitWait closes the port without raising the error
      // itself.
      port.XmitWait();
      EXPECT_FALSE(port.IsOpen());
      EXPECT_EQ(errorEvents, 0);
      break;
  }
  // Whichever way was used, the single Error event arrives from the event loop.
  ASSERT_TRUE(Pump([&] { return errorEvents > 0; }, 3000ms));
  EXPECT_FALSE(port.IsOpen());
  EXPECT_NE(port.LastErrorText(), "");
  const double before = CpuSeconds();
  PumpFor(1000ms);
  const double used = CpuSeconds() - before;
  // A dead port that went on waking the loop would burn CPU during this second of pumping.
  EXPECT_LT(used, 0.25) << "the dead port keeps the process busy";
  EXPECT_EQ(errorEvents, 1);
  EXPECT_EQ(dataEvents, 0);
  const auto start = Clock::now();
  // Both return within 100 ms on the dead port.
  port.Poll();
  port.XmitWait();
  EXPECT_LT(Clock::now() - start, 100ms);
}

INSTANTIATE_TEST_SUITE_P(Ways, SerialHangUpTest,
                         ::testing::Values(Noticed::ByTheEventLoop, Noticed::ByPoll,
                                           Noticed::ByWriting),
                         [](const ::testing::TestParamInfo<Noticed>& info) {
                           return ::testing::PrintToString(info.param);
                         });

// While the device is away, Open fails with a text but raises no event. Once it is back, Close and
// Flush followed by Open give a working line again, and the error count stays at the one from the
// hang-up.
TEST_F(SerialTest, ReconnectWorksOnceTheDeviceIsBack) {
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  sim.HangUp();
  ASSERT_TRUE(Pump([&] { return errorEvents > 0; }));
  port.Close();
  port.Flush();
  EXPECT_FALSE(port.Open()) << "the device is still away";
  EXPECT_NE(port.LastErrorText(), "");
  sim.ComeBack();
  port.Close();
  port.Flush();
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  port.Write("ver?\r");
  port.XmitWait();
  EXPECT_TRUE(PumpUntilBuffered("GEN V1.00\r\n"));
  EXPECT_EQ(errorEvents, 1);
}

TEST_F(SerialTest, PollKeepsTheConnectionWhenTheEventLoopFindsItsBytesTakenAlready) {
  // A Poll that empties the driver between the event loop's wake-up and its read leaves
  // the read notifier an empty read; that must not pass for a hang-up.
  ASSERT_TRUE(port.Open()) << port.LastErrorText();
  // The handler takes every reply, so each round starts with nothing pending.
  onData = [](Serial* s) { s->ReadAll(); };
  for (int i = 0; i < 20; ++i) {
    sim.Send("R\r\n");
    // 3 is the length of "R\r\n".
    ASSERT_TRUE(sim.WaitUntilQueuedForReading(3)) << i;
    // Run in the same loop pass as the read notifier that the bytes woke.
    QTimer::singleShot(0, [this] { port.Poll(); });
    // Each reply raises the handler exactly once, whether Poll or the notifier got to the bytes
    // first.
    ASSERT_TRUE(Pump([&] { return dataEvents == i + 1; })) << i;
    // Gives the notifier its turn, so an empty read that was taken for a hang-up would show up in
    // the checks below.
    PumpFor(10ms);  // the notifier's own turn, should it come after the Poll's
  }
  EXPECT_TRUE(port.IsOpen()) << port.LastErrorText();
  EXPECT_EQ(errorEvents, 0);
  EXPECT_EQ(dataEvents, 20);
}

// --- the port list ---

TEST(SerialPortList, SetSerialPortsReplacesTheSystemsList) {
  // SetSerialPorts replaces the list that both System and SystemPortList report. An index outside
  // the list gives an entry with empty name and path. An empty list makes SerialPort(0) such an
  // empty entry, which cannot be opened.
  const std::vector<framework::testing::SerialPortEntry> ports = {
      {"ttyS0", "/dev/ttyS0"}, {"ttyUSB0", "/tmp/a"}, {"sim", "/tmp/b"}};
  framework::testing::SetSerialPorts(ports);
  ASSERT_EQ(framework::System::SerialPortCount(), 3);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(framework::System::SerialPort(i).Name, ports[static_cast<std::size_t>(i)].Name);
    EXPECT_EQ(framework::System::SerialPort(i).Path, ports[static_cast<std::size_t>(i)].Path);
  }
  EXPECT_EQ(framework::detail::SystemPortList().size(), 3u);
  for (int index : {-1, 3, 100}) {
    EXPECT_EQ(framework::System::SerialPort(index).Name, "") << index;
    EXPECT_EQ(framework::System::SerialPort(index).Path, "") << index;
  }
  framework::testing::SetSerialPorts({});
  EXPECT_EQ(framework::System::SerialPortCount(), 0);
  Serial s;
  // SerialPort(0) of an empty list has an empty path, so Open fails and the port stays closed.
  s.SetSerialPort(framework::System::SerialPort(0));
  EXPECT_FALSE(s.Open());
  EXPECT_FALSE(s.IsOpen());
}

// Built-in UARTs first, other devices next, USB adapters and CDC devices (by name or by a
// vendor id) last; digits compare by value within a group.
TEST(SerialPortList, OrdersBuiltInThenOtherThenUsbInNaturalOrder) {
  using framework::detail::ReportedPort;  // the port, and whether it has a vendor id
  // ttyXR0 has a vendor id and so sorts with the USB group. rfcomm0 and ttyGS0 have none and sort
  // as other devices. ttyS02 sorts after ttyS2 and before ttyS10, as the expected list shows.
  const std::vector<ReportedPort> shuffled = {
      {{"ttyUSB1", "/dev/ttyUSB1"}, true},  {{"rfcomm0", "/dev/rfcomm0"}, false},
      {{"ttyS10", "/dev/ttyS10"}, false},   {{"ttyACM0", "/dev/ttyACM0"}, true},
      {{"ttyAMA0", "/dev/ttyAMA0"}, false}, {{"ttyS2", "/dev/ttyS2"}, false},
      {{"ttyUSB10", "/dev/ttyUSB10"}, true}, {{"ttyGS0", "/dev/ttyGS0"}, false},
      {{"ttyXR0", "/dev/ttyXR0"}, true},    {{"ttyUSB2", "/dev/ttyUSB2"}, true},
      {{"ttyS0", "/dev/ttyS0"}, false},     {{"ttyS02", "/dev/ttyS02"}, false}};
  const std::vector<std::string> expected = {"ttyAMA0", "ttyS0",   "ttyS2",   "ttyS02",
                                             "ttyS10",  "rfcomm0", "ttyGS0",  "ttyACM0",
                                             "ttyUSB1", "ttyUSB2", "ttyUSB10", "ttyXR0"};
  // The order does not depend on the order the system reports them in.
  for (bool reversed : {false, true}) {
    std::vector<ReportedPort> in = shuffled;
    if (reversed) std::reverse(in.begin(), in.end());
    const auto ports = framework::detail::OrderPortList(in);
    ASSERT_EQ(ports.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(ports[i].Name, expected[i]) << "row " << i << (reversed ? " (reversed input)" : "");
      // Every path is "/dev/" followed by the name, which shows each name kept its own path.
      EXPECT_EQ(ports[i].Path, "/dev/" + ports[i].Name);
    }
  }
}

// rfind(prefix, 0) == 0 is a starts-with test, so only names beginning with ttyUSB or ttyACM count
// as USB.
bool IsUsbName(const std::string& n) { return n.rfind("ttyUSB", 0) == 0 || n.rfind("ttyACM", 0) == 0; }
bool IsBuiltinName(const std::string& n) { return n.rfind("ttyS", 0) == 0 || n.rfind("ttyAMA", 0) == 0; }

// Whatever this machine has: built-in ports first, USB and CDC devices last.
TEST(SerialPortList, TheSystemsListPutsTheLikeliestInstrumentLast) {
  // Depends on the machine: this only checks that no built-in port comes after a USB one, and
  // passes trivially on a machine with no USB serial ports.
  const auto ports = framework::detail::SystemPortList();
  EXPECT_EQ(framework::System::SerialPortCount(), static_cast<int>(ports.size()));
  bool seenUsb = false;
  for (const auto& p : ports) {
    // No entry in the system's list may have an empty name or path.
    EXPECT_NE(p.Name, "");
    EXPECT_NE(p.Path, "");
    if (IsUsbName(p.Name)) seenUsb = true;
    if (IsBuiltinName(p.Name)) {
      EXPECT_FALSE(seenUsb) << p.Name << " listed after a USB device";
    }
  }
}

}  // namespace
