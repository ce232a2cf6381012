#pragma once
// Message boxes. SMessageBox builds its box from the package's message-box
// template ("LAYOUT:XML_MESSAGEBOX"): the title in "msgtitle", the text in
// "msgtext", and the page of the tab control "btnSwitch" with as many buttons
// ("button1st".."button3rd") as the type asks for. Without a template, and
// for MessageBoxW, a plain Qt box is shown. Both are modal and return the
// id of the button chosen (IDOK, IDYES, IDNO, ...); closing the box answers
// IDCANCEL, or IDOK for a box with an OK button only.

#include "ui/base/win_types.h"

namespace SOUI {

int SMessageBox(HWND hOwner, LPCWSTR text, LPCWSTR caption, UINT type);

}  // namespace SOUI

int MessageBoxW(HWND hOwner, LPCWSTR text, LPCWSTR caption, UINT type);
