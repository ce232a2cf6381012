/*
 * Builds a control from a layout tag name, ignoring case, and installs that builder as the core's
 * control maker. The tag table is built on the first lookup and shared afterwards. An unknown tag
 * yields nullptr, and the loader decides what to do with it.
 */
#include "ui/controls/layout_controls.h"

#include "ui/controls/controls.h"
#include "ui/controls/mc_listview.h"
#include "ui/controls/tab_ctrl.h"
#include "ui/core/layout_factory.h"

#include <functional>
#include <map>

namespace SOUI {

namespace {

SWindow* MakeControl(const QString& tag)
{
    // Several tags share one class, e.g. "div" and "window" both give a plain SWindow.
    static const std::map<QString, std::function<SWindow*()>> makers = {
        {"window", [] { return new SWindow; }},
        {"div", [] { return new SWindow; }},
        {"caption", [] { return new SCaption; }},
        {"text", [] { return new SStatic; }},
        {"static", [] { return new SStatic; }},
        {"link", [] { return new SStatic; }},
        {"img", [] { return new SImageWnd; }},
        {"icon", [] { return new SImageWnd; }},
        {"animateimg", [] { return new SAnimateImgWnd; }},
        {"button", [] { return new SButton; }},
        {"imgbtn", [] { return new SImageButton; }},
        {"progress", [] { return new SProgress; }},
        {"tabctrl", [] { return new STabCtrl; }},
        {"mclistview", [] { return new SMCListView; }},
        {"combobox", [] { return new SComboBox; }},
    };
    // Lower-casing makes "Button" and "button" build the same control.
    auto it = makers.find(tag.toLower());
    return it == makers.end() ? nullptr : it->second();
}

}  // namespace

void UseLayoutControls() { SetControlMaker(&MakeControl); }

}  // namespace SOUI
