#pragma once
// Controls by the element names of the layout dialect. Loading a layout
// needs it here; the controls define it, as only they know them all.

#include <QString>

namespace SOUI {

class SWindow;

// A new control for the element name, or null for an unknown one.
SWindow* CreateControl(const QString& tag);

}  // namespace SOUI
