#pragma once
// Controls by the element names of the layout dialect. The core loads
// layouts but knows no control beyond SWindow: the maker that knows them all
// is installed from above (UseLayoutControls in ui/controls), by the
// programs' start-up or by whatever else loads a layout without it.

#include <QString>

namespace SOUI {

class SWindow;

// A new control for the element name, or null for an unknown one.
using ControlMaker = SWindow* (*)(const QString& tag);

// Installs the maker that layouts are loaded with, replacing any before it.
void SetControlMaker(ControlMaker maker);

// A new control for the element name from the installed maker; null for an
// unknown name, and for every name while no maker is installed.
SWindow* CreateControl(const QString& tag);

}  // namespace SOUI
