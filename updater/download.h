#pragma once
// Download and install of the offered package, apart from any window: the
// work reports through a DownloadReport, which the download thread turns into
// the window's messages.

#include <curl/curl.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>

#include "updater/net_limits.h"

class CAppConfig;
class CUpdateInfo;

// Where the download's outcome goes. Progress returns only once the report has
// been taken in (the window has set its bar); exactly one of Failed and Done
// ends every download. Installing comes once the package has arrived whole,
// before anything is put in place; from then until the outcome the program
// folder is being changed and must not be abandoned.
class DownloadReport {
public:
    virtual ~DownloadReport() = default;
    virtual void Progress(int percent) = 0;
    virtual void Installing() {}
    // Comes before Done when the installation already held the offered
    // version and nothing was downloaded or installed.
    virtual void AlreadyInstalled() {}
    virtual void Failed() = 0;
    virtual void Done() = 0;
};

// Fetches the package at info's DownLoadUrl (HTTP or HTTPS only, redirects
// too) into its download path, then, under the program folder's install lock
// (waited for; the download itself runs without it), unpacks an incremental
// package over the program folder or makes a full installer executable, and
// records the new version: an incremental package as the last step of its
// install, in the program folder's config.xml; a full installer in the
// configuration that config() gives (called only after everything else has
// succeeded). When the installation records the offered version already,
// before the download or once the lock is held, nothing more is done:
// AlreadyInstalled and Done are reported and 1 is returned. The package file
// gets its name only once it is complete. A transfer error or time-out, an
// HTTP answer other than 2xx, a package file that cannot be written, a full
// installer that is neither an ELF program nor a "#!" script, a package
// larger than the limits allow, an install lock that cannot be taken, or a
// failed unpacking reports Failed and leaves the recorded version as it was;
// so does a version that cannot be recorded, with the package already in
// place. Returns 0 after Done, -1 after Failed.
int RunDownload(CUpdateInfo& info, DownloadReport& report, const std::function<CAppConfig&()>& config,
                const NetLimits& limits = DownloadLimits());

// libcurl write function: writes the block to the FILE* in userdata as one
// item; returns the block's size when it was written, else 0, which ends the
// transfer with an error.
std::size_t DownloadWriteCallback(char* data, std::size_t size, std::size_t count, void* userdata);

// libcurl progress function, userdata the DownloadReport: reports the percent
// downloaded (truncated) whenever the total is known; nothing while it is not.
// Returns 0, the transfer goes on, unless the report threw: then 1, and the
// transfer ends as failed.
int DownloadProgressCallback(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                             curl_off_t ulnow);

// Percent of total that done makes, truncated toward zero.
int DownloadPercent(curl_off_t total, curl_off_t done);

// Unpacks the downloaded incremental package over the program folder.
bool UnzipUpdatePackage(CUpdateInfo& info);
