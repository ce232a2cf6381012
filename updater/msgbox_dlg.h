#pragma once
// The notice box that the updater shows when an update is asked for while the
// client runs. Its text comes from its layout; both ways out ("确定" and the
// close command) only close it.

#include "ui/core/host_dialog.h"

class CMsgBoxDlg : public SOUI::SHostDialog {
public:
    static const wchar_t* GetClassName() { return L"dlgmsgbox"; }

    CMsgBoxDlg();
    ~CMsgBoxDlg() override;

    // True for "dlgmsgbox" and for the class names of the box's bases.
    BOOL IsClass(LPCWSTR lpszName) const override;
    LPCWSTR GetObjectClass() const override { return GetClassName(); }
    int GetObjectType() const override { return 1; }

    BOOL _HandleEvent(SOUI::EventArgs* pEvt) override;
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                              DWORD dwMsgMapID = 0) override;
};
