// The .bin FPGA configuration image: erase, then pages of up to 256 bytes, each announced,
// numbered, checksummed and acknowledged, sent again when the instrument asks.
#include "framework/files.h"
#include "framework/strings.h"
#include "framework/thread.h"
#include "upload/page_reader.h"
#include "upload/upload_run.h"

using upload::Show;

namespace {

const upload::Opening& BinOpening() {
  static const upload::Opening bin{{&Window1_::Bin_Status},
                                   "Error Opening .bin File",
                                   "FPGAFile" + upload::CR,
                                   "Erasing .bin ROM",
                                   2665,
                                   "Loading .bin File",
                                   &Window1_::Bin_Status,
                                   "Loading .bin File "};
  return bin;
}

}  // namespace

void SendConfigFile::Event_Run() {
  upload::UploadRun run(BinOpening());
  if (!run.OpenChosenFile()) return;
  framework::BinaryStream& stream = run.Stream();

  const std::string fpgaPage = "FPGAPage" + upload::CR;
  const std::string fpgaDone = "FPGADone" + upload::CR;

  run.Erase();
  run.BeginLoading();

  std::uint16_t pageNumber = 0;
  std::uint8_t pageByte = 0;
  while (!stream.EOF_()) {
    Show(&Window1_::PageNumText, framework::Str(pageNumber));
    const upload::Page page = upload::ReadPage(stream, run.Buffer(), framework::GiveWay);
    if (stream.ReadError()) {
      // The file opened could not be read to its end (cut short, removed, or changed since
      // it was opened): nothing of this page goes out, and no "FPGADone" tells the
      // instrument the image is complete.
      Show(&Window1_::StatusText, ".bin File Error");
      upload::ShowProgressValue(0);
      stream.Close();
      return;
    }
    Show(&Window1_::ChecksumText, framework::Str(page.sum));
    upload::ShowProgressValue(pageNumber);

    const upload::DataReply reply =
        run.SendInStages(fpgaPage, {pageByte, page.lastIndex}, static_cast<std::size_t>(page.lastIndex) + 1,
                         page.sum, upload::kPageDataReplies);
    if (reply == upload::kSendAgain) {
      stream.SetPosition(page.start);
      run.CountRepeat();
    } else {
      ++pageNumber;
      ++pageByte;
    }
    framework::GiveWay();
  }

  upload::SendCommand(fpgaDone);
  upload::ShowProgressValue(0);
  Show(&Window1_::StatusText, ".bin File Load Done");
  Show(&Window1_::Bin_Status, ".bin File Load Done");
  stream.Close();
}
