#include "updater/download_thread.h"

#include <atomic>
#include <thread>

#include "common/singleton.h"
#include "ui/base/message_bus.h"
#include "updater/app_config.h"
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
        s_installing = false;
        PostMessageW(g_hMainWnd, UM_DOWNLOAD_FAILED, 0, 0);
    }
    void Done() override
    {
        s_installing = false;
        PostMessageW(g_hMainWnd, UM_DOWNLOAD_DONE, 0, 0);
    }
};

}  // namespace

int DownloadThreadProc(void*)
{
    WindowReport report;
    const int result = RunDownload(COMMON::Singleton<CUpdateInfo>::GetInstance(), report,
                                   []() -> CAppConfig& { return COMMON::Singleton<CAppConfig>::GetInstance(); });
    s_running = false;
    return result;
}

void StartDownloadThread()
{
    s_running = true;
    std::thread(DownloadThreadProc, nullptr).detach();
}

bool DownloadThreadRunning() { return s_running; }

bool InstallRunning() { return s_installing; }

bool NothingWasInstalled() { return s_alreadyInstalled; }
