#pragma once
// Test seam of the system's port list (serial_port_list.cpp).
#include <vector>

#include "framework/serial.h"

namespace framework::testing {

// A port as the replaced list names it: {name as the list shows it, the device Open opens}.
using SerialPortEntry = framework::SerialPort;

// Replaces the system's port list (for the rest of the process).
void SetSerialPorts(std::vector<SerialPortEntry> ports);

}  // namespace framework::testing
