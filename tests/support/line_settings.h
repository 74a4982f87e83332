#pragma once
// Whether a terminal's line is as it was: the settings a serial program reads and sets
// (flags, speeds, read timing), each difference named.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <sstream>
#include <string>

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

// Leaves the terminal as another program would have: 9600 bit/s, no flow control, and
// canonical input where asked; gives the settings read back.
inline termios SetLineAsOthersLeaveIt(const std::string& path, bool canonical = false) {
  termios t{};
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  EXPECT_GE(fd, 0) << path;
  if (fd < 0) return t;
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  ::cfsetispeed(&t, B9600);
  ::cfsetospeed(&t, B9600);
  t.c_cflag &= ~CRTSCTS;
  if (canonical) t.c_lflag |= ICANON;
  EXPECT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
  EXPECT_EQ(::tcgetattr(fd, &t), 0);
  ::close(fd);
  return t;
}
