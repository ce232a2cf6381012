/*
 * Implements the control tree. Each SWindow owns its children and its backing widget, and places
 * each child's widget from the result of PlaceWindow. A child that overflows its parent can be
 * parented to an ancestor's widget, so its visibility is worked out across the ancestors in
 * between. Layout runs top down: UpdateChildrenPosition places each child and then lays out that
 * child's subtree. Painting draws the background, skin and text, and events go to subscribers
 * first, then to the host of the root.
 */
#include "ui/core/swindow.h"

#include "ui/base/text_util.h"
#include "ui/core/host_wnd.h"
#include "ui/core/swidget.h"
#include "ui/core/ui_context.h"
#include "ui/resources/attr_parse.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace SOUI {

namespace {
// Bits of m_textMode, decoded by TextFlags.
enum { DT_CENTER = 0x1, DT_RIGHT = 0x2, DT_VCENTER = 0x4, DT_BOTTOM = 0x8, DT_WORDBREAK = 0x10, DT_SINGLELINE = 0x20 };
}  // namespace

SWindow::SWindow() : SWindow(static_cast<QWidget*>(nullptr)) {}

// With no widget given, an SWidget that points back at this control is made. The control owns the
// widget and deletes it in the destructor.
SWindow::SWindow(QWidget* widget) : m_widget(widget ? widget : new SWidget(this))
{
    // If the UI definition's font has no pixel size, a 15-pixel default font is used instead.
    m_font = CurrentUiDef().defaultFont;
    if (m_font.pixelSize() <= 0)
        m_font = MakeDefaultFont(QString(), 15);
}

SWindow::~SWindow()
{
    // Children go first. Deleting m_widget makes Qt delete the child widgets, and the children's
    // own destructors would then delete those widgets a second time. Detach keeps events raised
    // during deletion from reaching this half-destroyed control, but only when the widget is an
    // SWidget.
    m_children.clear();
    if (auto* w = dynamic_cast<SWidget*>(m_widget))
        w->Detach();
    delete m_widget;
}

// Qt hides a widget when its parent changes, so visibility is applied again after setParent. The
// unique_ptr then owns the child.
void SWindow::InsertChild(SWindow* child)
{
    child->m_parent = this;
    child->m_widget->setParent(m_widget);
    child->ApplyWidgetVisibility();
    m_children.emplace_back(child);
}

SWindow* SWindow::GetChild(int index) const
{
    // A negative or out-of-range index gives nullptr.
    return index >= 0 && index < GetChildrenCount() ? m_children[static_cast<size_t>(index)].get() : nullptr;
}

void SWindow::DestroyAllChildren() { m_children.clear(); }

SWindow* SWindow::FindChildByName(LPCWSTR name, int nDeep) const
{
    // All direct children are checked before the search descends, so a direct child wins over a
    // deeper match. nDeep drops by one per level and stays -1 when it is negative. With nDeep 1,
    // only direct children match, because the recursion receives 0 and returns nullptr.
    if (!name || !*name || nDeep == 0)
        return nullptr;
    for (const auto& c : m_children) {
        if (c->m_name == name)
            return c.get();
    }
    for (const auto& c : m_children) {
        if (SWindow* f = c->FindChildByName(name, nDeep < 0 ? -1 : nDeep - 1))
            return f;
    }
    return nullptr;
}

SWindow* SWindow::FindChildByID(int id, int nDeep) const
{
    // The same search as by name. Controls never given an id keep 0, so searching for id 0 finds
    // the first of them.
    if (nDeep == 0)
        return nullptr;
    for (const auto& c : m_children) {
        if (c->m_id == id)
            return c.get();
    }
    for (const auto& c : m_children) {
        if (SWindow* f = c->FindChildByID(id, nDeep < 0 ? -1 : nDeep - 1))
            return f;
    }
    return nullptr;
}

void SWindow::SetVisible(BOOL bVisible, BOOL bUpdate)
{
    m_visible = bVisible != FALSE;
    // The root of a host leaves its widget's visibility to the host. bUpdate repaints at once
    // rather than scheduling a repaint.
    if (m_parent || !m_host)
        ApplyWidgetVisibility();
    if (bUpdate)
        m_widget->repaint();
}

