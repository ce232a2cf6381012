#pragma once
// The taskbar notification icon. Shell_NotifyIconW keeps one icon per owner
// window and id on QSystemTrayIcon; a left click reaches the owner as its
// callback message with (id, WM_LBUTTONDOWN), a right click with
// (id, WM_RBUTTONDOWN). Where the desktop has no tray, adding fails.

#include "ui/base/win_types.h"

#include <cwchar>

struct NOTIFYICONDATAW {
    DWORD cbSize;
    HWND hWnd;
    UINT uID;
    UINT uFlags;
    UINT uCallbackMessage;
    HICON hIcon;
    wchar_t szTip[128];
};

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data);

namespace SOUI {

// The record's size as the shell is given it (up to and including guidItem
// on Windows); cbSize also tells whether Create has filled the record.
constexpr DWORD kNotifyIconDataSize = 952;

class SShellNotifyIcon {
public:
    SShellNotifyIcon();
    virtual ~SShellNotifyIcon();

    // Fills the record: id 100, callback message 2125, the tip
    // "Soui 托盘演示". Calls no shell function and does not own the icon.
    void Create(HWND hOwner, HICON hIcon);
    // FALSE without calling the shell while the record is unfilled.
    BOOL Show();
    BOOL Hide();
    const NOTIFYICONDATAW& Data() const { return m_nid; }

private:
    NOTIFYICONDATAW m_nid;
};

}  // namespace SOUI
