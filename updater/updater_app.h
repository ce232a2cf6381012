#pragma once
#include "ui/platform/ui_startup.h"
#include "ui/souistd.h"

// The UI framework brought up over the updater's compiled-in resources: the
// render and image-decoder plug-ins, the application object, the framework's
// system resources when installed, and the program's resources with the
// named-ID table. Torn down in the reverse order.
class CUpdaterUi {
public:
    explicit CUpdaterUi(HINSTANCE hInstance);
    CUpdaterUi(const CUpdaterUi&) = delete;
    CUpdaterUi& operator=(const CUpdaterUi&) = delete;

    // False when a plug-in is missing; nothing else has been made then.
    bool Ready() const { return m_ui.App() != nullptr; }

private:
    SOUI::CUiStartup m_ui;
};

// The updater's start-up: checks for a new release and leaves with 0 before
// anything is shown unless one of a known kind is offered; otherwise shows the
// main window and returns the message loop's result (1 when the UI cannot be
// brought up). lpCmdLine is the text after the program name.
int wWinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPWSTR lpCmdLine, int nCmdShow);
