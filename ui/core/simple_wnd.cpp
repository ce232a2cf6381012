/*
 * Win32-style window calls carried out on the Qt top-level widget held in m_topWidget.
 * HandleMessage lets the subclass's message map try a message first and falls back to
 * DefWindowProc, which turns WM_CLOSE into DestroyWindow and system commands into show calls. The
 * other calls act on the widget directly, and most return FALSE while there is no widget.
 * DestroyWindow sends WM_DESTROY, hides the widget, drops the handle registration and then calls
 * OnWindowDestroyed.
 */
#include "ui/core/simple_wnd.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace SOUI {

BOOL CSimpleWnd::ProcessWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT&, DWORD) { return FALSE; }

LRESULT CSimpleWnd::HandleMessage(UINT msg, WPARAM wp, LPARAM lp)
{
    LRESULT result = 0;
    // The result is used only when the map reports the message as handled.
    if (ProcessWindowMessage(m_hWnd, msg, wp, lp, result, 0))
        return result;
    return DefWindowProc(msg, wp, lp);
}

LRESULT CSimpleWnd::DefWindowProc(UINT msg, WPARAM wp, LPARAM)
{
    if (!m_topWidget)
        return 0;
    switch (msg) {
    case WM_CLOSE:
        DestroyWindow();
        break;
    case WM_SYSCOMMAND:
        // The low four bits are cleared before matching, as in Win32's WM_SYSCOMMAND convention.
        switch (wp & 0xFFF0) {
        case SC_MAXIMIZE:
            m_topWidget->showMaximized();
            break;
        case SC_RESTORE:
            m_topWidget->showNormal();
            break;
        case SC_MINIMIZE:
            m_topWidget->showMinimized();
            break;
        case SC_CLOSE:
            // SC_CLOSE goes through WM_CLOSE, so a map's close handler or an overriding
            // DefWindowProc such as SHostDialog's decides what happens.
            SendMessage(WM_CLOSE);
            break;
        default:
            break;
        }
        break;
    default:
        break;
    }
    return 0;
}

LRESULT CSimpleWnd::SendMessage(UINT msg, WPARAM wp, LPARAM lp) { return ::SendMessage(m_hWnd, msg, wp, lp); }

BOOL CSimpleWnd::PostMessage(UINT msg, WPARAM wp, LPARAM lp) { return ::PostMessage(m_hWnd, msg, wp, lp); }

BOOL CSimpleWnd::ShowWindow(int nCmdShow)
{
    if (!m_topWidget)
        return FALSE;
    // Returns the visibility from before the call, in the manner of Win32 ShowWindow.
    const BOOL was = m_topWidget->isVisible() ? TRUE : FALSE;
    switch (nCmdShow) {
    case SW_HIDE:
        m_topWidget->hide();
        break;
    case SW_SHOWNORMAL:
    case SW_RESTORE:
        m_topWidget->showNormal();
        break;
    case SW_SHOWMAXIMIZED:
        m_topWidget->showMaximized();
        break;
    case SW_SHOWMINIMIZED:
    case SW_MINIMIZE:
        m_topWidget->showMinimized();
        break;
    default:
        m_topWidget->show();
        break;
    }
    return was;
}

BOOL CSimpleWnd::IsWindowVisible() const { return m_topWidget && m_topWidget->isVisible() ? TRUE : FALSE; }

BOOL CSimpleWnd::IsZoomed() const { return m_topWidget && m_topWidget->isMaximized() ? TRUE : FALSE; }

BOOL CSimpleWnd::IsIconic() const { return m_topWidget && m_topWidget->isMinimized() ? TRUE : FALSE; }

BOOL CSimpleWnd::CenterWindow(HWND hWndCenter)
{
    if (!m_topWidget)
        return FALSE;
    QRect area;
    auto* other = dynamic_cast<CSimpleWnd*>(MessageTargetFromHandle(hWndCenter));
    // Centres over the other window only when it is a different, visible window, and otherwise
    // over the primary screen's available area.
    if (other && other != this && other->m_topWidget && other->m_topWidget->isVisible()) {
        area = other->m_topWidget->geometry();
    } else if (QScreen* screen = QGuiApplication::primaryScreen()) {
        area = screen->availableGeometry();
    } else {
        return FALSE;
    }
    const QSize s = m_topWidget->size();
    // Example: an area at 0,0 of 1920 by 1040 and a size of 400 by 300 place the window at
    // 760,370.
    m_topWidget->move(area.left() + (area.width() - s.width()) / 2, area.top() + (area.height() - s.height()) / 2);
    return TRUE;
}

BOOL CSimpleWnd::SetWindowPos(HWND after, int x, int y, int cx, int cy, UINT nFlags)
{
    if (!m_topWidget)
        return FALSE;
    if (after == HWND_TOPMOST || after == HWND_NOTOPMOST) {
        const bool topmost = after == HWND_TOPMOST;
        // Flags change only when the topmost state actually differs, since setting a window flag
        // hides the widget.
        if (IsTopmost() != (topmost ? TRUE : FALSE)) {
            // Changing window flags hides a window; show it again as it was.
            const bool visible = m_topWidget->isVisible();
            m_topWidget->setWindowFlag(Qt::WindowStaysOnTopHint, topmost);
            if (visible)
                m_topWidget->show();
        }
    }
    // Moving and sizing are independent, and flags of 0 do both.
    if (!(nFlags & SWP_NOMOVE))
        m_topWidget->move(x, y);
    if (!(nFlags & SWP_NOSIZE))
        m_topWidget->resize(cx, cy);
    if (nFlags & SWP_SHOWWINDOW)
        m_topWidget->show();
    if (nFlags & SWP_HIDEWINDOW)
        m_topWidget->hide();
    return TRUE;
}

BOOL CSimpleWnd::IsTopmost() const
{
    return m_topWidget && (m_topWidget->windowFlags() & Qt::WindowStaysOnTopHint) ? TRUE : FALSE;
}

BOOL CSimpleWnd::DestroyWindow()
{
    // A second call returns FALSE, so WM_DESTROY and OnWindowDestroyed run only once per created
    // window.
    if (!m_hWnd)
        return FALSE;
    HandleMessage(WM_DESTROY, 0, 0);
    if (m_topWidget)
        m_topWidget->hide();
    UnregisterMessageTarget(m_hWnd);
    // The handle is cleared before OnWindowDestroyed, so an override of it sees the window as
    // already gone.
    m_hWnd = nullptr;
    OnWindowDestroyed();
    return TRUE;
}

}  // namespace SOUI
