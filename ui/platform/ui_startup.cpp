/*
 * Runs the UI start-up steps for a program, each as a separate call that the caller sequences:
 * plug-ins, then the application, then system and program resources. The resource steps use m_app,
 * so CreateApp must come before them.
 */
#include "ui/platform/ui_startup.h"

#include "ui/controls/layout_controls.h"

namespace SOUI {

CUiStartup::~CUiStartup()
{
    // The application goes before the resources and factories it uses.
    m_app.reset();
}

bool CUiStartup::LoadPlugins()
{
    // Both creations are attempted even if the first one fails. On any failure both pointers are
    // cleared, so no half-joined pair is kept.
    m_loader.CreateRender_GDI(reinterpret_cast<IObjRef**>(&m_render));
    m_loader.CreateImgDecoder(reinterpret_cast<IObjRef**>(&m_decoder));
    if (!m_render || !m_decoder) {
        m_decoder = nullptr;
        m_render = nullptr;
        return false;
    }
    m_render->SetImgDecoderFactory(m_decoder);
    return true;
}

SApplication& CUiStartup::CreateApp(HINSTANCE hInstance)
{
    // The layout controls are installed before the application exists, so that its layouts can use
    // them.
    UseLayoutControls();
    m_app = std::make_unique<SApplication>(m_render, hInstance, L"SOUIHOST", SObjectDefaultRegister());
    return *m_app;
}

void CUiStartup::LoadSystemResources()
{
    HMODULE sysResource = LoadLibraryW(L"soui-sys-resource.so");
    if (!sysResource)
        return;
    IObjRef* obj = nullptr;
    if (CreateResProvider(RES_PE, &obj)) {
        auto* provider = static_cast<IResProvider*>(obj);
        // The module handle is the provider's Init parameter, and named resources are loaded only
        // when Init succeeds.
        if (provider->Init(reinterpret_cast<WPARAM>(sysResource), 0))
            m_app->LoadSystemNamedResource(provider);
        provider->Release();
    }
    // The provider is released before its module is closed.
    FreeLibrary(sysResource);
}

bool CUiStartup::MakeResources(BUILTIN_RESTYPE kind, WPARAM param)
{
    IObjRef* obj = nullptr;
    if (!CreateResProvider(kind, &obj))
        return false;
    *(&m_resources) = static_cast<IResProvider*>(obj);  // takes over the reference made
    // The result reports Init alone; the provider stays in m_resources even when Init fails.
    return m_resources->Init(param, 0) != FALSE;
}

void CUiStartup::AddResources(const TNAMEDVALUE<int>* ids, int count)
{
    if (!m_resources)
        return;
    // The ID table is installed before the provider is added.
    m_app->InitXmlNamedID(ids, count, TRUE);
    m_app->AddResProvider(m_resources, L"uidef:xml_init");
}

void ShowMainWindow(SHostWnd& wnd)
{
    // Sent rather than posted, so the window's initialisation finishes before it is centred and
    // shown.
    wnd.SendMessageW(WM_INITDIALOG, 0, 0);
    wnd.CenterWindow(wnd.m_hWnd);
    wnd.ShowWindow(SW_SHOWNORMAL);
}

}  // namespace SOUI
