// .gen and .anz code files: S-record text read character by character, S0 passed over,
// each S1/S2 record sent in three acknowledged stages, S9 ending the upload.
#include "upload/code_file_upload.h"

#include "framework/files.h"
#include "framework/strings.h"
#include "framework/thread.h"
#include "upload/record_reader.h"

namespace upload {
namespace {

// The block's last offset, sent as the second information byte.
constexpr std::uint8_t kLastIndex = 69;
static_assert(kLastIndex + 1 == kRecordBlockLength);

}  // namespace

const CodeFile& GenCodeFile() {
  static const CodeFile gen{{{&Window1_::Kesmar_Status, &Window1_::Bin_Status},
                             "Error Opening .gen File",
                             "MPUFileE" + CR,
                             "Erasing .gen ROM",
                             2600,
                             "Loading .gen File",
                             &Window1_::Kesmar_Status,
                             "Loading .gen File"},
                            "MPURec" + CR,
                            "MPUDone" + CR,
                            ".gen No 'S' Error",
                            ".gen File Load Done",
                            ".gen File Error",
                            ".gen File Checksum Error"};
  return gen;
}

const CodeFile& AnzCodeFile() {
  static const CodeFile anz{{{&Window1_::ANZ_Status, &Window1_::Bin_Status},
                             "Error Opening .anz File",
                             "@MPUFileE" + CR,
                             "Erasing .anz ROM",
                             2100,
                             "Loading .anz File",
                             &Window1_::ANZ_Status,
                             "Loading .anz File"},
                            "@MPURec" + CR,
                            "@MPUDone" + CR,
                            ".anz No 'S' Error",
                            ".anz File Load Done",
                            ".anz File Error",
                            ".anz File Checksum Error"};
  return anz;
}

bool RunCodeFileUpload(const CodeFile& t) {
  UploadRun run(t.opening);
  std::uint16_t recordNumber = 0;
  if (!run.OpenChosenFile()) return false;
  framework::BinaryStream& s = run.Stream();
  run.Erase();
  run.BeginLoading();

  for (;;) {
    RecordHead head = ReadRecordHead(s, framework::GiveWay);
    if (s.ReadError()) {
      // The file was cut short or changed since it was opened: the byte that failed is no
      // stray character, and nothing of this record goes out.
      Show(&Window1_::StatusText, t.fileError);
      break;
    }
    using Kind = RecordHead::Kind;
    if (head.kind == Kind::EndOfFile) break;
    if (head.kind == Kind::NoS) {
      Show(&Window1_::StatusText, t.noS);
      break;
    }
    if (head.kind == Kind::Header) {
      framework::GiveWay();
      continue;
    }
    if (head.kind == Kind::End) {
      SendCommand(t.doneCommand);
      Show(&Window1_::StatusText, t.loadDone);
      Show(t.opening.ownStatus, t.loadDone);
      break;
    }
    // Another record type, or a record the file cuts short: nothing of it goes out.
    if (head.kind != Kind::Data) {
      Show(&Window1_::StatusText, t.fileError);
      break;
    }

    Show(&Window1_::PageNumText, framework::Str(recordNumber));
    std::uint8_t sum = ReadRecordBlock(s, run.Buffer(), framework::GiveWay);
    if (s.ReadError()) {
      // The file could not be read to the record's end (cut short or changed since it was
      // opened): nothing of this record goes out.
      Show(&Window1_::StatusText, t.fileError);
      break;
    }
    Show(&Window1_::ChecksumText, framework::Str(sum));
    ShowProgressValue(recordNumber);

    // The first information byte holds 2 x count; a count above 127 keeps its low 8 bits.
    const std::uint8_t twiceCount = static_cast<std::uint8_t>((2 * head.count) & 0xFF);
    const DataReply reply = run.SendInStages(t.recordCommand, {twiceCount, kLastIndex, head.lead},
                                             kRecordBlockLength, sum, kRecordDataReplies);
    if (reply == kSendAgain) {
      s.SetPosition(head.start);
      run.CountRepeat();
    } else if (reply == kRejected) {
      Show(&Window1_::StatusText, t.checksumError);
      break;
    } else {
      ++recordNumber;
    }
    framework::GiveWay();
  }

  ShowProgressValue(0);
  s.Close();
  return true;
}

}  // namespace upload

void SendGenMPUCode::Event_Run() { upload::RunCodeFileUpload(upload::GenCodeFile()); }

void SendAnzMPUCode::Event_Run() {
  if (upload::RunCodeFileUpload(upload::AnzCodeFile())) upload::AwaitAnzConfiguration();
}
