#pragma once
// Test seams of the cooperative threads (thread.cpp): the length of their sleeps.
#include <vector>

namespace framework::testing {

// Sleeps of the cooperative threads last their request times the scale (1: real time, the
// default), so that a test can check the times asked for without sitting through them.
void SetSleepScale(double scale);
// Starts (true) or stops (false) recording the milliseconds asked of SleepCurrentThread on
// a thread; either way what was recorded before is dropped. Off unless a test asks.
void RecordSleepRequests(bool on);
// The milliseconds asked while recording, in order, since recording last began.
std::vector<int> SleepRequests();

}  // namespace framework::testing