void SWindow::ApplyWidgetVisibility()
{
    // A root outside a tree stays hidden, so its widget never shows as a top-level window of its
    // own.
    if (!m_parent) {
        m_widget->setVisible(false);  // not yet in a tree: never a window of its own
        return;
    }
    // A child that overflows into an ancestor's widget is also hidden by the
    // windows in between.
    bool visible = m_visible;
    // The walk stops at the ancestor whose widget holds this widget. Example: C is a child of B,
    // which is a child of A, and C's widget lies in A's widget. B is visited and A ends the walk,
    // so the result is C's flag and B's flag.
    for (const SWindow* w = m_parent; w && w->m_widget != m_widget->parentWidget(); w = w->m_parent)
        visible = visible && w->m_visible;
    m_widget->setVisible(visible);
    // Descendants lying in widgets outside this control depend on this control's flag too.
    ForEachFloatingDescendant([](SWindow* d) { d->ApplyWidgetVisibility(); });
}

void SWindow::ForEachFloatingDescendant(const std::function<void(SWindow*)>& fn)
{
    // The walk visits every descendant at any depth, but only those whose widget is not under
    // their own parent's widget are passed to fn.
    for (const auto& c : m_children) {
        if (c->m_widget->parentWidget() != m_widget)
            fn(c.get());
        c->ForEachFloatingDescendant(fn);
    }
}

void SWindow::PlaceChildWidget(SWindow* child, const QRect& rect)
{
    // Only a parent with clipClient cuts its children off at its edges; a
    // child reaching beyond the others lies in the widget of the nearest
    // ancestor that holds it (or clips).
    SWindow* holder = this;
    // The rectangle is converted to top-level coordinates so it can be compared with each
    // ancestor. Example: the parent sits at (10,10) with size 100x50, and the child rect is
    // (90,0,30,20), giving (100,10,30,20). Its right edge, 129, passes the parent's right edge,
    // 109, so the grandparent is tried next. The climb always stops at the root.
    QWidget* top = m_widget->window();
    const QRect inTop(m_widget->mapTo(top, rect.topLeft()), rect.size());
    while (!holder->m_clipClient && holder->m_parent &&
           !QRect(holder->m_widget->mapTo(top, QPoint(0, 0)), holder->m_widget->size()).contains(inTop))
        holder = holder->m_parent;
    QWidget* w = child->m_widget;
    // The child is reparented only when its holder changed, and visibility is applied again
    // because setParent hides the widget.
    if (w->parentWidget() != holder->m_widget) {
        w->setParent(holder->m_widget);
        child->ApplyWidgetVisibility();
    }
    // The rectangle is mapped back into the holder's coordinates.
    w->setGeometry(QRect(holder->m_widget->mapFrom(top, inTop.topLeft()), rect.size()));
}

BOOL SWindow::IsVisible(BOOL bCheckParent) const
{
    if (!bCheckParent)
        return m_visible ? TRUE : FALSE;
    for (const SWindow* w = this; w; w = w->m_parent) {
        if (!w->m_visible)
            return FALSE;
    }
    return TRUE;
}

void SWindow::EnableWindow(BOOL bEnable, BOOL)
{
    // The repaint shows the disabled skin state and text colour.
    m_disabled = !bEnable;
    Invalidate();
}

BOOL SWindow::IsDisabled(BOOL bCheckParent) const
{
    // Without bCheckParent, the loop checks only this control.
    for (const SWindow* w = this; w; w = bCheckParent ? w->m_parent : nullptr) {
        if (w->m_disabled)
            return TRUE;
    }
    return FALSE;
}

void SWindow::SetWindowText(LPCWSTR text)
{
    m_text = ToQt(text);
    // Only a four-coordinate pos is left alone. Every other pos passes the text-dependent desired
    // size to placement, so the parent places its children again.
    if (m_pos.count != 4 && m_parent)
        m_parent->UpdateChildrenPosition();
    Invalidate();
}

SStringW SWindow::GetWindowText() const { return SStringW(ToWide(m_text)); }

