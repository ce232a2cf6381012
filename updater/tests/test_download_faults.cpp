// The download thread when what it is made of fails: the thread cannot be
// started, or an exception ends its work. The test program runs with a
// preloaded shim that fails the call on demand; either way the window is told
// that the download failed, once, and nothing else.

#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <QCoreApplication>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/singleton.h"
#include "tools/testing/qt_pump.h"
#include "tools/testing/restart_main.h"
#include "ui/base/message_bus.h"
#include "updater/download_thread.h"
#include "updater/update_info.h"

namespace fs = std::filesystem;

namespace {

const fs::path& ControlFile()
{
    static const fs::path file = fs::temp_directory_path() / ("updater-fault-control-" + std::to_string(getpid()));
    return file;
}

// Stands for the main window: keeps the messages the download sends it.
class Recorder : public SOUI::IMessageTarget {
public:
    Recorder() : m_hwnd(SOUI::RegisterMessageTarget(this)) {}
    ~Recorder() override { SOUI::UnregisterMessageTarget(m_hwnd); }
    LRESULT HandleMessage(UINT msg, WPARAM, LPARAM) override
    {
        messages.push_back(msg);
        return 0;
    }
    HWND Handle() const { return m_hwnd; }
    std::vector<UINT> messages;

private:
    HWND m_hwnd;
};

std::string ThisThreadName()
{
    char name[17] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return name;
}

TEST(DownloadThreadFaults, AFailureToStartOrAnExceptionIsReportedAsAFailedDownload)
{
    struct Case {
        const char* what;
        std::string fault;  // one call fails, then the fault is gone
    };
    const Case cases[] = {
        {"no thread for the download", "pthread_create " + ThisThreadName()},
        {"no memory on the download thread", "malloc upd-download"},
    };
    // Nothing is listening here: should the fault never come, the download
    // fails anyway, and the control file left in place tells.
    COMMON::Singleton<CUpdateInfo>::GetInstance().LoadReply(
        "<Tolvan><NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>full</UpdateType><Version>1.2.0.3</Version>"
        "<Describe>notes</Describe><DownLoadUrl>http://127.0.0.1:9/package</DownLoadUrl></Tolvan>");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Recorder window;
        g_hMainWnd = window.Handle();
        std::ofstream(ControlFile()) << c.fault << "\nonce\n";
        StartDownloadThread();
        ASSERT_TRUE(ecg_testing::PumpEventsUntil([] { return !DownloadThreadRunning(); }, std::chrono::seconds(60)));
        ASSERT_TRUE(ecg_testing::PumpEventsUntil([&] { return !window.messages.empty(); }, std::chrono::seconds(60)));
        EXPECT_FALSE(fs::exists(ControlFile())) << "the fault never came";
        // The outcome was posted before the thread counted as ended.
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        EXPECT_EQ(window.messages, std::vector<UINT>{UM_DOWNLOAD_FAILED});
        g_hMainWnd = nullptr;
    }
    fs::remove(ControlFile());
}

}  // namespace

int main(int argc, char** argv)
{
    if (!RunUnderFaultShim(FAULT_SHIM_PATH, ControlFile().string(), argc, argv))
        return 1;
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
