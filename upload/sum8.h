#pragma once
// Sum8, the checksum of every page and record: the sum of its byte values, modulo 256.
#include <cstddef>
#include <cstdint>

#include "framework/memoryblock.h"

namespace upload {

inline std::uint8_t Sum8Add(std::uint8_t sum, std::uint8_t byte) { return static_cast<std::uint8_t>(sum + byte); }

// A byte of a page or record block: stored in the upload buffer at its offset, then added to
// the block's sum as the buffer holds it.
inline std::uint8_t StoreAndSum(framework::MemoryBlock& buffer, std::size_t offset, std::uint8_t byte,
                                std::uint8_t sum) {
  buffer.SetByte(offset, byte);
  return Sum8Add(sum, buffer.Byte(offset));
}

}  // namespace upload
