#include "updater/download.h"

#include <memory>
#include <string_view>

#include "common/path_helpers.h"
#include "common/text_codec.h"
#include "updater/app_config.h"
#include "updater/file_mode.h"
#include "updater/unzip_package.h"
#include "updater/update_info.h"

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// True when the transfer ended with a success answer. Only HTTP answers carry
// a status; other schemes that libcurl completed count as success.
bool AnsweredWithSuccess(CURL* curl)
{
    const char* scheme = nullptr;
    curl_easy_getinfo(curl, CURLINFO_SCHEME, &scheme);
    if (!scheme || (std::string_view(scheme) != "HTTP" && std::string_view(scheme) != "HTTPS"))
        return true;
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
}

// Transfers url into file. True when the whole body arrived with a success
// answer.
bool Transfer(const std::string& url, std::FILE* file, DownloadReport& report)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // An error page is never taken for the package.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &DownloadWriteCallback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, file);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &DownloadProgressCallback);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &report);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorBuffer);
    if (curl_easy_perform(curl.get()) != CURLE_OK)
        return false;
    return AnsweredWithSuccess(curl.get());
}

// Fetches the package and puts it in place. False on any failure.
bool FetchAndInstall(CUpdateInfo& info, DownloadReport& report)
{
    const std::string path = WideToUtf8(info.GetDownloadPath());
    const std::string url = WideToUtf8(info.GetDownLoadUrl());
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "wb"));
    if (!file)
        return false;
    if (!Transfer(url, file.get(), report))
        return false;
    // The last buffered block is written only now; losing it loses the package.
    if (std::fclose(file.release()) != 0)
        return false;
    if (info.UpdateType == 1)
        return UnzipUpdatePackage(info);
    return MakeExecutable(path);
}

}  // namespace

int DownloadPercent(curl_off_t total, curl_off_t done)
{
    return static_cast<int>(static_cast<double>(done) * 100.0 / static_cast<double>(total));
}

std::size_t DownloadWriteCallback(char* data, std::size_t size, std::size_t count, void* userdata)
{
    const std::size_t bytes = size * count;
    if (bytes == 0)
        return 0;
    return std::fwrite(data, bytes, 1, static_cast<std::FILE*>(userdata)) == 1 ? bytes : 0;
}

int DownloadProgressCallback(void* userdata, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t)
{
    if (dltotal > 0)
        static_cast<DownloadReport*>(userdata)->Progress(DownloadPercent(dltotal, dlnow));
    return 0;
}

bool UnzipUpdatePackage(CUpdateInfo& info) { return UnzipToFolder(info.GetDownloadPath(), GetModulePath(false)); }

int RunDownload(CUpdateInfo& info, DownloadReport& report, const std::function<CAppConfig&()>& config)
{
    if (!FetchAndInstall(info, report)) {
        report.Failed();
        return -1;
    }
    config().SetVersion(info.GetVersion());
    report.Done();
    return 0;
}
