#pragma once
// The ports this process holds open (serial.cpp), as the end of the process sees them.

namespace framework::detail {

// Gives every port still open back as it was found (line settings, exclusive-use flag, device
// lock, lock file) without touching Qt: for an end of the process that skips the Close.
void PutOpenPortsBack();

}  // namespace framework::detail
