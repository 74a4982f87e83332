// The three file buttons: the open dialog with its filter, f, and which upload starts.
#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "framework/files.h"
#include "tests/support/instrument_sim.h"
#include "tests/support/program_fixture.h"
#include "tests/support/program_harness.h"
#include "tests/support/srec_fixtures.h"
#include "tests/support/upload_framings.h"
#include "tests/support/upload_kind.h"
#include "window/window1.h"

using namespace harness;
using testsupport::InstrumentSim;
using testsupport::Plan;
using testsupport::Stage;
using testsupport::Upload;

namespace {

using ThreadState = framework::Thread::ThreadState;

struct Launcher {
  Upload button;
  const char* filter;
  const char* eraseCommand;
  const char* fileName;
};

const Launcher kLaunchers[] = {
    {Upload::Bin, "BinConfig", "FPGAFile\r", "image.bin"},
    {Upload::Gen, "GEN", "MPUFileE\r", "code.gen"},
    {Upload::Anz, "ANZ", "@MPUFileE\r", "code.anz"},
};

void PrintTo(const Launcher& l, std::ostream* os) { *os << testsupport::NameOf(l.button); }

class LauncherTest : public testsupport::ProgramOnSimTest {
 protected:
  // Presses the button; the dialog answers with the path, or Cancel for nothing.
  void Press(Upload b, std::optional<std::string> path) {
    seen->nextFile = std::move(path);
    Click(testsupport::LauncherOf(w, b)->Widget());
  }
  std::vector<Upload> Running() const {
    std::vector<Upload> v;
    for (Upload b : {Upload::Bin, Upload::Gen, Upload::Anz})
      if (testsupport::WorkerOf(w, b)->State() != ThreadState::NotRunning) v.push_back(b);
    return v;
  }
  std::string Chosen() const { return w->f ? w->f->NativePath() : "(nothing)"; }
  std::string CodeFile(const std::string& name) const {
    return dir.Write(name, testsupport::MakeSrec(testsupport::PatternBytes(64, 51)));
  }
};

class EachLauncherTest : public LauncherTest, public ::testing::WithParamInterface<Launcher> {};

TEST_P(EachLauncherTest, ChoosingAFileStartsItsOwnUploadAndNoOther) {
  const Launcher& l = GetParam();
  const std::string path = dir.Write(l.fileName, "S9030000FC\r\n");
  Press(l.button, path);
  EXPECT_EQ(Chosen(), path);
  EXPECT_EQ(seen->dialogFilters, std::vector<std::string>{l.filter});
  // The simulator does not answer the erase command: the upload stays where it began.
  ASSERT_TRUE(RunUntil([&] { return sim.ReceivedCount() >= std::string(l.eraseCommand).size(); }));
  RunFor(100ms);
  EXPECT_EQ(sim.Received(), l.eraseCommand);
  EXPECT_EQ(Running(), std::vector<Upload>{l.button});
  EXPECT_TRUE(seen->messages.empty());
}

// A .gen file chosen and sent first; then a press that is cancelled forgets it.
TEST_P(EachLauncherTest, CancelForgetsAnEarlierChoiceAndStartsNothing) {
  testsupport::RecordFraming framing(sim);
  const std::string gen = CodeFile("code.gen");
  Press(Upload::Gen, gen);
  ASSERT_TRUE(RunUntil([&] { return framing.Done() && Running().empty(); }));
  ASSERT_EQ(Chosen(), gen);
  const std::size_t before = sim.ReceivedCount();

  Press(GetParam().button, std::nullopt);
  EXPECT_EQ(w->f, nullptr);
  RunFor(200ms);
  EXPECT_TRUE(Running().empty());
  EXPECT_EQ(sim.ReceivedCount(), before);
  EXPECT_TRUE(seen->messages.empty());
  EXPECT_EQ(w->StatusText()->Text(), ".gen File Load Done");
}

INSTANTIATE_TEST_SUITE_P(Buttons, EachLauncherTest, ::testing::ValuesIn(kLaunchers),
                         [](const auto& info) { return std::string(testsupport::NameOf(info.param.button)); });

TEST_F(LauncherTest, TheDialogsAreFilteredByTheirTypeAtEveryPress) {
  const auto registeredBefore = framework::RegisteredFileTypes();
  for (int round = 0; round < 2; ++round)
    for (const Launcher& l : kLaunchers) Press(l.button, std::nullopt);
  EXPECT_EQ(seen->dialogFilters,
            (std::vector<std::string>{"BinConfig", "GEN", "ANZ", "BinConfig", "GEN", "ANZ"}));
  // Pressing registers nothing anew.
  const auto registeredAfter = framework::RegisteredFileTypes();
  ASSERT_EQ(registeredAfter.size(), registeredBefore.size());
  for (std::size_t i = 0; i < registeredAfter.size(); ++i)
    EXPECT_EQ(registeredAfter[i].Name, registeredBefore[i].Name);
  EXPECT_TRUE(Running().empty());
  EXPECT_EQ(sim.ReceivedCount(), 0u);
}

// --- a press while an upload runs ---

// An upload that a button is pressed during: it waits at the header of its second page or
// record until the test answers, and the instrument then asks for that page or record once
// more, so that the upload reads from its own stream again after f has changed.
class RunningUpload {
 public:
  RunningUpload(Upload kind, InstrumentSim& sim, const testsupport::TempDir& dir)
      : kind_(kind), bin_(sim, kBinImage), gen_(sim, testsupport::Processor::Gen),
        anz_(sim, testsupport::Processor::Anz), query_(sim) {
    if (kind == Upload::Bin) {
      path_ = dir.Write("running.bin", kBinImage);
      std::vector<std::string> pages;
      for (std::size_t at = 0; at < kBinImage.size(); at += 256) pages.push_back(kBinImage.substr(at, 256));
      wire_ = "FPGAFile\r";
      for (unsigned n : {0u, 1u, 1u, 2u}) wire_ += testsupport::PageWire(n, pages[n]).All();
      wire_ += "FPGADone\r";
      done_ = ".bin File Load Done";
    } else {
      const bool anz = kind == Upload::Anz;
      const std::string at = anz ? "@" : "";
      const std::string text = testsupport::MakeSrec(testsupport::PatternBytes(3 * 32, 53));
      const std::vector<testsupport::ExpectedRecord> records = testsupport::RecordsOfAlignedFile(text);
      Records().ExpectRecords(records);
      path_ = dir.Write(anz ? "running.anz" : "running.gen", text);
      wire_ = at + "MPUFileE\r";
      for (unsigned n : {0u, 1u, 1u, 2u}) wire_ += testsupport::RecordWire(records[n], at).All();
      wire_ += at + "MPUDone\r" + (anz ? "@InitDone?\r" : "");
      done_ = anz ? "ANZ Configuration Complete" : ".gen File Load Done";
    }
    Own().Script(Stage::Header, 1, Plan::Silence());  // the test answers it
    Own().Script(Stage::Data, 1, "RP OK");
  }

