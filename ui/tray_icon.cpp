/*
 * Emulates Shell_NotifyIconW over Qt's QSystemTrayIcon and builds SShellNotifyIcon on top of it.
 * Icons live in one process-wide map keyed by owner window and icon id: NIM_ADD makes and shows a
 * QSystemTrayIcon there, NIM_DELETE destroys it, and any other message fails. SShellNotifyIcon
 * fills a single NOTIFYICONDATAW in Create, which Show needs first, and its destructor deletes the
 * icon. Clicks come back to the owner as its callback message, posted with the id as wParam and a
 * mouse message as lParam.
 */
#include "ui/tray_icon.h"

#include "ui/icon_handle.h"
#include "ui/message_bus.h"
#include "ui/text_util.h"

#include <QSystemTrayIcon>

#include <cstring>
#include <map>
#include <memory>
#include <utility>

namespace {

// A function-local static, so the map is built on first use.
std::map<std::pair<HWND, UINT>, std::unique_ptr<QSystemTrayIcon>>& Icons()
{
    static std::map<std::pair<HWND, UINT>, std::unique_ptr<QSystemTrayIcon>> icons;
    return icons;
}

}  // namespace

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data)
{
    if (!data)
        return FALSE;
    const auto key = std::make_pair(data->hWnd, data->uID);
    auto& icons = Icons();
    if (message == NIM_DELETE)
        return icons.erase(key) ? TRUE : FALSE;
    // A second add for the same owner and id, a destroyed owner window or a desktop without a tray
    // all fail and leave the map unchanged.
    if (message != NIM_ADD || icons.count(key) || !::IsWindow(data->hWnd) ||
        !QSystemTrayIcon::isSystemTrayAvailable())
        return FALSE;
    auto icon = std::make_unique<QSystemTrayIcon>();
    if (data->uFlags & NIF_ICON)
        icon->setIcon(SOUI::IconOf(data->hIcon));
    if (data->uFlags & NIF_TIP)
        icon->setToolTip(QString::fromWCharArray(data->szTip, static_cast<int>(wcsnlen(data->szTip, 128))));
    if (data->uFlags & NIF_MESSAGE) {
        const HWND owner = data->hWnd;
        const UINT id = data->uID;
        // Copied into the lambda by value, so later clicks do not depend on data after this call
        // returns.
        const UINT callback = data->uCallbackMessage;
        QObject::connect(icon.get(), &QSystemTrayIcon::activated, [=](QSystemTrayIcon::ActivationReason why) {
            if (why == QSystemTrayIcon::Trigger)
                ::PostMessage(owner, callback, id, WM_LBUTTONDOWN);
            else if (why == QSystemTrayIcon::Context)
                ::PostMessage(owner, callback, id, WM_RBUTTONDOWN);
        });
    }
    icon->show();
    icons[key] = std::move(icon);
    return TRUE;
}

namespace SOUI {

SShellNotifyIcon::SShellNotifyIcon()
{
    std::memset(&m_nid, 0, sizeof m_nid);
}

SShellNotifyIcon::~SShellNotifyIcon()
{
    Shell_NotifyIconW(NIM_DELETE, &m_nid);
}

void SShellNotifyIcon::Create(HWND hOwner, HICON hIcon)
{
    m_nid.cbSize = kNotifyIconDataSize;
    m_nid.hWnd = hOwner;
    m_nid.uID = 100;
    m_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_nid.uCallbackMessage = 2125;
    m_nid.hIcon = hIcon;
    wcsncpy(m_nid.szTip, L"Soui 托盘演示", 127);
    m_nid.szTip[127] = 0;
}

BOOL SShellNotifyIcon::Show()
{
    if (m_nid.cbSize != kNotifyIconDataSize)
        return FALSE;
    return Shell_NotifyIconW(NIM_ADD, &m_nid);
}

BOOL SShellNotifyIcon::Hide()
{
    return Shell_NotifyIconW(NIM_DELETE, &m_nid);
}

}  // namespace SOUI
