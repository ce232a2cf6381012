// Layout text of any shape builds controls or is refused; it never crashes.
// The input is one layout element whose children are created and placed.

#include "ui/controls/layout_controls.h"
#include "ui/core/app.h"
#include "ui/core/swindow.h"

#include <QApplication>
#include <QWidget>

#include <cstdlib>
#include <memory>

// Font and platform libraries keep caches for the life of the process.
extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig\nleak:libfreetype\nleak:libQt6Gui\nleak:libglib\n";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char arg0[] = "fuzz_layout";
    static char* argv[] = {arg0, nullptr};
    static QApplication app(argc, argv);
    static SOUI::SApplication soui(nullptr, nullptr, L"SOUIHOST");
    SOUI::UseLayoutControls();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    pugi::xml_document doc;
    if (!doc.load_buffer(data, size))
        return 0;
    SOUI::SWindow root;
    root.Widget()->resize(640, 480);
    root.InitFromXml(doc.document_element());
    root.UpdateChildrenPosition();
    for (int i = 0; i < root.GetChildrenCount(); ++i)
        root.GetChild(i)->SetAttribute(L"visible", L"0", FALSE);
    return 0;
}
