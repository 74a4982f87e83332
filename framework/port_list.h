#pragma once
// The system's port list as the framework builds it (serial_port_list.cpp); the program
// reaches it through System.
#include <vector>

#include "framework/serial.h"

namespace framework::detail {

// A device as the system reports it, and whether it has a vendor id: a vendor id marks a
// USB device whatever its name.
struct ReportedPort {
  framework::SerialPort port;
  bool hasVendorId = false;
};

// The ports in the port list's order: built-in first, other next, USB last, natural name
// order within a group.
std::vector<framework::SerialPort> OrderPortList(std::vector<ReportedPort> reported);
// The system's devices in that order, or the list a test put in their place.
std::vector<framework::SerialPort> SystemPortList();

}  // namespace framework::detail
