#include "updater/updater_app.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/path_helpers.h"
#include "common/singleton.h"
#include "common/text_codec.h"
#include "updater/download_thread.h"
#include "updater/main_dlg.h"
#include "updater/named_ids.h"
#include "updater/update_info.h"

using namespace SOUI;

namespace {

// The framework's own resources, when their module is installed beside the
// program; the updater runs on without them.
void LoadSystemResources(SApplication& app)
{
    HMODULE sysResource = LoadLibraryW(L"soui-sys-resource.so");
    if (!sysResource)
        return;
    IObjRef* obj = nullptr;
    if (CreateResProvider(RES_PE, &obj)) {
        auto* provider = static_cast<IResProvider*>(obj);
        if (provider->Init(reinterpret_cast<WPARAM>(sysResource), 0))
            app.LoadSystemNamedResource(provider);
        provider->Release();
    }
    FreeLibrary(sysResource);
}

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
    if (!m_loader.CreateRender_GDI(reinterpret_cast<IObjRef**>(&m_render)) ||
        !m_loader.CreateImgDecoder(reinterpret_cast<IObjRef**>(&m_decoder))) {
        std::fputs("updater: the render or image-decoder plug-in cannot be loaded\n", stderr);
        return;
    }
    m_render->SetImgDecoderFactory(m_decoder);
    m_app = std::make_unique<SApplication>(m_render, hInstance, L"SOUIHOST", SObjectDefaultRegister());
    LoadSystemResources(*m_app);

    IObjRef* obj = nullptr;
    if (!CreateResProvider(RES_PE, &obj))
        return;
    *(&m_resources) = static_cast<IResProvider*>(obj);
    m_resources->Init(reinterpret_cast<WPARAM>(hInstance), 0);
    m_app->InitXmlNamedID(kUpdaterNamedIds, kUpdaterNamedIdCount, TRUE);
    m_app->AddResProvider(m_resources, L"uidef:xml_init");
}

CUpdaterUi::~CUpdaterUi()
{
    // The application goes before the resources and factories it uses.
    m_app.reset();
}

int wWinMain(HINSTANCE hInstance, HINSTANCE, LPWSTR lpCmdLine, int)
{
    std::wstring line = lpCmdLine ? lpCmdLine : L"";
    if (CheckUpdateVersion(line) != 0)
        return 0;
    const CUpdateInfo& info = COMMON::Singleton<CUpdateInfo>::GetInstance();
    if (!info.NeedToBeUpdated || info.UpdateType == 0)
        return 0;

    int result = 1;
    EnterParentOfProgramFolder();
    {
        CUpdaterUi ui(hInstance);
        if (ui.Ready()) {
            CMainDlg dlg;
            dlg.Create(GetActiveWindow(), 0, 0, 0, 0);
            dlg.SendMessageW(WM_INITDIALOG, 0, 0);
            dlg.CenterWindow(dlg.m_hWnd);
            dlg.ShowWindow(SW_SHOWNORMAL);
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
