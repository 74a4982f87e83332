#pragma once
// Whether a terminal's line is as it was: the settings a serial program reads and sets
// (flags, speeds, read timing), each difference named.
#include <termios.h>

#include <sstream>

#include <gtest/gtest.h>

inline ::testing::AssertionResult SameLine(const termios& now, const termios& before) {
  std::ostringstream diff;
  auto field = [&](const char* name, unsigned long a, unsigned long b) {
    if (a != b) diff << " " << name << " " << std::hex << a << " (was " << b << ")" << std::dec;
  };
  field("c_iflag", now.c_iflag, before.c_iflag);
  field("c_oflag", now.c_oflag, before.c_oflag);
  field("c_cflag", now.c_cflag, before.c_cflag);
  field("c_lflag", now.c_lflag, before.c_lflag);
  field("input speed", cfgetispeed(&now), cfgetispeed(&before));
  field("output speed", cfgetospeed(&now), cfgetospeed(&before));
  field("VMIN", now.c_cc[VMIN], before.c_cc[VMIN]);
  field("VTIME", now.c_cc[VTIME], before.c_cc[VTIME]);
  if (diff.str().empty()) return ::testing::AssertionSuccess() << "the line is as it was";
  return ::testing::AssertionFailure() << "the line differs:" << diff.str();
}
