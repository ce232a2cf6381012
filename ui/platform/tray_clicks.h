#pragma once
// How clicks on a tray icon reach its owner window (layer-internal): a left
// click as (id, WM_LBUTTONDOWN), a right click as (id, WM_RBUTTONDOWN), both
// posted with the icon's callback message.

#include "ui/base/win_types.h"

class QSystemTrayIcon;

namespace SOUI {

void ForwardTrayClicks(QSystemTrayIcon* icon, HWND owner, UINT id, UINT callbackMessage);

}  // namespace SOUI
