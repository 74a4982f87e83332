#pragma once
// The termination signals (quit_signals.cpp): SIGTERM, SIGHUP and SIGINT end the program as
// Quit does, for as long as the runtime lives.

namespace framework::detail {

// At each start of the runtime, once the application exists: the signals quit the event
// loop (one ignored by whoever started the program stays ignored).
void QuitOnTerminationSignals();
// When the runtime ends: the signals act as they did before it began.
void StopQuittingOnTerminationSignals();

}  // namespace framework::detail
