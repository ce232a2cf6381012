#include "updater/net_limits.h"

NetLimits VersionCheckLimits()
{
    NetLimits limits;
    // The check runs before any window: a server that never finishes must not
    // keep the updater invisible for long.
    limits.totalSeconds = 60;
    return limits;
}

NetLimits DownloadLimits()
{
    NetLimits limits;
    limits.maxBodyBytes = kMaxDownloadBytes;
    return limits;
}

void ApplyNetLimits(CURL* curl, const NetLimits& limits)
{
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, limits.lowSpeedBytesPerSecond);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.lowSpeedSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, limits.totalSeconds);
    if (limits.maxBodyBytes > 0)
        curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, limits.maxBodyBytes);
    // Time-outs by signal do not mix with the window's threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
}
