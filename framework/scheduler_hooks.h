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
// Number of threads started and not yet finished.
int RunningThreadCount();

}  // namespace framework::detail
