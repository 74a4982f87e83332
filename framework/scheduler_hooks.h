#pragma once
// What the other parts of the framework tell the cooperative threads' scheduler
// (thread.cpp), and what they ask of it; not for the program's code.

namespace framework::detail {

// Something happened that a waiting thread may see (input arrived): run the threads soon.
void WakeScheduler();
// The current pass polled the port and found nothing new; a round in which every pass
// did only that lets the scheduler wait for the next event instead of spinning.
void NoteIdlePoll();
// The current pass did real work (a write, for one).
void NoteProgress();
// Input arrived, or was just handed to a handler from the event loop: on the main stack
// outside a shot, runs the threads now (one shot) rather than at the next turn of the
// loop, and says so; elsewhere it only wakes the scheduler.
bool RunThreadsNow();
// A thread gives way or ends: the paints its changes asked for and no Refresh made are
// requested now (controls.cpp).
void PostHeldUpdates();
// Number of threads started and not yet finished.
int RunningThreadCount();

}  // namespace framework::detail
