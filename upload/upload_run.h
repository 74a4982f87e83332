#pragma once
// One run of an upload worker, as far as the three uploads run alike: the opening (the file
// chosen opened, the displays emptied), the erase, the start of loading, a page or record
// sent in its three acknowledged stages, and the count of those sent again.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "framework/files.h"
#include "framework/memoryblock.h"
#include "upload/worker_mechanics.h"

namespace upload {

// What one kind of upload shows and sends in the phases the three share.
struct Opening {
  std::vector<LabelAccessor> emptiedAtStart;  // status labels, in the order they are emptied
  std::string errorOpening;
  std::string eraseCommand;  // ends in CR
  std::string erasing;
  int progressMaximum;
  std::string loading;      // in StatusText
  LabelAccessor ownStatus;  // the file's status label
  std::string ownLoading;   // what it shows while loading
};

// The reply that ends every other wait.
inline const std::vector<std::string> kOkReply = {OK};
// The replies that end a data wait, in the order they are compared: a page's (which the
// instrument never rejects) and a record's. The wait gives the index of the one that came.
inline const std::vector<std::string> kPageDataReplies = {OK, RP_OK};
inline const std::vector<std::string> kRecordDataReplies = {OK, RP_OK, ER_OK};
enum DataReply : std::size_t { kAccepted, kSendAgain, kRejected };

class UploadRun {
 public:
  // Prepares the run: its upload buffer, its counters at 0.
  explicit UploadRun(const Opening& opening);

  // The status labels emptied, then the file in f opened read-only and ChecksumText and
  // PageNumText emptied. False when f holds no file, or one that can't be opened: the open
  // error is shown, nothing has been sent and the run is over.
  bool OpenChosenFile();
  // The erase command sent, the erasing text and the bar with no maximum shown, then the
  // erase wait. The link is the upload's from its first send.
  void Erase();
  // The progress maximum, the loading texts and the repeat count, 0.
  void BeginLoading();

  // The three stages of a page or record: the header command and the header wait; the
  // information bytes, each a send of its own, and the information wait; the buffer's
  // first blockLength bytes and their Sum8, and the data wait for dataReplies. Gives which
  // of them ended it.
  DataReply SendInStages(const std::string& headerCommand, std::initializer_list<std::uint8_t> information,
                         std::size_t blockLength, std::uint8_t sum, const std::vector<std::string>& dataReplies);
  // One more page or record to send again, shown in RepeatPageText.
  void CountRepeat();

  framework::BinaryStream& Stream() { return *stream_; }
  framework::MemoryBlock& Buffer() { return buffer_; }

 private:
  const Opening& opening_;
  framework::MemoryBlock buffer_;
  std::unique_ptr<framework::BinaryStream> stream_;
  std::uint16_t repeats_ = 0;  // wraps to 0
};

}  // namespace upload
