#pragma once
// A private X server for tests that need a real display: Xvfb on a free
// display number (it reports the number through -displayfd), 1280x800x24,
// no TCP listener.

#include <string>

#include <sys/types.h>

namespace ecg_test {

// Starts Xvfb and points DISPLAY at it (and Qt at its xcb platform). The
// server's pid, or -1 when it could not be started.
pid_t StartXvfb();
// Stops and reaps a server started by StartXvfb.
void StopXvfb(pid_t pid);

}  // namespace ecg_test
