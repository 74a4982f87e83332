// The .bin FPGA image upload through the real program: the launcher, the worker, the serial
// port and the simulated instrument, which checks every page against the file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QKeyEvent>
#include <QProgressBar>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/files.h"
#include "framework/memoryblock.h"
#include "framework/strings.h"
#include "tests/support/instrument_sim.h"
#include "tests/support/program_fixture.h"
#include "tests/support/program_harness.h"
#include "tests/support/srec_fixtures.h"
#include "tests/support/upload_framings.h"
#include "upload/page_reader.h"
#include "window/window1.h"

using namespace harness;
using testsupport::BinFraming;
using testsupport::InstrumentSim;
using testsupport::Plan;
using testsupport::Stage;
using testsupport::Then;

namespace {

using ThreadState = framework::Thread::ThreadState;

// The answer that lets each wait of the upload go on; a received line is stored in Reply with its
// CR LF, which is how the tests compare it.
const std::string kOK = "OK\r\n";

// Each value is cut to one char, so bytes such as 0x00 and 0x0D stay in the string unchanged;
// std::string keeps embedded zeros.
std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s.push_back(static_cast<char>(v));
  return s;
}

std::string Chars(std::size_t n, char c) { return std::string(n, c); }

// What the program must send for an image, page by page, between "FPGAFile" and "FPGADone".
std::string WireOf(const std::string& image) { return "FPGAFile\r" + testsupport::PagesWire(image) + "FPGADone\r"; }

// Fixture for uploads started by the ConfigPB button; the SendConfigFile1 thread does the work
// while the tests drive the event loop.
class BinUploadTest : public testsupport::ProgramOnSimTest {
 protected:
  // Chooses the file in the dialog of "Select/Send .bin File".
  void Press(const std::string& path) {
    // Set before the click, because the click is what brings up the file dialog.
    seen->nextFile = path;
    Click(w->ConfigPB()->Widget());
  }
  // Any state but NotRunning counts, so a worker that is sleeping or waiting for a reply is still
  // running.
  bool Running() const { return w->SendConfigFile1()->State() != ThreadState::NotRunning; }
  ::testing::AssertionResult RunToEnd(std::chrono::milliseconds limit = 20s) {
    return RunUntilOrTell([&] { return !Running(); }, limit, "the upload did not end");
  }
  // The closing command is the one send that no answer follows: the worker may have ended
  // before the instrument has read it.
  ::testing::AssertionResult RunToDone(const BinFraming& framing, std::chrono::milliseconds limit = 20s) {
    ::testing::AssertionResult ended = RunToEnd(limit);
    // A timeout of the first wait is passed on with its own message, so a failure tells which of
    // the two waits ran out.
    if (!ended) return ended;
    // Only a short extra limit: by now the worker has ended and just the instrument's reading of
    // the last bytes is left.
    return RunUntilOrTell([&] { return framing.Done(); }, 5s, "FPGADone did not arrive");
  }
  std::string Text(framework::Label* label) const { return label->Text(); }
};

// --- whole uploads of small files ---

struct SmallImage {
  const char* name;
  std::string data;
  // The text the page-number label shows after the run: the zero-based number of the last page, or
  // empty when there was no page.
  const char* pageNumText;   // at the end
  // The text the checksum label shows after the run: the last page's Sum8 in decimal, e.g. "abc"
  // is 97+98+99 = 294, and 294 mod 256 = 38.
  const char* checksumText;  // at the end
};

// Lets gtest print a case by its name instead of dumping its bytes.
void PrintTo(const SmallImage& c, std::ostream* os) { *os << c.name; }

class BinSmallImageTest : public BinUploadTest, public ::testing::WithParamInterface<SmallImage> {};

