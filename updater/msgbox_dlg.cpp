/*
 * Implements the notice box. Its layout supplies the text; the "btn_enter" command ends the modal
 * loop through OnOK, and the close message ends it through OnCancel.
 */
#include "updater/msgbox_dlg.h"

#include <cwchar>

#include "ui/core/events.h"

CMsgBoxDlg::CMsgBoxDlg() : SHostDialog(L"LAYOUT:XML_MSGBOXWND") {}

CMsgBoxDlg::~CMsgBoxDlg() = default;

BOOL CMsgBoxDlg::IsClass(LPCWSTR lpszName) const
{
    if (!lpszName)
        return FALSE;
    // The box answers to its own class name and to that of SHostDialog, so a lookup by either name
    // finds it.
    return std::wcscmp(lpszName, GetClassName()) == 0 || std::wcscmp(lpszName, SHostDialog::GetClassName()) == 0;
}

BOOL CMsgBoxDlg::_HandleEvent(SOUI::EventArgs* pEvt)
{
    if (pEvt->GetID() == SOUI::EVT_CMD && pEvt->nameFrom && std::wcscmp(pEvt->nameFrom, L"btn_enter") == 0) {
        OnOK();
        return TRUE;
    }
    return SHostDialog::_HandleEvent(pEvt);
}

BOOL CMsgBoxDlg::ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                      DWORD dwMsgMapID)
{
    if (uMsg == WM_INITDIALOG) {
        lResult = 0;
        return TRUE;
    }
    if (uMsg == WM_CLOSE) {
        OnCancel();
        lResult = 0;
        return TRUE;
    }
    return SHostDialog::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, dwMsgMapID);
}
