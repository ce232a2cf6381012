// Start-up of Tolvan: the log and its banner, the UI layer with its plug-ins
// and the program's UI package from uires/ beside the program, one instance
// per program folder, the main window and the message loop, then the tear-down
// in a fixed order. The command line is never read.

#include "client/gui/main_dlg.h"
#include "client/gui/named_ids.h"
#include "client/startup/client_log.h"
#include "client/startup/single_instance.h"

#include "common/main_log.h"
#include "common/path_helpers.h"
#include "common/program_path.h"
#include "install/install_journal.h"
#include "install/updater_log.h"

#include "device/lodravin.h"

#include "ui/platform/ui_startup.h"
#include "ui/souistd.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

using namespace SOUI;

namespace {

void WriteBanner()
{
    MAINLOG_INFO("1.1.0.147");
    MAINLOG_INFO("2017-12-15 11:33:55");
    MAINLOG_INFO(L"");
    MAINLOG_INFO(L"Tolvan");
    MAINLOG_INFO(L"按钮状态值: 0 连接设备; 1 正在读取数据; 2 点击开始传输数据; 3 正在传输数据; 4 网络异常无法传输数据");
    MAINLOG_INFO(L"\r\n");
}

// The program folder becomes the current folder, so "uires" names the
// package beside the program.
void EnterProgramFolder(const std::string& programPath)
{
    const std::string::size_type slash = programPath.rfind('/');
    if (slash != std::string::npos)
        (void)chdir(programPath.substr(0, slash + 1).c_str());
}

int g_endSignalPipe[2] = {-1, -1};

void OnEndSignal(int signo)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    (void)!write(g_endSignalPipe[1], &byte, 1);
    errno = saved;
}

// SIGTERM, SIGHUP (logout, shutdown, a closed terminal), SIGINT and SIGQUIT
// (Ctrl-C and Ctrl-\ in the terminal that started it) end the client as its
// window's close does. The device library is released first: a recording
// that waits unsaved is saved, or put in the user's rescue folder, so the
// close asks nothing that no one could answer.
std::unique_ptr<QSocketNotifier> EndOnSignals(CMainDlg& dlg)
{
    if (pipe2(g_endSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return nullptr;
    auto notifier = std::make_unique<QSocketNotifier>(g_endSignalPipe[0], QSocketNotifier::Read);
    QObject::connect(notifier.get(), &QSocketNotifier::activated, [&dlg] {
        unsigned char signo = 0;
        if (read(g_endSignalPipe[0], &signo, 1) != 1 || !dlg.IsWindow())
            return;
        MAINLOG_INFO(L"signal " << static_cast<int>(signo) << L": the client ends as its window closes");
        PatchDll_CloseComPort();
        PatchDll_Release();
        dlg.SendMessageW(WM_CLOSE);
    });
    struct sigaction action {};
    action.sa_handler = &OnEndSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (const int signo : {SIGTERM, SIGHUP, SIGINT, SIGQUIT})
        sigaction(signo, &action, nullptr);
    return notifier;
}

}  // namespace

int wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR, int)
{
    // Every file the client reads or writes lies in its folder.
    RequireProgramFolder();
    InitLog(L"");
    WriteBanner();
    // An update a kill interrupted is finished or undone before anything more
    // of the installation is read or loaded; when that put files back, the
    // client starts again from its own file. What it says goes to the log too.
    SetUpdaterLogEcho([](const std::string& text) { MAINLOG_INFO(text); });
    RecoverBeforeStart(&KeepLogAcrossExec);

    const std::string programPath = ProgramFilePath();
    EnterProgramFolder(programPath);

    CUiStartup ui;
    if (!ui.LoadPlugins()) {
        // Without either plug-in no window can be drawn.
        MAINLOG_INFO(L"render or image-decoder plug-in missing beside the program");
        return 1;
    }
    ui.CreateApp(hInstance);
    ui.LoadSystemResources();
    if (!ui.MakeResources(RES_FILE, reinterpret_cast<WPARAM>(L"uires")))
        return 1;
    ui.AddResources(g_namedXmlIds, kNamedIdCount);

    CSingleInstance instance(programPath,
                             [](const std::wstring& text) { SMessageBox(nullptr, text.c_str(), L"温馨提示", MB_OK); });
    if (!instance.Claim())
        return instance.ExitCode();

    int nRet = 1;
    CMainDlg dlgMain;
    if (dlgMain.Create(GetActiveWindow(), 0, 0, 0, 0)) {
        ShowMainWindow(dlgMain);
        instance.SetMainWindow(dlgMain.m_hWnd);
        const auto endOnSignals = EndOnSignals(dlgMain);
        nRet = ui.App()->Run(dlgMain.m_hWnd);
    } else {
        // A faulty main layout: there is no window to run.
        MAINLOG_INFO(L"main window layout could not be loaded: " << dlgMain.GetLoadError().toStdWString());
    }
    // Torn down in reverse: the main window, the instance claim, then the UI
    // layer.
    return nRet;
}

int main() { return wWinMain(nullptr, nullptr, nullptr, 1); }