TEST_P(BinSmallImageTest, SendsEveryPageFramedAndEndsWithFPGADone) {
  const SmallImage& c = GetParam();
  BinFraming framing(sim, c.data);
  Press(dir.Write("image.bin", c.data));
  ASSERT_TRUE(RunToDone(framing));
  // Gives any further send time to reach the simulator, so a byte after FPGADone would show in
  // Received.
  RunFor(50ms);
  EXPECT_TRUE(framing.Errors().empty()) << ::testing::PrintToString(framing.Errors());
  EXPECT_TRUE(sim.Received() == WireOf(c.data)) << ::testing::PrintToString(sim.Received());
  EXPECT_TRUE(framing.Image() == c.data);
  EXPECT_EQ(Text(w->PageNumText()), c.pageNumText);
  EXPECT_EQ(Text(w->ChecksumText()), c.checksumText);
  EXPECT_EQ(Text(w->RepeatPageText()), "0");
  EXPECT_EQ(Text(w->StatusText()), ".bin File Load Done");
  EXPECT_EQ(Text(w->Bin_Status()), ".bin File Load Done");
  // After the run the bar is back at 0. Its maximum is 2665 whatever the image size, the page
  // count of the full-size image tested below.
  EXPECT_EQ(w->ProgressBar1()->Value(), 0);
  EXPECT_EQ(w->ProgressBar1()->Maximum(), 2665);
}

// A full page and then a page of one byte 0x5A, so the checksum label ends on 90 and the page
// label on "1".
std::string Image257() {
  std::string s = testsupport::PatternBytes(256, 7);
  s.push_back('\x5A');
  return s;
}

INSTANTIATE_TEST_SUITE_P(
    Images, BinSmallImageTest,
    ::testing::Values(
        // No page at all: the counters stay empty.
        SmallImage{"Empty", "", "", ""},
        SmallImage{"OneByte41", Bytes({0x41}), "0", "65"},
        SmallImage{"OneByteZero", Bytes({0x00}), "0", "0"},
        SmallImage{"Abc", "abc", "0", "38"},
        // Exactly one full page: information 00 FF, no second page.
        SmallImage{"Exactly256Bytes", Chars(256, '\xFF'), "0", "0"},
        // A full page and a one-byte page: information 00 FF, then 01 00.
        SmallImage{"Bytes257", Image257(), "1", "90"},
        // Line-end and zero bytes go out unchanged inside the block.
        SmallImage{"LineEndAndZeroBytes", Bytes({0x0D, 0x0A, 0x00, 0x0D, 0x0D, 0x0A}), "0", "59"}),
    [](const ::testing::TestParamInfo<SmallImage>& info) { return std::string(info.param.name); });

// --- page numbers ---

TEST_F(BinUploadTest, The257thPageShows256WhileItsPageByteIsZero) {
  // 256 full pages and a 3-byte page numbered 256.
  const std::string image = testsupport::PatternBytes(256 * 256 + 3, 3);
  BinFraming framing(sim, image);
  // No answer to that page's header holds the worker there, so the labels can be read mid-run.
  framing.Script(Stage::Header, 256, Plan::Silence());
  Press(dir.Write("image.bin", image));
  ASSERT_TRUE(RunUntil([&] { return framing.Saw(Stage::Header, 256); }, 30s));
  // The label shows the full number 256, while the page byte on the wire is 256 mod 256 = 0.
  EXPECT_EQ(Text(w->PageNumText()), "256");
  EXPECT_EQ(w->ProgressBar1()->Value(), 256);
  // The checksum label shows the Sum8 of that page's 3 bytes only.
  EXPECT_EQ(Text(w->ChecksumText()), framework::Str(testsupport::Sum8(image.substr(256 * 256))));
  sim.Send(kOK);
  ASSERT_TRUE(RunToEnd());
  std::vector<testsupport::ReceivedPage> pages = framing.Pages();
  ASSERT_EQ(pages.size(), 257u);
  EXPECT_EQ(pages[255].pageByte, 0xFF);
  EXPECT_EQ(pages[256].pageByte, 0x00);
  // lastIndex is the index of the page's last byte: 3 bytes give 2.
  EXPECT_EQ(pages[256].lastIndex, 2);
  EXPECT_TRUE(framing.Errors().empty()) << ::testing::PrintToString(framing.Errors());
  EXPECT_TRUE(framing.Image() == image);
}

