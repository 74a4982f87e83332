#pragma once
// Reading a configuration image the way its upload sends it: in pages of up to 256 bytes,
// each with its Sum8. No part of the window here, so the reader can be exercised on its own.
#include <cstddef>
#include <cstdint>
#include <functional>

#include "framework/files.h"
#include "framework/memoryblock.h"

namespace upload {

// The most bytes a page holds.
constexpr std::size_t kPageLength = 256;

struct Page {
  std::uint64_t start = 0;     // where the page begins in the file: a resend reads from here
  std::uint8_t lastIndex = 0;  // offset of its last byte in the buffer: its length minus 1
  std::uint8_t sum = 0;        // Sum8 of its bytes
};

// Reads the next page into the buffer's first bytes: 256, or fewer when the file ends first.
// Gives way after each byte stored except the one that ends the file. The stream is not at
// its end when called, so a page is never empty.
Page ReadPage(framework::BinaryStream& s, framework::MemoryBlock& buffer, const std::function<void()>& giveWay);

}  // namespace upload
