#pragma once
// The UI layer brought up with owning objects, one step at a time, so that
// each program keeps its own order of steps around them: the render and
// image-decoder plug-ins, the application object, the framework's system
// resources when their module is installed, and the program's resources with
// its named-ID table. Torn down in the reverse order: the application before
// the resources and factories it uses.

#include "ui/core/app.h"
#include "ui/core/host_wnd.h"
#include "ui/core/render_api.h"
#include "ui/platform/plugin_loader.h"
#include "ui/resources/res_provider.h"

#include <memory>

namespace SOUI {

class CUiStartup {
public:
    CUiStartup() = default;
    ~CUiStartup();
    CUiStartup(const CUiStartup&) = delete;
    CUiStartup& operator=(const CUiStartup&) = delete;

    // Loads both plug-ins and joins them; false when either is missing,
    // and then no window can be drawn.
    bool LoadPlugins();

    // The application over the render plug-in (after LoadPlugins), with the
    // controls of the layout dialect installed for its layouts.
    SApplication& CreateApp(HINSTANCE hInstance);

    // The framework's own resources from "soui-sys-resource.so" beside the
    // program; nothing when the module is not installed.
    void LoadSystemResources();

    // Makes the program's resource provider of the kind and initialises it
    // with param; false when it cannot be made or its Init fails.
    bool MakeResources(BUILTIN_RESTYPE kind, WPARAM param);

    // The named-ID table, sorted by name, and the provider of MakeResources
    // go to the application; nothing without a provider.
    void AddResources(const TNAMEDVALUE<int>* ids, int count);

    // Null until CreateApp.
    SApplication* App() const { return m_app.get(); }

private:
    SComMgr m_loader;
    CAutoRefPtr<IImgDecoderFactory> m_decoder;
    CAutoRefPtr<IRenderFactory> m_render;
    CAutoRefPtr<IResProvider> m_resources;
    std::unique_ptr<SApplication> m_app;
};

// A program's main window, once made, brought up as both programs do: it
// initialises (WM_INITDIALOG), is centred and shown.
void ShowMainWindow(SHostWnd& wnd);

}  // namespace SOUI
