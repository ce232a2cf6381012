#pragma once
// Setting the machine's clock.

#include <ctime>

// Sets the system clock to a local time (as localtime_r fills it, tm_isdst
// included, so an hour that occurs twice is not ambiguous) plus milliseconds.
// False when the time is invalid or the process may not set the clock.
bool SetSystemLocalTime(const std::tm& local, int milliseconds);
