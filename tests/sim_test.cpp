// The instrument simulator on its own, driven through a plain descriptor on its path.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/event_loop.h"
#include "tests/support/instrument_sim.h"
#include "tests/support/program_harness.h"
#include "tests/support/pty_client.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Frame;
using testsupport::InstrumentSim;
using testsupport::Plan;
using testsupport::Session;
using Clock = std::chrono::steady_clock;

// The program's end of the line, left as the simulator set it up.
using Terminal = testsupport::PtyClient;

// Builds a 256-byte string whose byte at position i has value i, so position 0 is a NUL and
// position 255 is 0xff. Any byte dropped, reordered or translated on the line then shows up as a
// mismatch at a known index.
std::string AllByteValues() {
  std::string s;
  for (int i = 0; i < 256; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// Each test gets a fresh simulator, so replies, scripts, rules and records left by one test never
// reach the next.
class SimTest : public ::testing::Test {
 protected:
  InstrumentSim sim;
};

// --- the console ---

struct ConsoleCase {
  const char* command;
  // Unlike the command, the answer includes the CR LF ending, because the test reads exactly this
  // many bytes.
  std::string answer;
};

// Lets the test framework print a case as its quoted command instead of dumping the struct's raw
// bytes.
void PrintTo(const ConsoleCase& c, std::ostream* os) { *os << '"' << c.command << '"'; }

class SimConsoleTest : public SimTest, public ::testing::WithParamInterface<ConsoleCase> {};

// The command goes out with a CR, and the simulator records it as one Line frame with the CR
// removed. Received still holds the raw bytes, CR included. The 100ms read after the answer checks
// that nothing follows it.
TEST_P(SimConsoleTest, AnswersTheConsoleCommandWithItsLine) {
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  const ConsoleCase& c = GetParam();
  t.Write(std::string(c.command) + "\r");
  EXPECT_EQ(t.ReadUntil(c.answer.size(), 2000ms), c.answer);
  EXPECT_EQ(t.ReadFor(100ms), "") << "one answer per command";
  ASSERT_TRUE(sim.WaitForFrames(1, 1000ms));
  const std::vector<Frame> frames = sim.Frames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, Frame::Kind::Line);
  EXPECT_EQ(frames[0].bytes, c.command);
  EXPECT_EQ(sim.Received(), std::string(c.command) + "\r");
}

// The name generator keeps only letters and digits, so "ver?" becomes "ver" and "@ver?" would also
// become "ver". The "Anz" prefix makes the second one "Anzver", because duplicate parameter names
// are rejected.
INSTANTIATE_TEST_SUITE_P(Defaults, SimConsoleTest,
                         ::testing::Values(ConsoleCase{"ver?", "GEN V1.00\r\n"},
                                           ConsoleCase{"ID?", std::string(InstrumentSim::kGenId) + "\r\n"},
                                           ConsoleCase{"@ver?", "ANZ V1.00\r\n"},
                                           ConsoleCase{"#Boot", "OK\r\n"}),
                         [](const ::testing::TestParamInfo<ConsoleCase>& info) {
                           std::string name;
                           for (const char* c = info.param.command; *c; ++c)
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           return (info.param.command[0] == '@' ? "Anz" : "") + name;
                         });

TEST_F(SimTest, ConfiguredRepliesReplaceTheDefaultsAndUnknownCommandsGetNothing) {
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  sim.SetReply("ver?", {"GEN V2.17", "extra"});
  sim.SetReply("HELLO", {"HI"});
  sim.RemoveReply("ID?");
  t.Write("ver?\r");
  // 18 bytes is "GEN V2.17\r\n" (11) plus "extra\r\n" (7). Both configured lines come back, each
  // with its own CR LF.
  EXPECT_EQ(t.ReadUntil(18, 2000ms), "GEN V2.17\r\nextra\r\n");
  t.Write("HELLO\r");
  EXPECT_EQ(t.ReadUntil(4, 2000ms), "HI\r\n");
  t.Write("ID?\rnonsense\r");
  // The four frames are ver?, HELLO, ID? and nonsense. Waiting for all of them makes sure both
  // unanswered commands were framed before the silence is checked.
  ASSERT_TRUE(sim.WaitForFrames(4, 1000ms));
  EXPECT_EQ(t.ReadFor(200ms), "");
}

// --- the record of what arrived ---

TEST_F(SimTest, RecordsEveryByteValueUnchangedWithItsArrivalTime) {
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  const std::string all = AllByteValues();
  const auto before = Clock::now();
  t.Write(all.substr(0, 128));
  ASSERT_TRUE(sim.WaitForBytes(128, 2000ms));
  // The pause separates the two writes in time, so the timestamps of bytes 127 and 128 must fall
  // on opposite sides of "between".
  std::this_thread::sleep_for(60ms);
  const auto between = Clock::now();
  t.Write(all.substr(128));
  ASSERT_TRUE(sim.WaitForBytes(256, 2000ms));
  const auto after = Clock::now();

  EXPECT_EQ(sim.Received(), all);
  const auto log = sim.ReceivedLog();
  ASSERT_EQ(log.size(), 256u);
  for (std::size_t i = 0; i < log.size(); ++i) {
    // The bytes were written in value order, so each log entry's value equals its index.
    EXPECT_EQ(log[i].value, i);
    if (i > 0) {
      EXPECT_LE(log[i - 1].at, log[i].at);
    }
    EXPECT_LE(before, log[i].at);
    EXPECT_LE(log[i].at, after);
  }
  EXPECT_LT(log[127].at, between);
  EXPECT_GE(log[128].at, between);

  // After clearing, only bytes written later are kept, so the record starts again from zero.
  sim.ClearReceived();
  EXPECT_EQ(sim.ReceivedCount(), 0u);
  t.Write("x");
  ASSERT_TRUE(sim.WaitForBytes(1, 2000ms));
  EXPECT_EQ(sim.Received(), "x");
}

TEST_F(SimTest, NeitherSideTranslatesLineEndsOrEchoes) {
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  // The length is given explicitly because the literal holds a NUL at index 4, which would
  // otherwise end the string there. The other bytes are ones a cooked terminal would translate or
  // act on.
  const std::string tricky("\r\n\n\r\x00\x7f\x03\x1a\xff", 9);
  sim.Send(tricky);
  EXPECT_EQ(t.ReadUntil(tricky.size(), 2000ms), tricky);
  t.Write("a\nb\r");
  ASSERT_TRUE(sim.WaitForFrames(1, 2000ms));
  // Only CR ends a frame, so the LF stays inside the bytes of the single frame.
  EXPECT_EQ(sim.Frames()[0].bytes, "a\nb");
  EXPECT_EQ(t.ReadFor(100ms), "") << "nothing echoed";
}

// --- scripted answers ---

TEST_F(SimTest, ScriptedPiecesArriveWithTheirGaps) {
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  // The pieces are 3, 3 and 5 bytes long, 11 in all. Byte 3 is therefore the first byte of " V1"
  // and byte 6 the first byte of ".00\r\n".
  sim.Script("ver?", Plan::Pieces({"GEN", " V1", ".00\r\n"}, 100ms));
  std::vector<Clock::time_point> at;
  const auto asked = Clock::now();
  t.Write("ver?\r");
  // Passing &at makes ReadUntil store the arrival time of each byte it reads.
  EXPECT_EQ(t.ReadUntil(11, 3000ms, &at), "GEN V1.00\r\n");
  ASSERT_EQ(at.size(), 11u);
  // A gap is never shorter than asked, however late the simulator's thread runs; only a
  // reader that is late itself may see the pieces closer together. So the gaps are taken
  // from the simulator's record, and the reader sees nothing before its time.
  const auto sent = sim.SentLog();
  ASSERT_EQ(sent.size(), 11u);
  EXPECT_GE(sent[3].at - sent[2].at, 100ms) << "\" V1\" after \"GEN\"";
  EXPECT_GE(sent[6].at - sent[5].at, 100ms) << "\".00\\r\\n\" after \" V1\"";
  EXPECT_GE(at[3] - asked, 100ms) << "\" V1\" read early";
  // Two 100ms gaps come before the last piece, so it cannot be read less than 200ms after the
  // question.
  EXPECT_GE(at[6] - asked, 200ms) << "\".00\\r\\n\" read early";
}

TEST_F(SimTest, ScriptEntriesAreOneShotAndKeyedByCommand) {
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  // A script entry is used once for its command: the first "ver?" gets silence and the second gets
  // the default reply.
  sim.Script("ver?", Plan::Silence());
  sim.Script("ID?", Plan::After(150ms, "late\r\n"));
  t.Write("ID?\r");
  const auto sent = Clock::now();
  EXPECT_EQ(t.ReadUntil(6, 2000ms), "late\r\n");
  EXPECT_GE(Clock::now() - sent, 140ms);
  t.Write("ver?\r");
  EXPECT_EQ(t.ReadFor(200ms), "") << "silenced once";
  t.Write("ver?\r");
  EXPECT_EQ(t.ReadUntil(11, 2000ms), "GEN V1.00\r\n") << "then the usual answer";
  // An empty key matches any command, as "whatever" shows here.
  sim.Script("", Plan::Lines({"ANY"}));
  t.Write("whatever\r");
  EXPECT_EQ(t.ReadUntil(5, 2000ms), "ANY\r\n");
}

TEST_F(SimTest, TwoLinesAtOnceArriveInOneRead) {
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  sim.Script("#Boot", Plan::Lines({"OK", "RP OK"}));
  t.Write("#Boot\r");
  // The frame, the quiet period and 11 queued bytes ("OK\r\n" plus "RP OK\r\n") are all awaited
  // first. Only then can one plain read() prove that both lines are available together.
  ASSERT_TRUE(sim.WaitForFrames(1, 2000ms));
  ASSERT_TRUE(sim.WaitUntilQuiet(2000ms));
  ASSERT_TRUE(sim.WaitUntilQueuedForReading(11));
  char buf[64];
  const ssize_t n = ::read(t.fd(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(n)), "OK\r\nRP OK\r\n");
}

TEST_F(SimTest, SendsUnaskedTextAnyTime) {
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  sim.Send("POWER ON\r\n");
  EXPECT_EQ(t.ReadUntil(10, 2000ms), "POWER ON\r\n");
  // Run plays a plan with no command to trigger it. The 50ms read ends before the 100ms delay, so
  // nothing is seen yet.
  sim.Run(Plan::After(100ms, "TICK\r\n"));
  EXPECT_EQ(t.ReadFor(50ms), "");
  EXPECT_EQ(t.ReadUntil(6, 2000ms), "TICK\r\n");
  // Sending from the simulator adds nothing to its record of received bytes.
  EXPECT_TRUE(sim.Received().empty());
}

// --- hang-up and coming back ---

TEST_F(SimTest, HangUpEndsTheLineAndRemovesThePathUntilItComesBack) {
  const std::string first = sim.DevicePath();
  {
    Terminal t(sim.SlavePath());
    ASSERT_TRUE(t.ok());
    sim.HangUp();
    EXPECT_FALSE(sim.Connected());
    EXPECT_EQ(sim.DevicePath(), "");
    pollfd p{t.fd(), POLLIN, 0};
    // After the hang-up, poll reports the descriptor ready with POLLHUP. A read then returns end
    // of file and a write fails.
    ASSERT_EQ(::poll(&p, 1, 1000), 1);
    EXPECT_TRUE(p.revents & POLLHUP);
    char c;
    EXPECT_EQ(::read(t.fd(), &c, 1), 0) << "end of file on a hung-up line";
    EXPECT_EQ(::write(t.fd(), "x", 1), -1);
    struct stat st;
    EXPECT_NE(::lstat(sim.SlavePath().c_str(), &st), 0) << "the device is gone";
    Terminal absent(sim.SlavePath());
    EXPECT_FALSE(absent.ok());
    // Line settings cannot be read while the device is absent, so the call throws.
    EXPECT_THROW(sim.LineSettings(), std::runtime_error);
  }
  // After coming back, the default replies work again on a new device path.
  sim.ComeBack();
  EXPECT_TRUE(sim.Connected());
  EXPECT_NE(sim.DevicePath(), "");
  Terminal again(sim.SlavePath());
  ASSERT_TRUE(again.ok());
  again.Write("ver?\r");
  EXPECT_EQ(again.ReadUntil(11, 2000ms), "GEN V1.00\r\n");
}

TEST_F(SimTest, APlanCanAnswerAndThenHangUp) {
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  // The builder chains steps in order: it answers "OK", waits 50ms, then hangs up the line.
  sim.Script("#Boot", Plan().Line("OK").Wait(50ms).HangUp());
  t.Write("#Boot\r");
  EXPECT_EQ(t.ReadUntil(4, 2000ms), "OK\r\n");
  pollfd p{t.fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 2000), 1);
  EXPECT_TRUE(p.revents & POLLHUP);
  EXPECT_FALSE(sim.Connected());
}

