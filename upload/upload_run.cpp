/*
 * Runs the phases the three uploads share, in the order OpenChosenFile, Erase, BeginLoading, then
 * one SendInStages per page or record. After a reply asking to send again, the caller calls
 * CountRepeat. The run keeps the caller's Opening texts, a 256-byte upload buffer, the opened
 * stream and the repeat count.
 */
#include "upload/upload_run.h"

#include "framework/strings.h"

namespace upload {

// opening_ is a reference, so the Opening must outlive the run.
UploadRun::UploadRun(const Opening& opening) : opening_(opening), buffer_(256) {}

bool UploadRun::OpenChosenFile() {
  for (LabelAccessor label : opening_.emptiedAtStart) Show(label, "");
  std::shared_ptr<framework::FolderItem> file = Window1()->f;
  // A file that can't be opened (gone, unreadable, a folder) is no file to send.
  if (file) stream_ = framework::BinaryStream::Open(*file, false);
  if (!stream_) {
    Show(&Window1_::StatusText, opening_.errorOpening);
    return false;
  }
  Show(&Window1_::ChecksumText, "");
  Show(&Window1_::PageNumText, "");
  return true;
}

void UploadRun::Erase() {
  // Taken before the erase command, so old input cannot pass for its OK.
  TakeTheLink();
  SendCommand(opening_.eraseCommand);
  Show(&Window1_::StatusText, opening_.erasing);
  ShowProgressMaximum(0);
  WaitForReply(kOkReply, Pass::Erase);
}

void UploadRun::BeginLoading() {
  ShowProgressMaximum(opening_.progressMaximum);
  Show(&Window1_::StatusText, opening_.loading);
  Show(opening_.ownStatus, opening_.ownLoading);
  repeats_ = 0;
  Show(&Window1_::RepeatPageText, framework::Str(repeats_));
}

DataReply UploadRun::SendInStages(const std::string& headerCommand, std::initializer_list<std::uint8_t> information,
                                  std::size_t blockLength, std::uint8_t sum,
                                  const std::vector<std::string>& dataReplies) {
  SendCommand(headerCommand);
  WaitForReply(kOkReply);
  for (std::uint8_t byte : information) SendByte(byte);
  WaitForReply(kOkReply);
  SendBlock(buffer_, blockLength);
  SendByte(sum);
  // The index follows the reply order: OK gives kAccepted, RP OK gives kSendAgain and ER OK gives
  // kRejected.
  return static_cast<DataReply>(WaitForReply(dataReplies));
}

void UploadRun::CountRepeat() {
  ++repeats_;
  Show(&Window1_::RepeatPageText, framework::Str(repeats_));
}

}  // namespace upload