  const std::string& Path() const { return path_; }
  const std::string& Wire() const { return wire_; }  // all it sends, the page or record sent again included
  const std::string& DoneText() const { return done_; }
  testsupport::Framing& Own() { return kind_ == Upload::Bin ? static_cast<testsupport::Framing&>(bin_) : Records(); }
  int AllRuns() const { return bin_.Runs() + gen_.Runs() + anz_.Runs(); }
  std::vector<std::string> Errors() const {
    std::vector<std::string> all = bin_.Errors();
    for (const auto* r : {&gen_, &anz_})
      for (const std::string& e : r->Errors()) all.push_back(e);
    return all;
  }
  // Whatever starts later waits in its erase: a small file would be done before it is looked at.
  void HoldLaterErases() {
    for (testsupport::Framing* f : std::initializer_list<testsupport::Framing*>{&bin_, &gen_, &anz_})
      f->SetEraseAnswer(Plan::Silence());
  }

 private:
  static inline const std::string kBinImage = testsupport::PatternBytes(3 * 256, 52);
  testsupport::RecordFraming& Records() { return kind_ == Upload::Anz ? anz_ : gen_; }

  Upload kind_;
  testsupport::BinFraming bin_;
  testsupport::RecordFraming gen_, anz_;
  testsupport::InitDoneQuery query_;
  std::string path_, wire_, done_;
};

const char* FilterOf(Upload u) { return u == Upload::Bin ? "BinConfig" : u == Upload::Gen ? "GEN" : "ANZ"; }
const char* KindOf(Upload u) { return u == Upload::Bin ? ".bin" : u == Upload::Gen ? ".gen" : ".anz"; }

struct Interruption {
  Upload running;
  Upload button;
  bool choose;  // what the dialog answers: a file, or Cancel
};

std::string NameOf(const Interruption& c) {
  return std::string(testsupport::NameOf(c.running)) + "RunsPress" + testsupport::NameOf(c.button) +
         (c.choose ? "Choose" : "Cancel");
}
void PrintTo(const Interruption& c, std::ostream* os) { *os << NameOf(c); }

std::vector<Interruption> AllInterruptions() {
  std::vector<Interruption> all;
  for (Upload running : {Upload::Bin, Upload::Gen, Upload::Anz})
    for (Upload button : {Upload::Bin, Upload::Gen, Upload::Anz})
      for (bool choose : {true, false}) all.push_back({running, button, choose});
  return all;
}

class PressDuringUploadTest : public LauncherTest, public ::testing::WithParamInterface<Interruption> {
 protected:
  void SetUp() override {
    LauncherTest::SetUp();
    framework::testing::SetSleepScale(0.01);  // the .anz upload's 8 s before its query
  }
};

TEST_P(PressDuringUploadTest, ShowsTheDialogTakesItsAnswerIntoFAndStartsNothing) {
  const Interruption& c = GetParam();
  RunningUpload upload(c.running, sim, dir);
  Press(c.running, upload.Path());
  ASSERT_TRUE(RunUntil([&] { return upload.Own().Saw(Stage::Header, 1); }));

  struct Shown {
    std::string status, bin, gen, anz, page, checksum, repeat;
    int value, maximum;
    bool operator==(const Shown&) const = default;
  };
  auto shown = [&] {
    return Shown{w->StatusText()->Text(),     w->Bin_Status()->Text(),     w->Kesmar_Status()->Text(),
                 w->ANZ_Status()->Text(),     w->PageNumText()->Text(),    w->ChecksumText()->Text(),
                 w->RepeatPageText()->Text(), w->ProgressBar1()->Value(), w->ProgressBar1()->Maximum()};
  };
  const Shown before = shown();
  ASSERT_EQ(before.page, "1");
  const std::size_t sent = sim.ReceivedCount();

  const std::string other = c.button == Upload::Bin ? dir.Write("other.bin", "xyz") : CodeFile("other.code");
  Press(c.button, c.choose ? std::optional<std::string>(other) : std::nullopt);
  EXPECT_EQ(seen->dialogFilters, (std::vector<std::string>{FilterOf(c.running), FilterOf(c.button)}))
      << "the dialog did not open with its filter";
  if (c.choose) {
    EXPECT_EQ(Chosen(), other);
    EXPECT_EQ(seen->messages,
              std::vector<std::string>{
                  std::string("The ") + KindOf(c.running) +
                  " File upload is running. The next file can be sent when it is done. If it has stalled "
                  "(the Vantrel-9 lost power, was unplugged or does not answer), quit (File > Quit), start the "
                  "programmer again and repeat the update step."});
  } else {
    EXPECT_EQ(w->f, nullptr);
    EXPECT_TRUE(seen->messages.empty()) << seen->messages[0];
  }
  RunFor(200ms);
  EXPECT_EQ(Running(), std::vector<Upload>{c.running});
  EXPECT_EQ(sim.ReceivedCount(), sent) << "something went out for the second press";
  EXPECT_TRUE(shown() == before) << "the running upload's displays changed";

  // The running upload goes on with the stream it opened, also where it reads its page or
  // record again.
  sim.Send("OK\r\n");
  ASSERT_TRUE(RunUntil([&] { return upload.Own().Done() && Running().empty(); }, 10s)) << LinkState();
  ExpectReceivedExactly(upload.Wire());
  EXPECT_TRUE(upload.Errors().empty()) << ::testing::PrintToString(upload.Errors());
  EXPECT_EQ(upload.Own().Times(Stage::Data, 1), 2u);
  EXPECT_EQ(upload.AllRuns(), 1);
  EXPECT_EQ(w->StatusText()->Text(), upload.DoneText());
  EXPECT_EQ(w->RepeatPageText()->Text(), "1");

  // Once it is over, a press asks for a file and starts its upload.
  const std::size_t boxes = seen->messages.size();
  upload.HoldLaterErases();
  Press(c.button, other);
  EXPECT_EQ(seen->dialogFilters.size(), 3u);
  EXPECT_EQ(Chosen(), other);
  ASSERT_TRUE(RunUntil([&] { return upload.AllRuns() == 2; }));
  EXPECT_EQ(Running(), std::vector<Upload>{c.button});
  EXPECT_EQ(seen->messages.size(), boxes);
}

INSTANTIATE_TEST_SUITE_P(Presses, PressDuringUploadTest, ::testing::ValuesIn(AllInterruptions()),
                         [](const auto& info) { return NameOf(info.param); });

// The user takes a while in the dialog and the upload ends meanwhile (a real dialog runs
// the event loop, and the upload with it): the file chosen then is sent, with no box.
TEST_F(LauncherTest, AnUploadThatEndsWhileTheDialogIsOpenLetsTheFileChosenGoOut) {
  testsupport::RecordFraming gen(sim);
  testsupport::BinFraming bin(sim, "xyz");
  gen.SetEraseAnswer(Plan::Silence());
  bin.SetEraseAnswer(Plan::Silence());
  Press(Upload::Gen, dir.Write("code.gen", "S9030000FC\r\n"));
  ASSERT_TRUE(RunUntil([&] { return sim.Received() == "MPUFileE\r"; }));
  const std::string image = dir.Write("image.bin", "xyz");
  framework::testing::SetOpenFileDialog([&](const std::string& filter) {
    seen->dialogFilters.push_back(filter);
    sim.Send("OK\r\n");
    EXPECT_TRUE(RunUntil([&] { return Running().empty(); }));
    return std::optional<std::string>(image);
  });
  Click(testsupport::LauncherOf(w, Upload::Bin)->Widget());
  EXPECT_EQ(seen->dialogFilters, (std::vector<std::string>{"GEN", "BinConfig"}));
  EXPECT_EQ(Chosen(), image);
  EXPECT_TRUE(seen->messages.empty()) << seen->messages[0];
  ASSERT_TRUE(RunUntil([&] { return bin.Runs() == 1; }));
  EXPECT_EQ(Running(), std::vector<Upload>{Upload::Bin});
  EXPECT_EQ(gen.Runs(), 1);
  EXPECT_TRUE(gen.Done());
  EXPECT_EQ(w->StatusText()->Text(), "Erasing .bin ROM");
}

}  // namespace
