/*
 * Sets CLOCK_REALTIME from a local broken-down time via mktime.
 */
#include "client/core/clock_setter.h"

#include <time.h>

bool SetSystemLocalTime(const std::tm& local, int milliseconds)
{
    // mktime normalises its argument, and the parameter is const.
    std::tm copy = local;
    const std::time_t seconds = mktime(&copy);
    if (seconds == static_cast<std::time_t>(-1) || milliseconds < 0 || milliseconds > 999)
        return false;
    const timespec ts{seconds, static_cast<long>(milliseconds) * 1000000L};
    return clock_settime(CLOCK_REALTIME, &ts) == 0;
}
