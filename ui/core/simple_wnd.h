#pragma once
// CSimpleWnd: the native-window side of a host: its handle, its message map
// and the window operations. Messages the map leaves unhandled get the
// default handling (WM_CLOSE destroys the window, WM_SYSCOMMAND maximises,
// restores, minimises or closes).

#include "ui/base/message_bus.h"

class QWidget;

namespace SOUI {

class CSimpleWnd : public IMessageTarget {
public:
    CSimpleWnd() = default;
    ~CSimpleWnd() override = default;
    CSimpleWnd(const CSimpleWnd&) = delete;
    CSimpleWnd& operator=(const CSimpleWnd&) = delete;

    HWND m_hWnd = nullptr;

    // The message map. TRUE when the message was handled, with its result.
    virtual BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                      DWORD dwMsgMapID = 0);
    virtual LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp);
    LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) override;

    BOOL IsMsgHandled() const { return m_bMsgHandled; }
    void SetMsgHandled(BOOL handled) { m_bMsgHandled = handled; }

    LRESULT SendMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0);
    LRESULT SendMessageW(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return SendMessage(msg, wp, lp); }
    BOOL PostMessage(UINT msg, WPARAM wp = 0, LPARAM lp = 0);
    BOOL PostMessageW(UINT msg, WPARAM wp = 0, LPARAM lp = 0) { return PostMessage(msg, wp, lp); }

    // Returns whether the window was visible before.
    BOOL ShowWindow(int nCmdShow);
    BOOL IsWindowVisible() const;
    BOOL IsZoomed() const;
    BOOL IsIconic() const;
    // Centres on the screen, or on the given other window.
    BOOL CenterWindow(HWND hWndCenter = nullptr);
    // HWND_TOPMOST / HWND_NOTOPMOST change the always-on-top state.
    BOOL SetWindowPos(HWND hWndInsertAfter, int x, int y, int cx, int cy, UINT nFlags);
    BOOL IsTopmost() const;
    BOOL DestroyWindow();
    BOOL IsWindow() const { return m_hWnd && ::IsWindow(m_hWnd); }
    uintptr_t SetTimer(uintptr_t id, UINT elapseMs, void* unused = nullptr)
    {
        return ::SetTimer(m_hWnd, id, elapseMs, unused);
    }
    BOOL KillTimer(uintptr_t id) { return ::KillTimer(m_hWnd, id); }

    QWidget* TopWidget() const { return m_topWidget; }

protected:
    // Called once the window is gone (after WM_DESTROY).
    virtual void OnWindowDestroyed() {}

    QWidget* m_topWidget = nullptr;
    BOOL m_bMsgHandled = TRUE;
};

}  // namespace SOUI