TEST_F(SimTest, ThePairOutlivesTheProgramClosingThePortAndKeepsWhatWasSentMeanwhile) {
  { Terminal t(sim.SlavePath()); ASSERT_TRUE(t.ok()); }
  sim.Send("while closed");
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t.ReadUntil(12, 2000ms), "while closed");
  t.Write("ver?\r");
  EXPECT_EQ(t.ReadUntil(11, 2000ms), "GEN V1.00\r\n");
}

TEST_F(SimTest, PausedReadingBacksUpTheWriterUntilResumed) {
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  sim.PauseReading(true);  // nothing is read from its return on
  const std::string block(4096, 'z');
  std::size_t written = 0;
  bool blocked = false;
  // The loop writes up to 1024 blocks of 4096 bytes and stops early only on EAGAIN, which a write
  // returns only on a non-blocking descriptor. The cap keeps a driver that never refuses from
  // looping forever.
  for (int i = 0; i < 1024 && !blocked; ++i) {
    const ssize_t n = ::write(t.fd(), block.data(), block.size());
    if (n > 0) written += static_cast<std::size_t>(n);
    blocked = n < 0 && errno == EAGAIN;
  }
  EXPECT_TRUE(blocked) << "the driver kept taking bytes: " << written;
  // Fewer bytes received than written shows that the rest is held in the driver's buffers.
  EXPECT_LT(sim.ReceivedCount(), written);
  sim.PauseReading(false);
  EXPECT_TRUE(sim.WaitForBytes(written, 5000ms));
  EXPECT_EQ(sim.ReceivedCount(), written);
}