// A sparse file of 65,537 pages: page 65,536 is numbered 0 again.
TEST_F(BinUploadTest, ThePageNumberWrapsFrom65535ToZero) {
  // 65537 × 256 = 16,777,472 zero bytes; truncate makes the file sparse, so the test writes no
  // data.
  const std::size_t size = 65537 * 256;
  const std::string path = dir.Write("image.bin", "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  BinFraming framing(sim, std::string(size, '\0'));
  // Both headers are held, one on each side of the 16-bit wrap.
  framing.Script(Stage::Header, 65535, Plan::Silence());
  framing.Script(Stage::Header, 65536, Plan::Silence());
  Press(path);
  // The long limit covers the 65,535 pages that go before.
  ASSERT_TRUE(RunUntilOrTell([&] { return framing.Saw(Stage::Header, 65535); }, 400s, "page 65535 did not come"));
  EXPECT_EQ(Text(w->PageNumText()), "65535");
  sim.Send(kOK);
  ASSERT_TRUE(RunUntil([&] { return framing.Saw(Stage::Header, 65536); }));
  EXPECT_EQ(Text(w->PageNumText()), "0");
  sim.Send(kOK);
  ASSERT_TRUE(RunToDone(framing, 60s));
  const std::vector<testsupport::ReceivedPage> pages = framing.Pages();
  ASSERT_EQ(pages.size(), 65537u);
  // Page byte is the low byte of the number: 65535 gives 0xFF and 65536 gives 0x00, and the label
  // wraps to "0" with it.
  EXPECT_EQ(pages[65535].pageByte, 0xFF);
  EXPECT_EQ(pages[65536].pageByte, 0x00);
  EXPECT_EQ(pages[65536].lastIndex, 0xFF);
  EXPECT_TRUE(framing.Errors().empty()) << ::testing::PrintToString(framing.Errors());
}

// --- resends ---

TEST_F(BinUploadTest, RpOkSendsThePageAgainInFullFromItsHeader) {
  // Seven full pages and a 100-byte page 7: eight pages, nine received with one resend.
  const std::string image = testsupport::PatternBytes(7 * 256 + 100, 5);
  BinFraming framing(sim, image);
  // Scripts for one stage and page are used in the order set: the first data answer of page 5 asks
  // for a resend, its first header gets OK, its second header gets no answer.
  framing.Script(Stage::Data, 5, "RP OK");
  framing.Script(Stage::Header, 5, "OK");
  framing.Script(Stage::Header, 5, Plan::Silence());  // the second sending of page 5 waits
  Press(dir.Write("image.bin", image));
  // Two headers of page 5 mean the resend has begun; the repeat count already shows 1 then.
  ASSERT_TRUE(RunUntil([&] { return framing.Times(Stage::Header, 5) == 2; }));
  EXPECT_EQ(Text(w->RepeatPageText()), "1");
  EXPECT_EQ(Text(w->PageNumText()), "5");
  EXPECT_EQ(w->ProgressBar1()->Value(), 5);
  sim.Send(kOK);
  ASSERT_TRUE(RunToEnd());

  // Header, information and data of page 5, twice, and nothing else in between.
  std::vector<std::pair<Stage, unsigned>> order;
  // Flattens the instrument's events into (stage, page) pairs for the search below.
  for (const auto& e : framing.Events()) order.emplace_back(e.stage, e.number);
  const std::vector<std::pair<Stage, unsigned>> around5 = {
      {Stage::Data, 4},        {Stage::Header, 5}, {Stage::Information, 5}, {Stage::Data, 5},
      {Stage::Header, 5},      {Stage::Information, 5}, {Stage::Data, 5}, {Stage::Header, 6}};
  // std::search looks for the pairs as one unbroken run, so nothing else was sent between the two
  // sendings of page 5.
  EXPECT_NE(std::search(order.begin(), order.end(), around5.begin(), around5.end()), order.end());
  std::vector<testsupport::ReceivedPage> pages = framing.Pages();
  ASSERT_EQ(pages.size(), 9u);
  EXPECT_EQ(pages[5].page, 5u);
  EXPECT_EQ(pages[6].page, 5u);
  EXPECT_TRUE(pages[5].data == pages[6].data);
  EXPECT_EQ(pages[5].sum, pages[6].sum);
  EXPECT_EQ(pages[6].pageByte, 5);
  EXPECT_TRUE(framing.Errors().empty()) << ::testing::PrintToString(framing.Errors());
  EXPECT_TRUE(framing.Image() == image);
  EXPECT_EQ(Text(w->RepeatPageText()), "1");
  EXPECT_EQ(Text(w->PageNumText()), "7");
}

TEST_F(BinUploadTest, EveryResendOfTheRunIsCounted) {
  const std::string image = testsupport::PatternBytes(3 * 256, 9);
  BinFraming framing(sim, image);
  // Page 0 sent three times and page 2 twice: 3 pages + 3 resends = 6 received, repeat count 3.
  for (unsigned page : {0u, 0u, 2u}) framing.Script(Stage::Data, page, "RP OK");
  Press(dir.Write("image.bin", image));
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Text(w->RepeatPageText()), "3");
  EXPECT_EQ(framing.Pages().size(), 6u);
  EXPECT_TRUE(framing.Image() == image);
  EXPECT_TRUE(framing.Errors().empty()) << ::testing::PrintToString(framing.Errors());
}

