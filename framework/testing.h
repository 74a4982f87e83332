#pragma once
// Test seams of the framework: the system's port list, the open-file dialog, the message
// box, the lock folders and the threads' sleeps can be replaced (each seam is declared
// beside the part that keeps it), and the program can be started and driven without its
// event loop (testing.cpp).
#include <chrono>
#include <functional>

#include "framework/application.h"
#include "framework/files_testing.h"
#include "framework/msgbox_testing.h"
#include "framework/port_list_testing.h"
#include "framework/port_lock_testing.h"
#include "framework/thread_testing.h"

namespace framework::testing {

// Runs the program's steps as main hands them to the runtime (RuntimeMain): begin, then
// main, whose event loop returns at once here; the test then drives the events. When begin
// or main throws, the exception passes on and nothing stays started (after main threw, the
// end step has run), so that the next StartProgram starts afresh.
void StartProgram(const ProgramSteps& steps);
// The same, with the three steps handed over one by one as main hands them.
void StartProgram(void (*begin)(), void (*main)(), int (*end)());
// Runs the event loop and the cooperative threads until done() holds or the limit passes;
// returns whether done() held.
bool RunEventsUntil(std::function<bool()> done, std::chrono::milliseconds limit);
// Quits and runs the end step of the program StartProgram started; returns the exit status.
// With no program running it does nothing and returns 0.
int StopProgram();

}  // namespace framework::testing
