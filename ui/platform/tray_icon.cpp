/*
 * Implements the add and delete actions of Shell_NotifyIconW on QSystemTrayIcon, keeping one icon
 * per owner handle and id. Clicks on an icon reach its owner as posted messages. SShellNotifyIcon
 * fills one record with Create, and Show and Hide pass that record to Shell_NotifyIconW.
 */
#include "ui/platform/tray_icon.h"

#include "ui/base/message_bus.h"
#include "ui/base/text_util.h"
#include "ui/platform/tray_clicks.h"
#include "ui/resources/icon_handle.h"

#include <QCoreApplication>
#include <QPointer>
#include <QSystemTrayIcon>

#include <cstring>
#include <map>
#include <utility>

namespace {

// The icons belong to the application object, so that none outlives it.
std::map<std::pair<HWND, UINT>, QPointer<QSystemTrayIcon>>& Icons()
{
    // A QPointer value turns null if the application deletes the icon first, so a later delete is
    // given null.
    static std::map<std::pair<HWND, UINT>, QPointer<QSystemTrayIcon>> icons;
    return icons;
}

}  // namespace

BOOL Shell_NotifyIconW(DWORD message, NOTIFYICONDATAW* data)
{
    if (!data)
        return FALSE;
    const auto key = std::make_pair(data->hWnd, data->uID);
    auto& icons = Icons();
    if (message == NIM_DELETE) {
        auto it = icons.find(key);
        if (it == icons.end())
            return FALSE;
        delete it->second.data();
        icons.erase(it);
        return TRUE;
    }
    // Any message other than NIM_ADD or NIM_DELETE is refused. So are a second add for the same
    // key, an owner handle that is not registered, and a desktop without a tray.
    if (message != NIM_ADD || icons.count(key) || !::IsWindow(data->hWnd) || !QSystemTrayIcon::isSystemTrayAvailable())
        return FALSE;
    auto* icon = new QSystemTrayIcon(QCoreApplication::instance());
    if (data->uFlags & NIF_ICON)
        icon->setIcon(SOUI::IconOf(data->hIcon));
    if (data->uFlags & NIF_TIP)
        icon->setToolTip(QString::fromWCharArray(data->szTip, static_cast<int>(wcsnlen(data->szTip, 128))));
    if (data->uFlags & NIF_MESSAGE)
        SOUI::ForwardTrayClicks(icon, data->hWnd, data->uID, data->uCallbackMessage);
    icon->show();
    icons[key] = icon;
    return TRUE;
}

namespace SOUI {

void ForwardTrayClicks(QSystemTrayIcon* icon, HWND owner, UINT id, UINT callbackMessage)
{
    // Other activation reasons, such as a double click, post nothing. Posting hands the click to
    // the owner later, through the dispatcher.
    QObject::connect(icon, &QSystemTrayIcon::activated, [=](QSystemTrayIcon::ActivationReason why) {
        if (why == QSystemTrayIcon::Trigger)
            ::PostMessage(owner, callbackMessage, id, WM_LBUTTONDOWN);
        else if (why == QSystemTrayIcon::Context)
            ::PostMessage(owner, callbackMessage, id, WM_RBUTTONDOWN);
    });
}

// Zeroing leaves cbSize at 0, which Show reads as "not yet created".
SShellNotifyIcon::SShellNotifyIcon() { std::memset(&m_nid, 0, sizeof m_nid); }

SShellNotifyIcon::~SShellNotifyIcon() { Shell_NotifyIconW(NIM_DELETE, &m_nid); }

void SShellNotifyIcon::Create(HWND hOwner, HICON hIcon)
{
    m_nid.cbSize = kNotifyIconDataSize;
    m_nid.hWnd = hOwner;
    m_nid.uID = 100;
    m_nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    m_nid.uCallbackMessage = 2125;
    m_nid.hIcon = hIcon;
    wcsncpy(m_nid.szTip, L"Soui 托盘演示", 127);
    // wcsncpy writes no terminator when the source fills all 127 characters, so the last slot is
    // set explicitly.
    m_nid.szTip[127] = 0;
}

BOOL SShellNotifyIcon::Show()
{
    if (m_nid.cbSize != kNotifyIconDataSize)
        return FALSE;
    return Shell_NotifyIconW(NIM_ADD, &m_nid);
}

BOOL SShellNotifyIcon::Hide() { return Shell_NotifyIconW(NIM_DELETE, &m_nid); }

}  // namespace SOUI