TEST_F(BinUploadTest, ASecondRunStartsFromZeroWithEmptiedCounters) {
  const std::string first = testsupport::PatternBytes(3 * 256, 11);
  const std::string second = testsupport::PatternBytes(2 * 256 + 1, 12);
  BinFraming framing(sim, first);
  framing.Script(Stage::Data, 1, "RP OK");
  Press(dir.Write("first.bin", first));
  ASSERT_TRUE(RunToEnd());
  ASSERT_EQ(Text(w->RepeatPageText()), "1");
  // Three pages, so the last one shown is 2.
  ASSERT_EQ(Text(w->PageNumText()), "2");

  // The framing now checks the second run against the second file.
  framing.ExpectImage(second);
  // The erase gets no answer, which holds the second run before loading so the labels can be read
  // there.
  framing.SetEraseAnswer(Plan::Silence());
  framing.Script(Stage::Header, 0, Plan::Silence());
  Press(dir.Write("second.bin", second));
  ASSERT_TRUE(RunUntil([&] { return Text(w->StatusText()) == "Erasing .bin ROM"; }));
  // The page and checksum labels are emptied when the erase starts, while the repeat count keeps
  // the old run's value until loading begins.
  EXPECT_EQ(Text(w->PageNumText()), "");
  EXPECT_EQ(Text(w->ChecksumText()), "");
  EXPECT_EQ(Text(w->RepeatPageText()), "1") << "the repeat count is shown only once loading begins";
  sim.Send(kOK);
  // The third argument is the run, zero-based: page 0's header in the second run.
  ASSERT_TRUE(RunUntil([&] { return framing.Saw(Stage::Header, 0, 1); }));
  EXPECT_EQ(Text(w->RepeatPageText()), "0");
  EXPECT_EQ(Text(w->PageNumText()), "0");
  sim.Send(kOK);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(framing.Runs(), 2);
  EXPECT_TRUE(framing.Image(1) == second);
  EXPECT_EQ(framing.Pages().back().run, 1);
  // 2 × 256 + 1 bytes make three pages, the last numbered 2.
  EXPECT_EQ(framing.Pages().back().pageByte, 2);
  EXPECT_TRUE(framing.Errors().empty()) << ::testing::PrintToString(framing.Errors());
  EXPECT_EQ(Text(w->RepeatPageText()), "0");
}

// --- files that can't be sent ---

enum class Missing { NoFile, DeletedAfterChoosing, Directory };

const char* NameOf(Missing m) {
  switch (m) {
    case Missing::NoFile:
      return "NoFile";
    case Missing::DeletedAfterChoosing:
      return "DeletedAfterChoosing";
    case Missing::Directory:
      return "Directory";
  }
  // Reached only for a value outside the enum.
  return "";
}

void PrintTo(Missing m, std::ostream* os) { *os << NameOf(m); }

class BinMissingFileTest : public BinUploadTest, public ::testing::WithParamInterface<Missing> {};

