/*
 * Turns a package's XML resource into a Qt popup menu and runs it. LoadMenu must succeed first,
 * since TrackPopupMenu answers 0 while no menu exists. Each item keeps its numeric id in its
 * action's data, and TrackPopupMenu returns that id or posts it to the owner.
 */
#include "ui/controls/menu.h"

#include "ui/base/message_bus.h"
#include "ui/base/text_util.h"
#include "ui/core/ui_context.h"

#include <QAction>
#include <QCursor>
#include <QMenu>

#include <pugixml.hpp>

namespace SOUI {

SMenu::SMenu() = default;
SMenu::~SMenu() = default;

BOOL SMenu::LoadMenu(LPCWSTR resName, LPCWSTR type)
{
    std::string data;
    QString where;
    if (!ReadPackageResource(ToQt(type) + ":" + ToQt(resName), data, where))
        return FALSE;
    pugi::xml_document doc;
    if (!doc.load_buffer(data.data(), data.size()))
        return FALSE;
    pugi::xml_node root = doc.document_element();
    // A new menu replaces an earlier one only after the resource was read and parsed, so failures
    // before this keep the old menu.
    m_menu = std::make_unique<QMenu>();
    m_menu->setFont(CurrentUiDef().defaultFont);
    const int itemHeight = root.attribute("itemHeight").as_int(0);
    const int textMargin = root.attribute("textMargin").as_int(0);
    const int iconMargin = root.attribute("iconMargin").as_int(0);
    // With itemHeight 30, iconMargin 4 and textMargin 8, the style asks for min-height 26px,
    // padding-left 28px and padding-right 8px.
    if (itemHeight > 0) {
        m_menu->setStyleSheet(QString("QMenu::item { min-height: %1px; padding-left: %2px; padding-right: %3px; }")
                                  .arg(itemHeight - 4)
                                  .arg(iconMargin + textMargin + 16)
                                  .arg(textMargin));
    }
    for (pugi::xml_node item : root.children()) {
        const std::string tag = item.name();
        if (tag == "sep") {
            m_menu->addSeparator();
        } else if (tag == "item") {
            // Tags other than sep and item are skipped, and an item without an id carries 0.
            QAction* a = m_menu->addAction(ResolveStringRef(QString::fromUtf8(item.text().get()).trimmed()));
            a->setData(item.attribute("id").as_int(0));
        }
    }
    return TRUE;
}

UINT SMenu::TrackPopupMenu(UINT flags, int x, int y, HWND hOwner, LPCRECT)
{
    if (!m_menu)
        return 0;
    // exec blocks until an item is chosen; a dismissed menu gives null, so the answer is 0.
    QAction* chosen = m_menu->exec(QPoint(x, y));
    if (!chosen)
        return 0;
    const UINT id = static_cast<UINT>(chosen->data().toInt());
    if (flags & TPM_RETURNCMD)
        return id;
    ::PostMessage(hOwner, WM_COMMAND, MAKEWPARAM(id, 0), 0);
    return TRUE;
}

}  // namespace SOUI

BOOL GetCursorPos(POINT* pt)
{
    if (!pt)
        return FALSE;
    const QPoint p = QCursor::pos();
    pt->x = p.x();
    pt->y = p.y();
    return TRUE;
}
