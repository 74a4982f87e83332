#pragma once
// The message box as the framework's own parts raise it (msgbox.cpp); not for the
// program's code, which calls MsgBox.
#include <string>

namespace framework::detail {

// Shows now when on the main stack; from a thread, queued and shown from the main stack.
void ShowMessage(const std::string& text);

}  // namespace framework::detail
