/*
 * Runs a host window modally. DoModal creates the window, sends WM_INITDIALOG and spins a nested
 * event loop, which EndDialog, a close request or the window's destruction quits; it then destroys
 * the window and returns the stored result.
 */
#include "ui/core/host_dialog.h"

#include <QEventLoop>
#include <QWidget>
#include <QWindow>

namespace SOUI {

SHostDialog::SHostDialog(LPCWSTR pszXmlName) : SHostWnd(pszXmlName) {}

SHostDialog::~SHostDialog()
{
    // If the dialog is destroyed while its loop is still running, that loop is told to quit.
    if (m_loop)
        m_loop->quit();
}

intptr_t SHostDialog::DoModal(HWND hParent)
{
    if (!Create(hParent))
        return -1;
    // Reset before WM_INITDIALOG so that a handler calling EndDialog during initialisation is
    // seen, and the loop then never starts.
    m_ended = false;
    m_result = IDCANCEL;
    SendMessage(WM_INITDIALOG, 0, 0);
    CenterWindow(hParent);
    m_widget->setWindowModality(Qt::ApplicationModal);
    // Kept above its owner by the window system, without the owner owning it.
    auto* owner = dynamic_cast<CSimpleWnd*>(MessageTargetFromHandle(hParent));
    if (owner && owner->TopWidget() && owner->TopWidget() != m_widget) {
        // winId creates the native windows, since windowHandle returns null until they exist.
        m_widget->winId();
        owner->TopWidget()->winId();
        m_widget->windowHandle()->setTransientParent(owner->TopWidget()->windowHandle());
    }
    if (!m_ended) {
        m_widget->show();
        QEventLoop loop;
        m_loop = &loop;
        loop.exec();
        m_loop = nullptr;
    }
    // The window is destroyed only after the loop has returned, and at the same point when the
    // loop never ran.
    DestroyWindow();
    return m_result;
}

void SHostDialog::EndDialog(intptr_t result)
{
    m_result = result;
    m_ended = true;
    if (m_loop)
        m_loop->quit();
}

BOOL SHostDialog::_HandleEvent(EventArgs* pEvt)
{
    if (pEvt->GetID() == EVT_CMD && (pEvt->idFrom == IDOK || pEvt->idFrom == IDCANCEL)) {
        if (pEvt->idFrom == IDOK)
            OnOK();
        else
            OnCancel();
        return TRUE;
    }
    return SHostWnd::_HandleEvent(pEvt);
}

LRESULT SHostDialog::DefWindowProc(UINT msg, WPARAM wp, LPARAM lp)
{
    if (msg == WM_CLOSE) {
        // WM_CLOSE ends the dialog with IDCANCEL instead of destroying the window here; DoModal
        // destroys it once the loop has quit.
        OnCancel();
        return 0;
    }
    return SHostWnd::DefWindowProc(msg, wp, lp);
}

void SHostDialog::OnWindowDestroyed()
{
    m_ended = true;
    if (m_loop)
        m_loop->quit();
    SHostWnd::OnWindowDestroyed();
}

}  // namespace SOUI
