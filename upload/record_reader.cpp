/*
 * Classifies the record at the stream's position and, for a data record, leaves the stream at its
 * block. Line ends before it are skipped. A header record is stepped over by its count, and an end
 * record or an unknown type is only named. For a data record, the count and lead byte are read
 * first, and ReadRecordBlock is then called for the block, whose presence the head has already
 * checked.
 */
#include "upload/record_reader.h"

#include <string>

#include "framework/strings.h"
#include "upload/sum8.h"

namespace upload {
namespace {

const std::string kCR = "\r";
const std::string kLF = "\n";

std::string NextChar(framework::BinaryStream& s) { return framework::ChrB(s.ReadUInt8()); }

// The first test keeps the unsigned subtraction from wrapping when the position lies past the
// length.
bool Left(const framework::BinaryStream& s, std::uint64_t n) {
  return s.Position() <= s.Length() && s.Length() - s.Position() >= n;
}

// Reads two characters as hex digits: "1" then "A" gives &h1A, so 26.
std::int32_t ReadCount(framework::BinaryStream& s) {
  std::string high = NextChar(s);
  std::string low = NextChar(s);
  return static_cast<std::int32_t>(framework::Val("&h" + high + low));
}

}  // namespace

RecordHead ReadRecordHead(framework::BinaryStream& s, const std::function<void()>& giveWay) {
  using Kind = RecordHead::Kind;
  RecordHead head;
  // Taken before any line end is skipped.
  head.start = s.Position();
  if (s.EOF_()) return head;

  std::string c = NextChar(s);
  while (c == kCR || c == kLF) {
    // Line ends after the last record: the file ends as at a record start.
    if (s.EOF_()) return head;
    c = NextChar(s);
    giveWay();
  }
  if (c != "S") {
    head.kind = Kind::NoS;
    return head;
  }
  if (!Left(s, 1)) {
    head.kind = Kind::Truncated;
    return head;
  }
  std::string type = NextChar(s);
  if (type == "0") {
    if (!Left(s, 2)) {
      head.kind = Kind::Truncated;
      return head;
    }
    head.count = ReadCount(s);
    // The count is in character pairs: 0x10 skips 32 bytes; a negative count skips none.
    std::uint64_t skip = 2 * static_cast<std::uint64_t>(head.count < 0 ? 0 : head.count);
    // A count that points past the end of the file: the record is not all there.
    if (!Left(s, skip)) {
      head.kind = Kind::Truncated;
      return head;
    }
    s.SetPosition(s.Position() + skip);
    head.kind = Kind::Header;
    return head;
  }
  if (type == "9") {
    head.kind = Kind::End;
    return head;
  }
  if (type != "1" && type != "2") {
    head.kind = Kind::OtherType;
    return head;
  }
  // Checks for the count, the lead byte and the whole block together, so ReadRecordBlock reads
  // without end checks.
  if (!Left(s, 2 + 1 + kRecordBlockLength)) {
    head.kind = Kind::Truncated;
    return head;
  }
  head.count = ReadCount(s);
  head.lead = s.ReadUInt8();
  head.kind = Kind::Data;
  return head;
}

// Stores the block at buffer offsets 0 onwards and returns its Sum8.
std::uint8_t ReadRecordBlock(framework::BinaryStream& s, framework::MemoryBlock& buffer,
                             const std::function<void()>& giveWay) {
  std::uint8_t sum = 0;
  for (std::size_t i = 0; i < kRecordBlockLength; ++i) {
    sum = StoreAndSum(buffer, i, s.ReadUInt8(), sum);
    giveWay();
  }
  return sum;
}

}  // namespace upload
