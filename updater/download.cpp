#include "updater/download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "common/path_helpers.h"
#include "common/text_codec.h"
#include "install/app_config.h"
#include "install/install_area.h"
#include "install/replacing_file.h"
#include "install/updater_log.h"
#include "updater/unzip_package.h"
#include "updater/update_info.h"

namespace {

// True when the transfer ended with a 2xx answer. Only HTTP and HTTPS are
// allowed, so every transfer that completed carries a status.
bool AnsweredWithSuccess(CURL* curl)
{
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    return status >= 200 && status < 300;
}

// The package file with the bytes it may still take.
struct CappedFile {
    std::FILE* file;
    curl_off_t limit;
    curl_off_t written = 0;
    bool exceeded = false;
};

// Refuses, with a write error, a block that would take the file beyond its
// limit.
std::size_t CappedWriteCallback(char* data, std::size_t size, std::size_t count, void* userdata)
{
    auto& out = *static_cast<CappedFile*>(userdata);
    const std::size_t bytes = size * count;
    if (out.limit > 0 && static_cast<curl_off_t>(bytes) > out.limit - out.written) {
        out.exceeded = true;
        return 0;
    }
    const std::size_t taken = DownloadWriteCallback(data, size, count, out.file);
    out.written += static_cast<curl_off_t>(taken);
    return taken;
}

// Transfers url into file. True when the whole body arrived with a success
// answer.
bool Transfer(const std::string& url, std::FILE* file, DownloadReport& report, const NetLimits& limits)
{
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return false;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    // An error page is never taken for the package.
    curl_easy_setopt(curl.get(), CURLOPT_FAILONERROR, 1L);
    CappedFile out{file, limits.maxBodyBytes};
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &CappedWriteCallback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &out);
    curl_easy_setopt(curl.get(), CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFOFUNCTION, &DownloadProgressCallback);
    curl_easy_setopt(curl.get(), CURLOPT_XFERINFODATA, &report);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorBuffer);
    ApplyNetLimits(curl.get(), limits);
    const CURLcode result = curl_easy_perform(curl.get());
    if (out.exceeded || result == CURLE_FILESIZE_EXCEEDED) {
        UpdaterLog("the download failed: the package is larger than " + std::to_string(limits.maxBodyBytes) + " bytes");
        return false;
    }
    if (result != CURLE_OK) {
        UpdaterLog(std::string("the download failed: ") + (*errorBuffer ? errorBuffer : curl_easy_strerror(result)));
        return false;
    }
    if (!AnsweredWithSuccess(curl.get())) {
        UpdaterLog("the download failed: the server did not answer with success");
        return false;
    }
    return true;
}

// True when the file open at fd starts as a program this system can start: an
// ELF header or a "#!" line.
bool IsStartableProgram(int fd)
{
    char head[4] = {};
    const ssize_t n = pread(fd, head, sizeof head, 0);
    const std::string_view start(head, n > 0 ? static_cast<std::size_t>(n) : 0);
    return start.substr(0, 4) == "\x7f"
                                 "ELF" ||
           start.substr(0, 2) == "#!";
}

// A folder or other non-file at the package's name would refuse the finished
// package only after the whole transfer; a link at "update" would take the
// package, and every later one, wherever it points.
bool PackagePlaceUsable(const std::string& path)
{
    struct stat folder {};
    const std::string folderPath = path.substr(0, path.rfind('/'));
    if (lstat(folderPath.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)) {
        UpdaterLog("the download folder " + folderPath +
                   " is not a folder of the installation (a link?); nothing is "
                   "downloaded");
        return false;
    }
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) {
        UpdaterLog("the package cannot be saved as " + path);
        return false;
    }
    return true;
}

// True when the installation records the offered version already (another
// updater installed it while this one's window was open, or while it
// downloaded): nothing more is done.
bool OfferInstalled(const CUpdateInfo& info, const char* nothing)
{
    const std::wstring installed = CAppConfig().GetVersion();
    if (!SameVersion(installed, info.GetVersion()))
        return false;
    UpdaterLog("the installation already holds version " + WideToUtf8(installed) + ", the offered one: nothing " +
               nothing);
    return true;
}

// Puts the downloaded package in place under the held lock: unpacks an
// increment (which records its version as the last step of its install), or
// keeps a full installer and records its version.
bool Install(CUpdateInfo& info, ReplacingFile& file, const InstallLock& lock,
             const std::function<CAppConfig&()>& config)
{
    const std::wstring path = info.GetDownloadPath();
    if (info.UpdateType == 1) {
        if (!file.Commit()) {
            UpdaterLog("the package cannot be saved as " + WideToUtf8(path));
            return false;
        }
        return UnzipUnderLock(lock, path, info.GetVersion());
    }
    if (std::fflush(file.File()) != 0 || !IsStartableProgram(fileno(file.File()))) {
        UpdaterLog("the full installer is not a program this system can start (no ELF header, no #! line)");
        return false;
    }
    if (!file.Commit(true)) {
        UpdaterLog("the installer cannot be saved as " + WideToUtf8(path));
        return false;
    }
    if (config().SetVersion(info.GetVersion()) != 0) {
        // The same update would be offered again and again.
        UpdaterLog("the update is in place, but its version cannot be recorded in config.xml");
        return false;
    }
    return true;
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
    if (dltotal <= 0)
        return 0;
    // libcurl's frames are C: what the report throws ends the transfer instead.
    try {
        static_cast<DownloadReport*>(userdata)->Progress(DownloadPercent(dltotal, dlnow));
    } catch (...) {
        return 1;
    }
    return 0;
}

bool UnzipUpdatePackage(CUpdateInfo& info)
{
    return UnzipToFolder(info.GetDownloadPath(), GetModulePath(false), info.GetVersion());
}

int RunDownload(CUpdateInfo& info, DownloadReport& report, const std::function<CAppConfig&()>& config,
                const NetLimits& limits)
{
    const auto alreadyInstalled = [&] {
        report.AlreadyInstalled();
        report.Done();
        return 1;
    };
    const auto failed = [&] {
        report.Failed();
        return -1;
    };
    if (OfferInstalled(info, "is downloaded"))
        return alreadyInstalled();
    const std::string path = WideToUtf8(info.GetDownloadPath());
    if (!PackagePlaceUsable(path))
        return failed();
    // The package takes its name only when complete: a failed download
    // leaves no partial file and an earlier package stays as it was.
    ReplacingFile file(path);
    if (!file.File()) {
        UpdaterLog("the package file cannot be made beside " + path);
        return failed();
    }
    if (!Transfer(WideToUtf8(info.GetDownLoadUrl()), file.File(), report, limits))
        return failed();
    report.Installing();
    // From here the program folder is changed; a start of either program
    // waits meanwhile. The download itself ran without the lock.
    const InstallLock lock(WideToUtf8(GetModulePath(false)), true, kWaitForever);
    if (!lock.Held()) {
        UpdaterLog(lock.Why() + "; nothing was installed");
        return failed();
    }
    if (OfferInstalled(info, "is installed"))
        return alreadyInstalled();
    if (!Install(info, file, lock, config))
        return failed();
    report.Done();
    return 0;
}
