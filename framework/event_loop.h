#pragma once
// The Qt application and its event loop (runtime.cpp), shared by the framework's parts and
// the testing entry; not for the program's code.
#include <chrono>
#include <functional>

namespace framework::detail {

// Makes the QApplication if there is none yet (tests and the program share this).
void EnsureQtApplication();
// While set, RuntimeRun returns at once: the testing entry drives the events itself.
void SetEventLoopDrivenByTest(bool driven);
// Handles events (and through them the threads) until done or the deadline.
bool PumpUntil(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline);

}  // namespace framework::detail
