#pragma once
// SHostWnd: a top-level window built from a layout of the package. It is
// both the root control of its layout (SWindow) and a native window with a
// handle and a message map (CSimpleWnd). Control events that no subscriber
// handles reach _HandleEvent.

#include "ui/core/simple_wnd.h"
#include "ui/core/swindow.h"

#include <QString>

#include <memory>

namespace SOUI {

class HostWidget;

class SHostWnd : public SWindow, public CSimpleWnd {
public:
    SOUI_CLASS_NAME(SHostWnd, SWindow, L"hostwnd")

    // The layout by "LAYOUT:name" (a bare name means a layout).
    explicit SHostWnd(LPCWSTR pszResName = nullptr);
    ~SHostWnd() override;

    // Loads the layout and creates the (hidden) window. Null when the layout
    // is missing or faulty; GetLoadError then tells why. A zero size keeps
    // the layout's size.
    HWND Create(HWND hWndParent, int x = 0, int y = 0, int cx = 0, int cy = 0);
    const QString& GetLoadError() const { return m_loadError; }

    // Event entry for every control event that no subscriber handled.
    virtual BOOL _HandleEvent(EventArgs* pEvt);
    BOOL OnFireEvent(EventArgs& evt) { return _HandleEvent(&evt); }

    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                              DWORD dwMsgMapID = 0) override;

    bool IsResizable() const { return m_resizable; }
    bool IsAppMain() const { return m_appMain; }
    // The layout document (for elements besides the root, such as a
    // template's own settings).
    pugi::xml_node LayoutNode() const { return m_layoutRoot; }

    // Called by the backing widget.
    void OnHostResized();
    void OnHostCloseRequest();

protected:
    void OnWindowDestroyed() override;
    bool ApplyHostAttributes(pugi::xml_node soui, LoadContext& ctx);

    std::wstring m_resName;
    QString m_loadError;
    std::unique_ptr<pugi::xml_document> m_layoutDoc;
    pugi::xml_node m_layoutRoot;
    bool m_resizable = false;
    bool m_appMain = false;
    UINT m_lastSizeType = 0xFFFF;
    QSize m_lastSize;
};

}  // namespace SOUI

// The active host window, or null.
HWND GetActiveWindow();