TEST_P(BinMissingFileTest, ShowsErrorOpeningSendsNothingAndChangesOnlyItsLabels) {
  // An empty expected image: this test expects no byte to reach the instrument at all.
  BinFraming framing(sim, "");
  // What an earlier run left on the displays.
  w->PageNumText()->SetText("12");
  w->ChecksumText()->SetText("34");
  w->RepeatPageText()->SetText("5");
  w->StatusText()->SetText("earlier");
  w->Bin_Status()->SetText("bin earlier");
  w->Kesmar_Status()->SetText("gen earlier");
  w->ANZ_Status()->SetText("anz earlier");
  w->ProgressBar1()->SetMaximum(2665);
  w->ProgressBar1()->SetValue(77);

  const std::string path = dir.Write("gone.bin", "abc");
  switch (GetParam()) {
    case Missing::NoFile:
      // With no file at all, the worker is started directly, without the button and its dialog.
      w->f = nullptr;
      w->SendConfigFile1()->Run();
      break;
    case Missing::DeletedAfterChoosing:
      // The dialog returns a path to a file that is gone by the time the worker opens it.
      framework::testing::SetOpenFileDialog([&](const std::string&) {
        std::remove(path.c_str());
        return std::optional<std::string>(path);
      });
      Click(w->ConfigPB()->Widget());
      break;
    case Missing::Directory:
      Press(dir.Path());
      break;
  }
  // In each case the worker starts; the failure comes from opening the file, not from the start.
  ASSERT_TRUE(Running());
  ASSERT_TRUE(RunToEnd());
  // Time for a late send to reach the simulator before the count is checked.
  RunFor(100ms);
  EXPECT_EQ(sim.ReceivedCount(), 0u);
  EXPECT_EQ(Text(w->StatusText()), "Error Opening .bin File");
  // Only the status line gets the error; the .bin label is emptied and every other display keeps
  // its value.
  EXPECT_EQ(Text(w->Bin_Status()), "");
  EXPECT_EQ(Text(w->PageNumText()), "12");
  EXPECT_EQ(Text(w->ChecksumText()), "34");
  EXPECT_EQ(Text(w->RepeatPageText()), "5");
  EXPECT_EQ(Text(w->Kesmar_Status()), "gen earlier");
  EXPECT_EQ(Text(w->ANZ_Status()), "anz earlier");
  EXPECT_EQ(w->ProgressBar1()->Maximum(), 2665);
  EXPECT_EQ(w->ProgressBar1()->Value(), 77);
}

INSTANTIATE_TEST_SUITE_P(Files, BinMissingFileTest,
                         ::testing::Values(Missing::NoFile, Missing::DeletedAfterChoosing, Missing::Directory),
                         [](const ::testing::TestParamInfo<Missing>& info) { return std::string(NameOf(info.param)); });

// --- the reply waits ---

TEST_F(BinUploadTest, AnOkInReplyBeforeTheEraseDoesNotEndTheEraseWaitAndTheBarIsIndeterminate) {
  const std::string image = testsupport::PatternBytes(300, 13);
  BinFraming framing(sim, image);
  framing.SetEraseAnswer(Plan::Silence());  // a slow erase, ended by the test
  // A stale OK already in Reply when the upload starts.
  w->Reply = kOK;
  Press(dir.Write("image.bin", image));
  ASSERT_TRUE(RunUntil([&] { return framing.Saw(Stage::Erase, 0); }));
  // Long enough that, had the stale OK ended the erase wait, a header would have gone out.
  RunFor(300ms);
  EXPECT_EQ(framing.Count(Stage::Header), 0u) << "the stale OK ended the erase wait";
  // The stale reply is cleared when the wait begins.
  EXPECT_EQ(w->Reply, "");
  EXPECT_EQ(Text(w->StatusText()), "Erasing .bin ROM");
  // With minimum and maximum both 0 a QProgressBar shows a busy indicator, which is what the erase
  // shows.
  EXPECT_EQ(w->ProgressBar1()->Maximum(), 0);
  auto* bar = static_cast<QProgressBar*>(w->ProgressBar1()->Widget());
  EXPECT_EQ(bar->minimum(), 0);
  EXPECT_EQ(bar->maximum(), 0) << "the bar is not shown busy";
  EXPECT_EQ(Text(w->Bin_Status()), "");

  sim.Send(kOK);
  ASSERT_TRUE(RunUntil([&] { return framing.Count(Stage::Header) > 0; }));
  // Loading sets the maximum back to 2665 on both the control and its Qt widget.
  EXPECT_EQ(w->ProgressBar1()->Maximum(), 2665);
  EXPECT_EQ(bar->maximum(), 2665);
  ASSERT_TRUE(RunToEnd());
  EXPECT_EQ(Text(w->Bin_Status()), ".bin File Load Done");
  EXPECT_TRUE(framing.Image() == image);
}

