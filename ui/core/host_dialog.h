#pragma once
// SHostDialog: a host window shown modally. DoModal returns when the dialog
// has ended (EndDialog, OnOK, OnCancel, or its window was destroyed).

#include "ui/core/host_wnd.h"

class QEventLoop;

namespace SOUI {

class SHostDialog : public SHostWnd {
public:
    SOUI_CLASS_NAME(SHostDialog, SHostWnd, L"hostdialog")

    explicit SHostDialog(LPCWSTR pszXmlName);
    ~SHostDialog() override;

    // Creates the window, sends WM_INITDIALOG, centres it over the parent
    // and runs until it ends; -1 when the layout cannot be loaded.
    intptr_t DoModal(HWND hParent = nullptr);
    void EndDialog(intptr_t result);
    void OnOK() { EndDialog(IDOK); }
    void OnCancel() { EndDialog(IDCANCEL); }

    // Command events of the controls with ids IDOK and IDCANCEL end the
    // dialog.
    BOOL _HandleEvent(EventArgs* pEvt) override;
    LRESULT DefWindowProc(UINT msg, WPARAM wp, LPARAM lp) override;

protected:
    void OnWindowDestroyed() override;

private:
    QEventLoop* m_loop = nullptr;
    intptr_t m_result = IDCANCEL;
    bool m_ended = false;
};

}  // namespace SOUI
