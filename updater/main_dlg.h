#pragma once
// The updater's window: offers the new version, follows the download and
// starts the installer or the client. Every way out destroys the window,
// which ends the updater.

#include "ui/core/host_wnd.h"

class CMainDlg : public SOUI::SHostWnd {
public:
    CMainDlg();
    ~CMainDlg() override;

    // Command events of the buttons, by sender name; 1 when handled.
    BOOL _HandleEvent(SOUI::EventArgs* pEvt) override;
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                              DWORD dwMsgMapID = 0) override;

    // Fills in the offered version and the release notes.
    LRESULT OnInitDialog();
    // "以后再说": starts the client with "-s" and ends.
    void OnBtnAfter();
    // "立即升级": refused with the notice box while the client runs; otherwise
    // shows the progress panel and starts the download.
    void OnBtnUpdate();
    // "立即体验" / "立即安装": starts the client or the installer and ends.
    void OnBtnEnter();
    // Acts on the three download messages only.
    LRESULT OnDownloadMessage(UINT uMsg, WPARAM wParam);

private:
    // Closes the window, or, while the install runs, once its outcome arrives.
    void Close();
    void SetVisibleByName(const wchar_t* name, const wchar_t* visible);
    void SetTextById(int id, const wchar_t* text);

    bool m_closeWhenInstalled = false;
};