TEST_F(SimTest, LineSettingsShowWhatTheOtherSideSet) {
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  termios mine;
  ASSERT_EQ(::tcgetattr(t.fd(), &mine), 0);
  ::cfsetspeed(&mine, B9600);
  mine.c_cflag |= CRTSCTS;
  ASSERT_EQ(::tcsetattr(t.fd(), TCSANOW, &mine), 0);
  const termios seen = sim.LineSettings();
  EXPECT_EQ(::cfgetospeed(&seen), static_cast<speed_t>(B9600));
  EXPECT_TRUE(seen.c_cflag & CRTSCTS);
}

// --- framings by rules ---

// A length-prefixed framing of the kind the uploads use: a command line, one byte giving
// the length, that many raw bytes, answered with their 8-bit sum.
void AddSumFraming(InstrumentSim& sim) {
  // A rule returns true when it has handled a frame and false to pass it on. ExpectRaw(n, tag)
  // makes the next n bytes a Raw frame carrying that tag, regardless of any CR inside them.
  sim.AddRule([](const Frame& f, Session& s) {
    if (f.kind == Frame::Kind::Line && f.bytes == "SUM") {
      s.Reply({"OK"});
      s.ExpectRaw(1, "len");
      return true;
    }
    if (f.kind == Frame::Kind::Raw && f.tag == "len") {
      // The length byte is read as unsigned, so values 0x80 to 0xff give lengths 128 to 255 rather
      // than negative ones.
      s.ExpectRaw(static_cast<unsigned char>(f.bytes[0]), "data");
      return true;  // no answer to the length byte
    }
    if (f.kind == Frame::Kind::Raw && f.tag == "data") {
      unsigned sum = 0;
      // For the data "\r\xff\x02\n" the sum is 13 + 255 + 2 + 10 = 280, and 280 % 256 = 24.
      for (char c : f.bytes) sum += static_cast<unsigned char>(c);
      s.Reply({std::to_string(sum % 256)});
      return true;
    }
    return false;
  });
}

