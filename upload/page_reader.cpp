/*
 * Reads one page of up to kPageLength bytes into the buffer, keeping a running sum, where the page
 * starts and its last filled index.
 */
#include "upload/page_reader.h"

#include "upload/sum8.h"

namespace upload {

Page ReadPage(framework::BinaryStream& s, framework::MemoryBlock& buffer, const std::function<void()>& giveWay) {
  Page page;
  page.start = s.Position();
  for (std::size_t i = 0; i < kPageLength; ++i) {
    page.sum = StoreAndSum(buffer, i, s.ReadUInt8(), page.sum);
    page.lastIndex = static_cast<std::uint8_t>(i);
    // The byte read when the stream reports its end is already stored and counted in lastIndex.
    if (s.EOF_()) break;
    giveWay();
  }
  return page;
}

}  // namespace upload
