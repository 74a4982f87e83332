#pragma once
// Test seam of the message box (msgbox.cpp).
#include <functional>
#include <string>

namespace framework::testing {

// Takes message boxes instead of showing them.
void SetMessageBox(std::function<void(const std::string&)> box);

}  // namespace framework::testing