TEST_F(SimTest, ARuleSetsTheLengthOfTheNextRawFramesEvenWithinOneWrite) {
  AddSumFraming(sim);
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  const std::string data("\r\xff\x02\n", 4);  // CR and LF inside raw data cut nothing
  // The command, the length 4, the four data bytes and a following "ver?" all travel in one write.
  // Framing must still split them by the rule's lengths.
  t.Write("SUM\r" + std::string(1, '\x04') + data + "ver?\r");
  EXPECT_EQ(t.ReadUntil(4 + 4 + 11, 3000ms), "OK\r\n" "24\r\n" "GEN V1.00\r\n");
  const std::vector<Frame> frames = sim.Frames();
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].bytes, "SUM");
  EXPECT_EQ(frames[1].kind, Frame::Kind::Raw);
  EXPECT_EQ(frames[1].tag, "len");
  EXPECT_EQ(frames[1].bytes, std::string(1, '\x04'));
  EXPECT_EQ(frames[2].tag, "data");
  EXPECT_EQ(frames[2].bytes, data);
  EXPECT_EQ(frames[3].kind, Frame::Kind::Line);
  EXPECT_EQ(frames[3].bytes, "ver?");
}

TEST_F(SimTest, AScriptReplacesARulesAnswerWhileItsFramingGoesOn) {
  AddSumFraming(sim);
  // A script keyed by the raw frame's tag replaces the rule's answer once. The second upload of
  // "ab" gets its sum, 97 + 98 = 195.
  sim.Script("data", Plan::Lines({"RP OK"}));
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  t.Write("SUM\r\x02" "ab");
  EXPECT_EQ(t.ReadUntil(4 + 7, 2000ms), "OK\r\nRP OK\r\n");
  t.Write("SUM\r\x02" "ab");
  EXPECT_EQ(t.ReadUntil(4 + 5, 2000ms), "OK\r\n195\r\n");
}