BOOL SWindow::FireEvent(EventArgs& evt)
{
    // If a subscriber handled the event, TRUE is returned. Otherwise the host of the root decides,
    // and FALSE is returned when there is no host.
    m_events.FireEvent(evt);
    if (evt.handled)
        return TRUE;
    if (SHostWnd* host = GetHostWnd())
        return host->OnFireEvent(evt);
    return FALSE;
}

BOOL SWindow::FireCommand()
{
    EventCmd evt(this);
    return FireEvent(evt);
}

QRect SWindow::GetHostRect() const
{
    // The rectangle is relative to the top-level window of the widget.
    return QRect(m_widget->mapTo(m_widget->window(), QPoint(0, 0)), m_widget->size());
}

void SWindow::GetWindowRect(LPRECT rc) const
{
    if (!rc)
        return;
    const QRect r = GetHostRect();
    // Right and bottom are exclusive. Example: position (5,5) with size 10x20 gives right 15 and
    // bottom 25.
    rc->left = r.left();
    rc->top = r.top();
    rc->right = r.left() + r.width();
    rc->bottom = r.top() + r.height();
}

SHostWnd* SWindow::GetHostWnd() const
{
    const SWindow* w = this;
    // Only the root carries m_host, so a tree without a host gives nullptr.
    while (w->m_parent)
        w = w->m_parent;
    return w->m_host;
}

void SWindow::Invalidate() { m_widget->update(); }

void SWindow::RequestRelayout()
{
    // The parent's pass also lays out this control. For a root there is no parent pass, so
    // LayoutNow places the children.
    if (m_parent)
        m_parent->UpdateChildrenPosition();
    LayoutNow();
    Invalidate();
}

QRect SWindow::ClientRect() const { return QRect(QPoint(0, 0), m_widget->size()).marginsRemoved(m_margin); }

void SWindow::UpdateChildrenPosition()
{
    const QRect client = ClientRect();
    // Each child receives the previous child's rectangle as prev. The first child gets an empty
    // rectangle at the client area's top-left.
    QRect prev(client.topLeft(), QSize(0, 0));
    for (const auto& c : m_children) {
        PlaceInput in;
        in.parent = client;
        in.prev = prev;
        in.pos = c->m_pos;
        in.width = c->m_width;
        in.height = c->m_height;
        in.content = c->GetDesiredSize();
        in.offsetX = c->m_offsetX;
        in.offsetY = c->m_offsetY;
        const QRect r = PlaceWindow(in);
        PlaceChildWidget(c.get(), r);
        // The child's subtree is laid out at once, in insertion order.
        c->LayoutNow();
        prev = r;
    }
}

void SWindow::LayoutNow()
{
    // Recording the size lets OnResized skip the resize event that this control's own placement
    // causes.
    m_laidOutSize = m_widget->size();
    UpdateChildrenPosition();
}

void SWindow::OnResized()
{
    if (m_widget->size() != m_laidOutSize)
        LayoutNow();
}

int SWindow::SkinState() const
{
    // Disabled, including by an ancestor, outranks pushed, and pushed outranks hover.
    if (IsDisabled(TRUE))
        return 3;
    if (m_pushed)
        return 2;
    return m_hover ? 1 : 0;
}

int SWindow::DefaultTextFlags() const
{
    // Controls override this to change the alignment used when textMode is not set.
    return 0;  // left, top
}

