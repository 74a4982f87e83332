#pragma once
// The framework's list of open windows (runtime.cpp), by which single instances, the main
// window and the window of a Qt widget are found; not for the program's code.
#include <vector>

class QWidget;

namespace framework {
class Window;
}

namespace framework::detail {

void RegisterOpenWindow(framework::Window* w);
void ForgetWindow(framework::Window* w);
// A closed window is let go once no handler of it can still be running.
void WindowClosed(framework::Window* w);
// The open windows in the order they opened.
std::vector<framework::Window*> OpenWindowList();
// The program's first window while it is open (the main window); null when there is none.
framework::Window* MainWindow();
// The window whose top-level widget this is; null for any other widget.
framework::Window* WindowOfWidget(QWidget* top);

}  // namespace framework::detail