TEST_F(BinUploadTest, TheLoadingTextsAndRepeatCountShowOnceTheEraseIsDone) {
  const std::string image = "abc";  // Sum8 38
  BinFraming framing(sim, image);
  // Holding page 0's header shows the texts as they are when loading begins.
  framing.Script(Stage::Header, 0, Plan::Silence());
  w->RepeatPageText()->SetText("9");
  Press(dir.Write("image.bin", image));
  ASSERT_TRUE(RunUntil([&] { return framing.Saw(Stage::Header, 0); }));
  EXPECT_EQ(Text(w->StatusText()), "Loading .bin File");
  // This label's text ends in a space, so the test compares it exactly.
  EXPECT_EQ(Text(w->Bin_Status()), "Loading .bin File ");
  // The earlier 9 is replaced by 0 when loading starts.
  EXPECT_EQ(Text(w->RepeatPageText()), "0");
  EXPECT_EQ(Text(w->ChecksumText()), "38");
  sim.Send(kOK);
  ASSERT_TRUE(RunToEnd());
}

struct ForeignReply {
  const char* name;
  Stage stage;
  const char* reply;
};

void PrintTo(const ForeignReply& c, std::ostream* os) { *os << c.name; }

class BinForeignReplyTest : public BinUploadTest, public ::testing::WithParamInterface<ForeignReply> {};

// A reply the wait does not expect leaves the worker waiting; the next OK lets it go on.
TEST_P(BinForeignReplyTest, DoesNotEndTheWait) {
  const ForeignReply& c = GetParam();
  const std::string image = testsupport::PatternBytes(2 * 256, 15);
  BinFraming framing(sim, image);
  framing.Script(c.stage, 0, Plan::Lines({c.reply}), Then::Next);
  Press(dir.Write("image.bin", image));
  const std::string line = std::string(c.reply) + "\r\n";
  // The foreign line has reached Reply, so the wait has seen it.
  ASSERT_TRUE(RunUntil([&] { return w->Reply == line; }));
  const std::size_t before = sim.ReceivedCount();
  RunFor(300ms);
  // No byte in 300 ms shows the worker still waiting after the foreign reply.
  EXPECT_EQ(sim.ReceivedCount(), before) << "the worker went on after \"" << c.reply << "\"";
  EXPECT_TRUE(Running());
  EXPECT_EQ(Text(w->RepeatPageText()), "0");
  sim.Send(kOK);
  ASSERT_TRUE(RunToEnd());
  EXPECT_TRUE(framing.Errors().empty()) << ::testing::PrintToString(framing.Errors());
  EXPECT_TRUE(framing.Image() == image);
  // Two pages mean an "RP OK" out of its place was not taken as a resend request.
  EXPECT_EQ(framing.Pages().size(), 2u) << "no page was sent again";
  EXPECT_EQ(Text(w->RepeatPageText()), "0");
}

INSTANTIATE_TEST_SUITE_P(
    Replies, BinForeignReplyTest,
    ::testing::Values(ForeignReply{"RpOkInHeaderWait", Stage::Header, "RP OK"},
                      ForeignReply{"RpOkInInformationWait", Stage::Information, "RP OK"},
                      ForeignReply{"ErOkInDataWait", Stage::Data, "ER OK"},
                      ForeignReply{"OtherTextInDataWait", Stage::Data, "BUSY"}),
    [](const ::testing::TestParamInfo<ForeignReply>& info) { return std::string(info.param.name); });

// --- a full-size image ---

