#include "updater/download_thread.h"

#include <pthread.h>

#include <atomic>
#include <exception>
#include <string>
#include <thread>

#include "common/singleton.h"
#include "install/app_config.h"
#include "install/updater_log.h"
#include "ui/base/message_bus.h"
#include "updater/download.h"
#include "updater/update_info.h"

HWND g_hMainWnd = nullptr;

namespace {

std::atomic<bool> s_running{false};
std::atomic<bool> s_installing{false};
std::atomic<bool> s_alreadyInstalled{false};

class WindowReport : public DownloadReport {
public:
    void Progress(int percent) override
    {
        SendMessageW(g_hMainWnd, UM_DOWNLOAD_PROGRESS, static_cast<WPARAM>(percent), 0);
    }
    void Installing() override { s_installing = true; }
    void AlreadyInstalled() override { s_alreadyInstalled = true; }
    // A close that found the install running is acted on with the outcome; one
    // that comes later closes at once.
    void Failed() override
    {
        m_ended = true;
        s_installing = false;
        PostMessageW(g_hMainWnd, UM_DOWNLOAD_FAILED, 0, 0);
    }
    void Done() override
    {
        m_ended = true;
        s_installing = false;
        PostMessageW(g_hMainWnd, UM_DOWNLOAD_DONE, 0, 0);
    }
    // An exception that ended the download is its failure, unless the
    // outcome had already been posted.
    void Thrown(const char* what)
    {
        UpdaterLog(std::string("the download failed: ") + what);
        if (!m_ended)
            Failed();
    }

private:
    bool m_ended = false;
};

}  // namespace

int DownloadThreadProc(void*)
{
    pthread_setname_np(pthread_self(), "upd-download");
    WindowReport report;
    int result = -1;
    try {
        result = RunDownload(COMMON::Singleton<CUpdateInfo>::GetInstance(), report,
                             []() -> CAppConfig& { return COMMON::Singleton<CAppConfig>::GetInstance(); });
    } catch (const std::exception& e) {
        report.Thrown(e.what());
    } catch (...) {
        report.Thrown("unknown exception");
    }
    s_running = false;
    return result;
}

void StartDownloadThread()
{
    s_running = true;
    try {
        std::thread(DownloadThreadProc, nullptr).detach();
    } catch (const std::exception& e) {
        // No thread (std::system_error) or no memory for its start: the
        // download fails as it would have failed in the thread.
        UpdaterLog(std::string("the download failed: ") + e.what());
        s_running = false;
        PostMessageW(g_hMainWnd, UM_DOWNLOAD_FAILED, 0, 0);
    }
}

bool DownloadThreadRunning() { return s_running; }

bool InstallRunning() { return s_installing; }

bool NothingWasInstalled() { return s_alreadyInstalled; }
