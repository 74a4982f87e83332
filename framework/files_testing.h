#pragma once
// Test seam of the open-file dialog (files.cpp).
#include <functional>
#include <optional>
#include <string>

namespace framework::testing {

// Answers open-file dialogs: a path, or nothing for Cancel; sees the filter text.
void SetOpenFileDialog(std::function<std::optional<std::string>(const std::string& filter)> dialog);

}  // namespace framework::testing
