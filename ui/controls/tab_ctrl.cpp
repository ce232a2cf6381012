/*
 * Tab control and its pages: each page child becomes an STabPage, every page fills the same page
 * rectangle, and only the selected page is visible. The tab strip is drawn rather than made of
 * windows. TabRect places each header along the top or left edge, OnPaint draws the headers, and
 * OnMousePress selects the page under a click.
 */
#include "ui/controls/tab_ctrl.h"

#include "ui/core/ui_context.h"
#include "ui/resources/attr_parse.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWidget>

namespace SOUI {

bool STabPage::OnAttribute(const QString& name, const QString& value, bool loading, QString& error)
{
    if (name == "title") {
        m_title = ResolveStringRef(value);
        return true;
    }
    return SWindow::OnAttribute(name, value, loading, error);
}

bool STabCtrl::OnAttribute(const QString& name, const QString& value, bool loading, QString& error)
{
    if (name == "tabalign") {
        m_left = value.toLower() == "left";
    } else if (name == "tabwidth") {
        m_tabWidth = ParseLength(value);
    } else if (name == "tabheight") {
        m_tabHeight = ParseLength(value);
    } else if (name == "tabpos") {
        m_tabPos = ParseLength(value);
    } else if (name == "tabintersize") {
        m_interSize = ParseLength(value);
    } else if (name == "cursel") {
        // cursel is only stored here, because the pages do not exist yet while attributes load;
        // OnChildrenLoaded applies it. Text that is not a number selects page 0.
        m_cur = ParseInt(value).value_or(0);
    } else if (name == "tabskin" || name == "itemskin") {
        FindSkin(value, m_tabSkin, error);
    } else {
        return SWindow::OnAttribute(name, value, loading, error);
    }
    return true;
}

bool STabCtrl::OnSpecialChild(pugi::xml_node node, LoadContext& ctx, bool& ok)
{
    if (std::string(node.name()) != "page")
        return false;
    auto* page = new STabPage;
    // The page joins the children before its attributes and children load. ok reports whether both
    // loads succeeded, while returning true marks the node as handled.
    InsertChild(page);
    ok = page->ApplyAttributes(node, ctx) && page->CreateChildren(node, ctx);
    return true;
}

void STabCtrl::OnChildrenLoaded() { SetCurSel(m_cur); }

STabPage* STabCtrl::GetPage(int index) const { return dynamic_cast<STabPage*>(GetChild(index)); }

BOOL STabCtrl::SetCurSel(int index)
{
    // An index outside the pages returns FALSE and leaves selection and visibility unchanged.
    if (index < 0 || index >= GetItemCount())
        return FALSE;
    m_cur = index;
    for (int i = 0; i < GetItemCount(); ++i)
        GetChild(i)->SetVisible(i == index ? TRUE : FALSE);
    Invalidate();
    return TRUE;
}

QRect STabCtrl::TabRect(int index) const
{
    const QRect c = ClientRect();
    // Headers step by their size plus the gap. On top, with tabpos 10, tabwidth 80 and
    // tabintersize 4, header 2 starts 10 + 2*84 = 178 pixels from the left edge.
    if (m_left)
        return QRect(c.left(), c.top() + m_tabPos + index * (m_tabHeight + m_interSize), m_tabWidth, m_tabHeight);
    return QRect(c.left() + m_tabPos + index * (m_tabWidth + m_interSize), c.top(), m_tabWidth, m_tabHeight);
}

QRect STabCtrl::PageRect() const
{
    QRect c = ClientRect();
    // The strip takes room from the page only when the other tab dimension is non-zero, so a zero
    // width or height (a hidden strip) leaves the whole client area. tabpos does not shift the
    // page.
    if (m_left)
        c.setLeft(c.left() + (m_tabHeight > 0 ? m_tabWidth : 0));
    else
        c.setTop(c.top() + (m_tabWidth > 0 ? m_tabHeight : 0));
    return c;
}

void STabCtrl::UpdateChildrenPosition()
{
    const QRect page = PageRect();
    for (int i = 0; i < GetChildrenCount(); ++i) {
        SWindow* c = GetChild(i);
        c->Widget()->setGeometry(page);
        c->UpdateChildrenPosition();
    }
}

void STabCtrl::OnPaint(QPainter& p)
{
    const QRect all(QPoint(0, 0), m_widget->size());
    if (m_colorBkgnd.isValid())
        p.fillRect(all, m_colorBkgnd);
    if (m_tabWidth <= 0 || m_tabHeight <= 0)
        return;
    for (int i = 0; i < GetItemCount(); ++i) {
        const QRect r = TabRect(i);
        // The selected header is drawn with skin frame 2 and the others with frame 0.
        if (m_tabSkin)
            m_tabSkin->Draw(p, r, i == m_cur ? 2 : 0);
        if (STabPage* page = GetPage(i))
            DrawText(p, r, page->Title());
    }
}

void STabCtrl::OnMousePress(QMouseEvent* e)
{
    for (int i = 0; i < GetItemCount(); ++i) {
        // A click outside every header is left unaccepted.
        if (m_tabWidth > 0 && m_tabHeight > 0 && TabRect(i).contains(e->position().toPoint())) {
            e->accept();
            SetCurSel(i);
            return;
        }
    }
}

}  // namespace SOUI
