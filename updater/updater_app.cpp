#include "updater/updater_app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/path_helpers.h"
#include "common/program_path.h"
#include "common/singleton.h"
#include "common/text_codec.h"
#include "install/app_config.h"
#include "install/install_journal.h"
#include "install/updater_log.h"
#include "updater/download.h"
#include "updater/download_thread.h"
#include "updater/main_dlg.h"
#include "updater/named_ids.h"
#include "updater/update_info.h"

using namespace SOUI;

namespace {

// The parent of the program folder becomes the current folder. Nothing is
// read through it, so a folder that cannot be entered changes nothing else.
void EnterParentOfProgramFolder()
{
    const std::wstring parent = GetModulePath(false) + L"..";
    if (chdir(WideToUtf8(parent).c_str()) != 0)
        return;
}

}  // namespace

CUpdaterUi::CUpdaterUi(HINSTANCE hInstance)
{
    if (!m_ui.LoadPlugins()) {
        std::fputs("updater: the render or image-decoder plug-in cannot be loaded\n", stderr);
        return;
    }
    m_ui.CreateApp(hInstance);
    m_ui.LoadSystemResources();
    // The compiled-in package: the updater runs on even if it cannot be read.
    (void)m_ui.MakeResources(RES_PE, reinterpret_cast<WPARAM>(hInstance));
    m_ui.AddResources(kUpdaterNamedIds, kUpdaterNamedIdCount);
}

int wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR lpCmdLine, int)
{
    RequireProgramFolder();
    RecoverBeforeStart();
    std::wstring line = lpCmdLine ? lpCmdLine : L"";
    if (CheckUpdateVersion(line) != 0)
        return 0;
    const CUpdateInfo& info = COMMON::Singleton<CUpdateInfo>::GetInstance();
    if (!info.NeedToBeUpdated || info.UpdateType == 0)
        return 0;
    // A starter may pass an older version than the one installed since; an
    // offer of the installed version itself would be installed again and
    // again. An offer below it (the server takes an update back) is shown.
    const std::wstring installed = CAppConfig().GetVersion();
    if (SameVersion(installed, info.Version)) {
        UpdaterLog("the installation already holds version " + WideToUtf8(installed) +
                   ", the offered one: nothing to offer");
        return 0;
    }

    int result = 1;
    EnterParentOfProgramFolder();
    {
        CUpdaterUi ui(hInstance);
        if (ui.Ready()) {
            CMainDlg dlg;
            dlg.Create(GetActiveWindow(), 0, 0, 0, 0);
            ShowMainWindow(dlg);
            g_hMainWnd = dlg.m_hWnd;
            result = SApplication::getSingleton().Run(dlg.m_hWnd);
        }
    }
    // A download still running is abandoned with the process: it must not see
    // the records it uses destroyed under it at exit.
    if (DownloadThreadRunning()) {
        std::fflush(nullptr);
        std::_Exit(result);
    }
    return result;
}
