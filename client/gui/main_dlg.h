#pragma once
// CMainDlg: the client's one top-level window. It owns the recordings index,
// the upload engine, the tray icon and the network-time worker for its whole
// life, brings the client up when it initialises, polls the device library
// once a second through the device connection driver, and routes every
// window message of the client, including those that background threads post.

#include "client/core/client_messages.h"
#include "client/core/device_driver.h"
#include "client/core/get_file.h"
#include "client/core/oss_update_file.h"
#include "client/core/time_sync.h"
#include "client/core/upload_handoff.h"
#include "client/gui/mc_adapter_file.h"

#include "ui/souistd.h"

#include <memory>

constexpr UINT UM_TRAY_NOTIFY = 2125;  // wParam the icon's id, lParam the mouse message
constexpr uintptr_t TIMER_DEVICE_STATE = 10004;
constexpr UINT kDeviceStatePeriodMs = 1000;
constexpr UINT kTrayMenuExit = 1;

class CMainDlg : public SOUI::SHostWnd, private IDeviceView {
public:
    CMainDlg();
    ~CMainDlg() override;

    // The list's adapter, once OnInitDialog has made it; null without the
    // list view.
    CMcAdapterFile* Adapter() const;
    CDeviceDriver& Device() { return m_device; }
    const SOUI::SShellNotifyIcon& TrayIcon() const { return m_trayIcon; }
    bool TrayShown() const { return m_bTrayShown; }
    const CTimeSync& TimeSync() const { return m_timeSync; }

    EVENT_MAP_BEGIN()
        EVENT_NAME_COMMAND(L"btn_close", OnClose)
        EVENT_NAME_COMMAND(L"btn_min", OnBtnMin)
        EVENT_NAME_COMMAND(L"btn_max", OnBtnMax)
        EVENT_NAME_COMMAND(L"btn_restore", OnBtnRestore)
        EVENT_NAME_COMMAND(L"btn_contorl", OnBtnControl)
    EVENT_MAP_END()

    BEGIN_MSG_MAP_EX(CMainDlg)
        MSG_WM_CREATE(OnCreate)
        MSG_WM_INITDIALOG(OnInitDialog)
        MSG_WM_CLOSE(OnClose)
        MSG_WM_SIZE(OnSize)
        MESSAGE_HANDLER_EX(UM_TRAY_NOTIFY, OnTrayNotifyMessage)
        // Every message that gets this far is offered to OnCustomMessage and
        // then goes on, so the client's own messages reach the framework too.
        MSG_MAP_ENTRY(uMsg, (OnCustomMessage(uMsg, wParam, lParam), SetMsgHandled(FALSE)))
        MSG_WM_TIMER(OnTimer)
        MSG_WM_COMMAND(OnCommand)
        CHAIN_MSG_MAP(SOUI::SHostWnd)
        REFLECT_NOTIFICATIONS_EX()
    END_MSG_MAP()

protected:
    int OnCreate(void*);
    BOOL OnInitDialog(HWND hWnd, LPARAM lParam);
    void OnClose();
    void OnSize(UINT nType, int cx, int cy);
    LRESULT OnTrayNotify(LPARAM mouseMessage);
    void OnMenuCommand(int id);
    void OnTimer(uintptr_t id);
    LRESULT OnCustomMessage(UINT msg, WPARAM wParam, LPARAM lParam);
    void OnTimeCheck(WPARAM code);

private:
    LRESULT OnTrayNotifyMessage(UINT, WPARAM, LPARAM lParam) { return OnTrayNotify(lParam); }
    void OnCommand(UINT code, int id, HWND)
    {
        if (code == 0)
            OnMenuCommand(id);
    }
    // Hides the window when the tray icon can bring it back, else minimises.
    void OnBtnMin();
    void OnBtnMax() { SendMessage(WM_SYSCOMMAND, SC_MAXIMIZE); }
    void OnBtnRestore() { SendMessage(WM_SYSCOMMAND, SC_RESTORE); }
    void OnBtnControl() { m_device.OnBtnControl(); }
    void BringToFront();

    // IDeviceView
    void SetControlText(const wchar_t* name, const std::wstring& text) override;
    void SetControlVisible(const wchar_t* name, bool visible) override;
    void SetReadProgress(int percent) override;
    void ShowMessage(const std::wstring& text) override;
    void AddFileToList() override;

    // The tray's picture: freed after m_trayIcon, which does not own it.
    struct CIconHolder {
        HICON hIcon = nullptr;
        ~CIconHolder()
        {
            if (hIcon)
                DestroyIcon(hIcon);
        }
    };

    BOOL m_bLayoutReady = FALSE;
    CIconHolder m_trayIconImage;
    SOUI::SShellNotifyIcon m_trayIcon;
    bool m_bTrayShown = false;           // the tray icon was added
    bool m_bToldListIncomplete = false;  // the user has been told the list lacks rows
    CDeviceDriver m_device;
    CGetFile m_getFile;
    COSSUpdateFile m_ossUpdateFile;
    CTimeSync m_timeSync;
    // Upload requests of the list and the engine's results; made once the
    // list's adapter exists.
    std::unique_ptr<CUploadHandoff> m_upload;
};
