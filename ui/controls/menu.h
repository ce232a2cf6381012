#pragma once
// SMenu: a popup menu from a "smenu" resource of the package:
//   <menu itemHeight=".." iconMargin=".." textMargin=".."><item id="1">text</item>...</menu>
// TrackPopupMenu runs the menu at a screen point; the chosen item reaches
// the owner window as a posted WM_COMMAND with the item's id (notification
// code 0), or is returned with TPM_RETURNCMD.

#include "ui/base/win_types.h"

#include <memory>

class QMenu;

// The mouse pointer on the screen, for a menu shown where it is.
BOOL GetCursorPos(POINT* pt);

namespace SOUI {

class SMenu {
public:
    SMenu();
    ~SMenu();
    SMenu(const SMenu&) = delete;
    SMenu& operator=(const SMenu&) = delete;

    BOOL LoadMenu(LPCWSTR resName, LPCWSTR type = L"smenu");
    UINT TrackPopupMenu(UINT flags, int x, int y, HWND hOwner, LPCRECT prcRect = nullptr);
    // The Qt menu, once loaded.
    QMenu* Menu() const { return m_menu.get(); }

private:
    std::unique_ptr<QMenu> m_menu;
};

}  // namespace SOUI