TEST_F(BinUploadTest, AFullSizeImageArrivesByteIdenticalWhileTheWindowStaysResponsive) {
  // 2665 × 256 = 682,240 bytes, the full size the bar's maximum is set for.
  const std::string image = testsupport::PatternBytes(2665 * 256, 17);
  BinFraming framing(sim, image);
  Press(dir.Write("full.bin", image));
  // Page 100 puts the test well inside the stream before the key is typed.
  ASSERT_TRUE(RunUntil([&] { return framing.Saw(Stage::Header, 100); }, 60s));

  // A key typed into the command line is handled while the pages stream.
  QWidget* line = w->TxText()->Widget();
  // Key press and release are posted to the command line widget and handled by the event loop like
  // typed keys.
  QCoreApplication::postEvent(line, new QKeyEvent(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x"));
  QCoreApplication::postEvent(line, new QKeyEvent(QEvent::KeyRelease, Qt::Key_X, Qt::NoModifier, "x"));
  ASSERT_TRUE(RunUntil([&] { return w->TxText()->Text() == "x"; }));
  // The key was handled while the upload still had pages left to send.
  EXPECT_FALSE(framing.Done()) << "the key press waited for the upload's end";
  EXPECT_TRUE(Running());

  ASSERT_TRUE(RunToDone(framing, 180s));
  EXPECT_TRUE(framing.Errors().empty()) << ::testing::PrintToString(framing.Errors());
  EXPECT_EQ(framing.Pages().size(), 2665u);
  EXPECT_TRUE(framing.Image() == image) << "the image arrived changed";
  // The last of 2665 pages, zero-based.
  EXPECT_EQ(Text(w->PageNumText()), "2664");
  EXPECT_EQ(Text(w->StatusText()), ".bin File Load Done");
  EXPECT_EQ(w->ProgressBar1()->Value(), 0);
}

// --- the page reader on its own ---

struct PagedFile {
  const char* name;
  std::string data;
};

void PrintTo(const PagedFile& c, std::ostream* os) { *os << c.name; }

class PageReaderTest : public ::testing::TestWithParam<PagedFile> {};

// Pages of 256 bytes from the start of the file, the last one shorter, each with its Sum8;
// the reader gives way after every byte it stores except the one that ends the file, and a
// page read again from its start is the same page.
TEST_P(PageReaderTest, ReadsThePagesWithTheirSumsAndGivesWayAfterEachByteButTheLast) {
  const std::string& data = GetParam().data;
  // The reader is tested on its own, outside the program fixture, so it needs its own folder.
  testsupport::TempDir dir;
  auto stream = framework::BinaryStream::Open(framework::FolderItem(dir.Write("image.bin", data)), false);
  ASSERT_TRUE(stream);
  // One page of buffer: ReadPage stores each page's bytes from index 0.
  framework::MemoryBlock buffer(256);
  std::size_t giveWays = 0;
  const auto giveWay = [&] { ++giveWays; };
  std::size_t pages = 0;
  while (!stream->EOF_()) {
    const std::size_t from = 256 * pages;
    const std::string expected = data.substr(from, 256);
    SCOPED_TRACE("page " + std::to_string(pages));
    giveWays = 0;
    // ReadPage returns where the page started, its last index and its Sum8, calling giveWay as it
    // stores bytes.
    const upload::Page page = upload::ReadPage(*stream, buffer, giveWay);
    ASSERT_FALSE(stream->ReadError());
    EXPECT_EQ(page.start, from);
    EXPECT_EQ(page.lastIndex + 1u, expected.size());
    EXPECT_EQ(page.sum, testsupport::Sum8(expected));
    EXPECT_TRUE(buffer.StringValue(0, expected.size(), nullptr) == expected);
    const bool endsTheFile = from + expected.size() == data.size();
    // One give-way per stored byte except the one that ends the file: "abc" gives 2; a 257-byte
    // file gives 256 for page 0 and 0 for page 1.
    EXPECT_EQ(giveWays, expected.size() - (endsTheFile ? 1 : 0));

    const std::uint64_t next = stream->Position();
    // Reading the page again from its start must give the same page and leave the stream where the
    // first read left it, which a resend relies on.
    stream->SetPosition(page.start);
    const upload::Page again = upload::ReadPage(*stream, buffer, [] {});
    EXPECT_EQ(again.lastIndex, page.lastIndex);
    EXPECT_EQ(again.sum, page.sum);
    EXPECT_EQ(stream->Position(), next);
    ++pages;
  }
  // The page count rounds up: 257 bytes give (257 + 255) / 256 = 2 pages.
  EXPECT_EQ(pages, (data.size() + 255) / 256);
}

INSTANTIATE_TEST_SUITE_P(
    Files, PageReaderTest,
    ::testing::Values(PagedFile{"Abc", "abc"},  // Sum8 38
                      PagedFile{"OneZeroByte", Bytes({0})},
                      PagedFile{"FullPageOf255", Chars(256, '\xff')},  // Sum8 0
                      PagedFile{"OneByteShortOfAPage", testsupport::PatternBytes(255, 21)},
                      PagedFile{"PageAndOneByte", testsupport::PatternBytes(257, 22)},
                      PagedFile{"TwoFullPages", testsupport::PatternBytes(512, 23)},
                      PagedFile{"LineEndsAndZeros", Bytes({0x0D, 0x0A, 0x00, 0x0D, 0x00, 0x0A})}),
    [](const ::testing::TestParamInfo<PagedFile>& info) { return std::string(info.param.name); });

}  // namespace
