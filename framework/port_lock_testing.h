#pragma once
// Test seam of the port lock (port_lock.cpp): where its lock files are.
#include <string>
#include <vector>

namespace framework::testing {

// Looks for and makes serial port lock files in these folders instead of the system's
// lock folders (for the rest of the process).
void SetLockFolders(std::vector<std::string> folders);

}  // namespace framework::testing