TEST_F(SimTest, ARuleThatThrowsLeavesItsFrameUnansweredAndIsReported) {
  // When a rule throws, its frame gets no answer, yet the following "ver?" is still answered. The
  // exception's message is kept in RuleErrors.
  sim.AddRule([](const Frame& f, Session&) -> bool {
    if (f.bytes == "boom") throw std::runtime_error("rule failed");
    return false;
  });
  Terminal t(sim.SlavePath());
  ASSERT_TRUE(t.ok());
  t.Write("boom\rver?\r");
  EXPECT_EQ(t.ReadUntil(11, 2000ms), "GEN V1.00\r\n");
  const auto errors = sim.RuleErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "rule failed");
}

// --- waking a test's event loop ---

// Nothing else happens meanwhile: without the simulator's signal the loop would sleep until
// its limit, and look at the condition only then.
TEST(SimChangeSignalTest, AnEventLoopWaitingForTheSimulatorWakesWhenItActs) {
  // The last argument 0 keeps any value already set. Offscreen lets the event loop run without a
  // display.
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  framework::detail::EnsureQtApplication();
  InstrumentSim sim;
  sim.Run(Plan::After(100ms, "x"));
  const auto start = Clock::now();
  // The limit is 20s, but finishing well under 10s shows the loop woke on the simulator's send
  // rather than at its limit.
  EXPECT_TRUE(harness::RunUntil([&] { return sim.SentLog().size() == 1; }, 20s));
  EXPECT_LT(Clock::now() - start, 10s) << "the loop slept until its limit";
}

}  // namespace
