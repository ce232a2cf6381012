#pragma once
// What the updater allows a server: the version check and the download only
// speak HTTP and HTTPS (redirects included), give up on a server that does not
// answer or drips its bytes, and the version reply has a size limit.

#include <curl/curl.h>

#include <cstddef>

struct NetLimits {
    // Seconds to get a connection.
    long connectSeconds = 10;
    // A transfer slower than this many bytes per second for lowSpeedSeconds in
    // a row is given up, as the storage layer's transfers are.
    long lowSpeedBytesPerSecond = 1024;
    long lowSpeedSeconds = 15;
    // The whole version check; 0: no limit (the download has none, a large
    // package on a slow line may take long).
    long totalSeconds = 0;
    // Bytes of body at most; 0: no limit.
    curl_off_t maxBodyBytes = 0;
};

// The limits of the version check and of the download.
NetLimits VersionCheckLimits();
NetLimits DownloadLimits();

// A package larger than this is not taken: a server that never ends its body
// must not fill the disk.
constexpr curl_off_t kMaxDownloadBytes = curl_off_t{2} * 1024 * 1024 * 1024;

// A version reply longer than this is not taken.
constexpr std::size_t kMaxVersionReplyBytes = 1024 * 1024;

// Sets the protocols, redirects, time-outs and the size limit of a body whose
// length is announced on a transfer; a body without a length is held to
// maxBodyBytes by its write function.
void ApplyNetLimits(CURL* curl, const NetLimits& limits);
