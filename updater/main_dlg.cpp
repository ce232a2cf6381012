/*
 * Drives the updater's window from the offer to the outcome. Button commands arrive through
 * _HandleEvent by sender name, the download thread's three messages arrive through
 * ProcessWindowMessage, and every way out ends with DestroyWindow. The update button refuses while
 * a process with the client's name runs; otherwise it switches to the progress panel and starts
 * the download thread, which reports progress, failure and completion back as messages. The texts
 * on the progress panel and the file that the enter button starts depend on the package kind held
 * in the CUpdateInfo singleton, and Close waits for the outcome while InstallRunning is true.
 */
#include "updater/main_dlg.h"

#include <string>

#include "common/path_helpers.h"
#include "common/singleton.h"
#include "ui/controls/controls.h"
#include "ui/controls/message_box.h"
#include "ui/core/events.h"
#include "updater/download_thread.h"
#include "updater/msgbox_dlg.h"
#include "updater/named_ids.h"
#include "updater/process_find.h"
#include "updater/program_start.h"
#include "updater/update_info.h"

namespace {

// The client's executable, which the updater starts and will not update under.
constexpr const wchar_t* kClientName = L"Tolvan";

CUpdateInfo& UpdateInfo() { return COMMON::Singleton<CUpdateInfo>::GetInstance(); }

}  // namespace

CMainDlg::CMainDlg() : SHostWnd(L"LAYOUT:XML_MAINWND") {}

CMainDlg::~CMainDlg() = default;

BOOL CMainDlg::_HandleEvent(SOUI::EventArgs* pEvt)
{
    // Only command events from a named sender are handled here; everything else returns 0, so the
    // framework goes on with it.
    if (pEvt->GetID() != SOUI::EVT_CMD || !pEvt->nameFrom || !*pEvt->nameFrom)
        return 0;
    const std::wstring sender = pEvt->nameFrom;
    if (sender == L"btn_close")
        Close();
    else if (sender == L"btn_after")
        OnBtnAfter();
    else if (sender == L"btn_update")
        OnBtnUpdate();
    else if (sender == L"btn_enter")
        OnBtnEnter();
    else
        return 0;
    return 1;
}

BOOL CMainDlg::ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,
                                    DWORD dwMsgMapID)
{
    if (uMsg == WM_INITDIALOG) {
        lResult = OnInitDialog();
        return TRUE;
    }
    if (uMsg == WM_CLOSE) {
        Close();
        lResult = 0;
        return TRUE;
    }
    // The download messages are acted on here and are still passed on to the base window, whose
    // result is returned.
    OnDownloadMessage(uMsg, wParam);
    return SHostWnd::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, dwMsgMapID);
}

LRESULT CMainDlg::OnInitDialog()
{
    SetTextById(ID_TEXT_VERSION, UpdateInfo().GetVersion().c_str());
    // The release notes carry line breaks as the two characters backslash and n; they become real
    // line breaks for the multi-line text.
    const std::wstring notes = ReplaceAll(UpdateInfo().GetDescribe(), L"\\n", L"\n");
    SetTextById(ID_TEXT_UPDATE_README, notes.c_str());
    return 0;
}

void CMainDlg::OnBtnAfter()
{
    const std::wstring folder = GetModulePath(false);
    StartProgramDetached(folder + kClientName, {L"-s"}, folder);
    DestroyWindow();
}

void CMainDlg::OnBtnUpdate()
{
    if (FindProcessByName(kClientName) != 0) {
        CMsgBoxDlg notice;
        notice.DoModal(m_hWnd);
        return;
    }
    SetVisibleByName(L"panel_check", L"0");
    SetVisibleByName(L"panel_update", L"1");
    // Package kind 2 is downloaded and then run as an installer, so the panel texts and the enter
    // button speak of downloading and installing.
    if (UpdateInfo().UpdateType == 2) {
        SetTextById(ID_TEXT_UPDATE_TITLE, L"Sarvik正在下载中");
        SetTextById(ID_TEXT_UPDATE_CONTENT, L"正在努力下载");
        SetTextById(ID_TEXT_UPDATE_SUCCESS, L"下载完成");
        if (auto* enter = FindChildByName2<SOUI::SButton>(L"btn_enter"))
            enter->SetWindowTextW(L"立即安装");
    }
    StartDownloadThread();
}

void CMainDlg::OnBtnEnter()
{
    const std::wstring folder = GetModulePath(false);
    // The installer is started only for kind 2 when something was downloaded; if the installation
    // was already current, the client is started instead.
    const bool installer = UpdateInfo().UpdateType == 2 && !NothingWasInstalled();
    const std::wstring file = installer ? UpdateInfo().GetDownloadPath() : folder + kClientName;
    StartProgramDetached(file, {}, folder);
    DestroyWindow();
}

LRESULT CMainDlg::OnDownloadMessage(UINT uMsg, WPARAM wParam)
{
    switch (uMsg) {
    case UM_DOWNLOAD_PROGRESS:
        if (auto* progress = FindChildByID2<SOUI::SProgress>(ID_UPDATE_PROCESS))
            progress->SetValue(static_cast<int>(wParam));
        break;
    case UM_DOWNLOAD_FAILED:
        MessageBoxW(nullptr, L"下载失败！！！", L"提示", MB_OK);
        DestroyWindow();
        break;
    case UM_DOWNLOAD_DONE:
        // Close held back a close that was asked for during the install; the outcome now ends the
        // window instead of showing the success panel.
        if (m_closeWhenInstalled) {
            DestroyWindow();
            break;
        }
        SetVisibleByName(L"panel_update", L"0");
        SetVisibleByName(L"panel_success", L"1");
        break;
    default:
        break;
    }
    return 0;
}

void CMainDlg::Close()
{
    // Leaving in the middle of the install would leave the program folder half
    // changed, or its staging folder behind.
    if (InstallRunning()) {
        m_closeWhenInstalled = true;
        return;
    }
    DestroyWindow();
}

void CMainDlg::SetVisibleByName(const wchar_t* name, const wchar_t* visible)
{
    if (SOUI::SWindow* panel = FindChildByName(name))
        panel->SetAttribute(L"visible", visible, FALSE);
}

void CMainDlg::SetTextById(int id, const wchar_t* text)
{
    if (SOUI::SWindow* control = FindChildByID(id))
        control->SetWindowTextW(text);
}
