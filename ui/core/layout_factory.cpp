#include "ui/core/layout_factory.h"

namespace SOUI {

namespace {

// Set on the GUI thread before the first layout is loaded.
ControlMaker g_maker = nullptr;

}  // namespace

void SetControlMaker(ControlMaker maker) { g_maker = maker; }

SWindow* CreateControl(const QString& tag) { return g_maker ? g_maker(tag) : nullptr; }

}  // namespace SOUI