int SWindow::TextFlags() const
{
    const int mode = m_textMode >= 0 ? m_textMode : DefaultTextFlags();
    // The centre bit wins over the right bit, and vcenter wins over bottom. Example: mode 0x5
    // gives AlignHCenter|AlignVCenter.
    int h = (mode & DT_CENTER) ? Qt::AlignHCenter : (mode & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
    int v = (mode & DT_VCENTER) ? Qt::AlignVCenter : (mode & DT_BOTTOM) ? Qt::AlignBottom : Qt::AlignTop;
    if (m_align >= 0)
        h = m_align;
    if (m_valign >= 0)
        v = m_valign;
    int flags = h | v;
    // A single-line bit cancels a word break, so mode 0x30 does not wrap, while multiLines always
    // wraps.
    if (m_multiLines || ((mode & DT_WORDBREAK) && !(mode & DT_SINGLELINE)))
        flags |= Qt::TextWordWrap;
    return flags;
}

QColor SWindow::TextColor() const
{
    if (IsDisabled(TRUE) && m_colorTextDisable.isValid())
        return m_colorTextDisable;
    if (m_hover && m_colorTextHover.isValid())
        return m_colorTextHover;
    return m_colorText.isValid() ? m_colorText : QColor(0, 0, 0);
}

void SWindow::DrawText(QPainter& p, const QRect& rc, const QString& text) const
{
    if (text.isEmpty())
        return;
    p.setFont(m_font);
    p.setPen(TextColor());
    const QRect area = rc.marginsRemoved(m_padding);
    // Each paragraph is measured and drawn top-aligned, and the vertical alignment is ignored.
    // Example: two paragraphs 18 px high with interHeight 4 put the second one at top+22.
    if (m_interHeight > 0 && (TextFlags() & Qt::TextWordWrap)) {
        // Extra spacing between lines: draw line by line.
        const QFontMetrics fm(m_font);
        int y = area.top();
        for (const QString& line : text.split('\n')) {
            const QRect lr = fm.boundingRect(QRect(area.left(), y, area.width(), 100000),
                                             (TextFlags() & ~Qt::AlignVertical_Mask) | Qt::AlignTop, line);
            p.drawText(QRect(area.left(), y, area.width(), lr.height()),
                       (TextFlags() & ~Qt::AlignVertical_Mask) | Qt::AlignTop, line);
            y += lr.height() + m_interHeight;
        }
        return;
    }
    p.drawText(area, TextFlags(), text);
}

QSize SWindow::GetDesiredSize() const
{
    QSize text(0, 0);
    if (!m_text.isEmpty()) {
        const QFontMetrics fm(m_font);
        // Wrapping text is measured against maxWidth, or an effectively unlimited width when no
        // maxWidth is set. Extra lines add interHeight each, matching DrawText.
        const int maxW = m_maxWidth > 0 ? m_maxWidth : 100000;
        const bool wrap = TextFlags() & Qt::TextWordWrap;
        const QRect br = wrap ? fm.boundingRect(QRect(0, 0, maxW, 100000), Qt::TextWordWrap, m_text)
                              : fm.boundingRect(QRect(0, 0, 100000, 100000), 0, m_text);
        int h = br.height();
        if (wrap && m_interHeight > 0)
            h += m_interHeight * static_cast<int>(m_text.count('\n'));
        // The width gains 1 and is capped at maxWidth. Example: text 57 px wide with maxWidth 50
        // gives 50.
        text = QSize(std::min(br.width() + 1, maxW), h);
        text = text.grownBy(m_padding);
    }
    const QSize skin = m_skin ? m_skin->FrameSize() : QSize(0, 0);
    // Padding surrounds the text only. The result is at least the skin's frame size, with the
    // margin added last. Empty text gives the skin frame plus the margin.
    return text.expandedTo(skin).grownBy(m_margin);
}

void SWindow::OnPaint(QPainter& p)
{
    const QRect all(QPoint(0, 0), m_widget->size());
    if (m_colorBkgnd.isValid())
        p.fillRect(all, m_colorBkgnd);
    if (m_skin)
        m_skin->Draw(p, all, SkinState());
    DrawText(p, ClientRect(), m_text);
}

// These do nothing in the base class. SWidget has already ignored the event, so it continues to
// the parent widget.
void SWindow::OnMousePress(QMouseEvent*) {}
void SWindow::OnMouseRelease(QMouseEvent*) {}
void SWindow::OnMouseMove(QMouseEvent*) {}
void SWindow::OnMouseDoubleClick(QMouseEvent*) {}

void SWindow::OnMouseEnter()
{
    m_hover = true;
    // Only a skin or a hover colour changes the drawing on hover.
    if (m_skin || m_colorTextHover.isValid())
        Invalidate();
}

void SWindow::OnMouseLeave()
{
    m_hover = false;
    // Leaving also clears pushed, so a press dragged out of the control does not stay drawn
    // pushed.
    m_pushed = false;
    if (m_skin || m_colorTextHover.isValid())
        Invalidate();
}

}  // namespace SOUI
