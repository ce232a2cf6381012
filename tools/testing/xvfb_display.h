#pragma once
// A private X server for tests that need a real display: Xvfb on a free
// display number drawn at random from 100-999 (it reports the number through
// -displayfd once it listens), 1280x800x24, no TCP listener. Not the first
// free number: an X server in another process namespace takes a display whose
// lock names a process it cannot see, so two servers started from 0 in
// different namespaces would share one display.

#include <string>

#include <sys/types.h>

namespace ecg_test {

// Starts Xvfb and points DISPLAY at it (and Qt at its xcb platform). The
// server's pid, or -1 when it could not be started.
pid_t StartXvfb();
// Stops and reaps a server started by StartXvfb.
void StopXvfb(pid_t pid);

}  // namespace ecg_test
