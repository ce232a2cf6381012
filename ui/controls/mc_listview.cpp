/*
 * Implements a multi-column list that creates row panels only for the rows in view plus a margin,
 * reusing panels as the view scrolls. The adapter supplies the row count and fills each panel
 * through getView using the loaded row template. The list registers itself as the adapter's
 * observer, so data changes arrive as onChanged, onInvalidated or onItemChanged and lead back to
 * RefreshRows and LayoutRows. The list paints the header itself above the scroll area. A header
 * click asks the adapter to sort, and dragging a divider resizes a column.
 */
#include "ui/controls/mc_listview.h"

#include "ui/base/text_util.h"
#include "ui/core/ui_context.h"
#include "ui/resources/attr_parse.h"

#include <QAbstractScrollArea>
#include <QEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QWidget>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <utility>

namespace SOUI {

namespace {

// The rows' scroll area: a move of either bar or a new size of the view
// places the row windows again.
class RowScrollArea : public QAbstractScrollArea {
public:
    RowScrollArea(QWidget* parent, std::function<void()> place) : QAbstractScrollArea(parent), m_place(std::move(place))
    {}

protected:
    // Rows are separate child widgets placed explicitly, so a scroll places them again instead of
    // shifting viewport pixels.
    void scrollContentsBy(int, int) override { m_place(); }
    bool viewportEvent(QEvent* e) override
    {
        // The event is still passed on after placing, so the base class handles the resize as
        // usual.
        if (e->type() == QEvent::Resize)
            m_place();
        return QAbstractScrollArea::viewportEvent(e);
    }

private:
    std::function<void()> m_place;
};

}  // namespace

SItemPanel::SItemPanel(SMCListView* list, QWidget* container) : m_list(list)
{
    // In the window tree the panel belongs to the list, while its Qt widget sits inside the scroll
    // viewport.
    m_parent = list;
    m_clipClient = true;  // a row's content never spills into the list
    m_widget->setParent(container);
    m_widget->show();
}

void SItemPanel::SetSelected(bool s)
{
    m_selected = s;
    Invalidate();
}

void SItemPanel::UpdateChildrenPosition()
{
    IMcAdapter* adapter = m_list->GetAdapter();
    const int h = m_widget->height();
    int x = 0;
    // Children are found by the adapter's column names and set side by side. With widths 100 and
    // 50, the second column's child starts at x 100. A column with no matching child still
    // advances x.
    for (int col = 0; col < m_list->GetColumnCount(); ++col) {
        const int w = m_list->GetColumnWidth(col);
        if (adapter) {
            const SStringW name = adapter->GetColumnName(col);
            if (SWindow* c = FindChildByName(name.c_str(), 1)) {
                c->Widget()->setGeometry(x, 0, w, h);
                c->UpdateChildrenPosition();
            }
        }
        x += w;
    }
}

void SItemPanel::OnPaint(QPainter& p)
{
    const QRect all(QPoint(0, 0), m_widget->size());
    // Selection colour wins over hover. An invalid colour leaves the background to the normal
    // paint.
    if (m_selected && m_list->SelectedColor().isValid())
        p.fillRect(all, m_list->SelectedColor());
    else if (m_hover && m_list->HoverColor().isValid())
        p.fillRect(all, m_list->HoverColor());
    SWindow::OnPaint(p);
}

void SItemPanel::OnMousePress(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    e->accept();
    // A spare panel has position -1 and ignores clicks.
    if (m_position >= 0)
        m_list->SetSel(m_position);
}

SMCListView::SMCListView()
{
    // The row callback runs LayoutRows on every scroll or viewport resize.
    m_scroll = new RowScrollArea(m_widget, [this] { LayoutRows(); });
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Rows are drawn over the list's own background.
    m_scroll->setStyleSheet("QAbstractScrollArea, QAbstractScrollArea > QWidget { background: transparent; }");
    m_scroll->viewport()->setAutoFillBackground(false);
}

SMCListView::~SMCListView()
{
    // Row panels are destroyed first; then the list stops observing and drops its reference to the
    // adapter.
    m_rows.clear();
    if (m_adapter) {
        m_adapter->unregisterDataSetObserver(this);
        m_adapter->Release();
    }
}

BOOL SMCListView::SetAdapter(IMcAdapter* adapter)
{
    // AddRef comes before the old adapter's Release, so setting the same adapter again cannot free
    // it in between.
    if (adapter)
        adapter->AddRef();
    if (m_adapter) {
        m_adapter->unregisterDataSetObserver(this);
        m_adapter->Release();
    }
    m_adapter = adapter;
    // Panels filled by the old adapter are dropped, so every shown row is bound again by the new
    // one.
    m_rows.clear();
    if (m_adapter) {
        m_adapter->registerDataSetObserver(this);
        // If no template was loaded, the adapter receives an empty node.
        m_adapter->InitByTemplate(m_template.document_element());
    }
    RefreshRows();
    return TRUE;
}

int SMCListView::GetColumnWidth(int col) const
{
    // An out-of-range column reads as width 0, and the two getters below give empty text and no
    // sort.
    return col >= 0 && col < GetColumnCount() ? m_columns[static_cast<size_t>(col)].width : 0;
}

QString SMCListView::GetColumnText(int col) const
{
    return col >= 0 && col < GetColumnCount() ? m_columns[static_cast<size_t>(col)].text : QString();
}

SHDSORTFLAG SMCListView::GetSortFlag(int col) const
{
    return col >= 0 && col < GetColumnCount() ? m_columns[static_cast<size_t>(col)].sort : ST_NULL;
}

SItemPanel* SMCListView::GetItemPanel(int position) const
{
    if (position < 0)
        return nullptr;
    // Only panels of rows currently laid out have a position, so rows out of view are not found.
    for (const auto& row : m_rows) {
        if (row->Position() == position)
            return row.get();
    }
    return nullptr;
}

void SMCListView::EnsureVisible(int position)
{
    // The view scrolls only as far as needed. With rows 20 high, a 100 px view and the bar at 50,
    // row 10 (top 200) moves the bar to 120 so its bottom edge meets the view's bottom.
    if (position < 0 || position >= m_count)
        return;
    QScrollBar* bar = m_scroll->verticalScrollBar();
    const int view = m_scroll->viewport()->height();
    const long long top = static_cast<long long>(position) * m_itemHeight;
    if (top < bar->value())
        bar->setValue(static_cast<int>(top));
    else if (top + m_itemHeight > bar->value() + static_cast<long long>(view))
        bar->setValue(static_cast<int>(std::min<long long>(top + m_itemHeight - view, INT_MAX)));
}

void SMCListView::SetSel(int position)
{
    // The index is stored even when no panel shows it; LayoutRows applies it when that row comes
    // into view.
    m_selected = position;
    for (const auto& row : m_rows) {
        if (row->Position() >= 0)
            row->SetSelected(row->Position() == position);
    }
}

void SMCListView::ClickHeader(int col)
{
    // Sorting needs an adapter and a header with sorting enabled.
    if (!m_adapter || !m_sortHeader || col < 0 || col >= GetColumnCount())
        return;
    // The adapter works on a copy of the flags, which are kept only when OnSort returns true.
    std::vector<SHDSORTFLAG> flags;
    for (const Column& c : m_columns)
        flags.push_back(c.sort);
    if (!m_adapter->OnSort(col, flags.data(), GetColumnCount()))
        return;
    for (size_t i = 0; i < flags.size(); ++i)
        m_columns[i].sort = flags[i];
    RefreshRows();
    Invalidate();
}

void SMCListView::onChanged() { RefreshRows(); }

void SMCListView::onInvalidated()
{
    m_rows.clear();
    RefreshRows();
}

void SMCListView::onItemChanged(int position)
{
    SItemPanel* row = GetItemPanel(position);
    if (!row || !m_adapter || position >= m_adapter->getCount())
        return;  // not shown: it is bound when it comes into view
    m_adapter->getView(position, row, m_template.document_element());
    row->UpdateChildrenPosition();
}

void SMCListView::RefreshRows()
{
    // A negative count is treated as 0, and a selection past the new end is dropped.
    m_count = m_adapter ? std::max(0, m_adapter->getCount()) : 0;
    if (m_selected >= m_count)
        m_selected = -1;
    LayoutRows(true);
}

void SMCListView::LayoutRows(bool rebind)
{
    if (m_laying)
        return;  // a range set below moved a bar: the rows are placed once, at the end
    m_laying = true;
    int total = 0;
    for (const Column& c : m_columns)
        total += c.width;
    const QSize view = m_scroll->viewport()->size();
    const long long content = static_cast<long long>(m_count) * m_itemHeight;
    QScrollBar* vbar = m_scroll->verticalScrollBar();
    QScrollBar* hbar = m_scroll->horizontalScrollBar();
    // Content height is computed in long long and clamped into int. For example, 200 rows of 20 in
    // a 300 px view give a range of 0–3700.
    vbar->setRange(0, static_cast<int>(std::clamp<long long>(content - view.height(), 0, INT_MAX)));
    vbar->setPageStep(std::max(1, view.height()));
    vbar->setSingleStep(m_itemHeight);
    // Horizontal scrolling covers the part of the summed column widths wider than the view.
    hbar->setRange(0, std::max(0, total - view.width()));
    hbar->setPageStep(std::max(1, view.width()));
    const int top = vbar->value();
    const int left = hbar->value();

    // The rows in view and a margin beyond each edge.
    int first = 0;
    int last = -1;
    if (m_count > 0 && m_adapter) {
        // For example, with rows 20 high, top 95 and a 100 px view, rows 4 to 9 are visible.
        // kRowMargin widens that on both sides, clipped to 0 and to the last row.
        first = std::max(0, top / m_itemHeight - kRowMargin);
        last = static_cast<int>(std::min<long long>(
            m_count - 1, (static_cast<long long>(top) + std::max(0, view.height())) / m_itemHeight + kRowMargin));
    }
    // Windows of rows out of range are free for others.
    std::vector<SItemPanel*> shown(static_cast<size_t>(std::max(0, last - first + 1)), nullptr);
    std::vector<SItemPanel*> spare;
    for (const auto& row : m_rows) {
        const int p = row->Position();
        if (p >= first && p <= last && !shown[static_cast<size_t>(p - first)])
            shown[static_cast<size_t>(p - first)] = row.get();
        else
            spare.push_back(row.get());
    }
    for (SItemPanel* row : spare) {
        // Spare panels get position -1 so GetItemPanel, SetSel and clicks skip them.
        row->SetPosition(-1);
        row->Widget()->hide();
    }
    for (int p = first; p <= last; ++p) {
        SItemPanel*& row = shown[static_cast<size_t>(p - first)];
        const bool fresh = row == nullptr;
        if (fresh) {
            // Spare panels are reused before new ones are made. LayoutRows never removes a panel,
            // so the panel count only rises to the largest range ever shown.
            if (!spare.empty()) {
                row = spare.back();
                spare.pop_back();
            } else {
                m_rows.push_back(std::make_unique<SItemPanel>(this, m_scroll->viewport()));
                row = m_rows.back().get();
            }
            row->SetPosition(p);
        }
        // A panel is filled only when it gets a new position or a rebind is asked for; plain
        // scrolling keeps its content. m_adapter is non-null here because the range is empty
        // without one.
        if (fresh || rebind)
            m_adapter->getView(p, row, m_template.document_element());
        // Each panel is offset by the scroll positions and spans every column's width.
        row->Widget()->setGeometry(-left, static_cast<int>(static_cast<long long>(p) * m_itemHeight - top), total,
                                   m_itemHeight);
        row->UpdateChildrenPosition();
        // Only panels whose selection state changes repaint.
        if (row->Selected() != (p == m_selected))
            row->SetSelected(p == m_selected);
        row->Widget()->show();
    }
    m_laying = false;
}

int SMCListView::HeaderHit(int x, bool& onDivider) const
{
    // Column right edges are walked in list coordinates shifted by the horizontal scroll. Being
    // within kDividerGrip of an edge is tested before being inside the column, so the grip of
    // column i also reaches a little into column i+1.
    int right = ClientRect().left() - m_scroll->horizontalScrollBar()->value();
    for (int i = 0; i < GetColumnCount(); ++i) {
        right += m_columns[static_cast<size_t>(i)].width;
        if (std::abs(x - right) <= kDividerGrip) {
            onDivider = true;
            return i;
        }
        if (x < right) {
            onDivider = false;
            return i;
        }
    }
    onDivider = false;
    // Past the last column nothing is hit.
    return -1;
}

void SMCListView::UpdateChildrenPosition()
{
    const QRect c = ClientRect();
    // The rows' scroll area fills the client area below the header, and its height never goes
    // negative.
    m_scroll->setGeometry(c.left(), c.top() + m_headerHeight, c.width(), std::max(0, c.height() - m_headerHeight));
    SWindow::UpdateChildrenPosition();
}

void SMCListView::OnPaint(QPainter& p)
{
    SWindow::OnPaint(p);
    const QRect c = ClientRect();
    const int scrollX = m_scroll->horizontalScrollBar()->value();
    const QRect header(c.left(), c.top(), c.width(), m_headerHeight);
    if (m_headerBkgnd.isValid())
        p.fillRect(header, m_headerBkgnd);
    // Clipping to the header keeps scrolled columns and their text from drawing outside it.
    p.setClipRect(header);
    int x = c.left() - scrollX;
    p.setFont(m_headerFont);
    p.setPen(m_colorText.isValid() ? m_colorText : QColor(0, 0, 0));
    for (const Column& col : m_columns) {
        const QRect r(x, c.top(), col.width, m_headerHeight);
        if (m_headerSkin)
            m_headerSkin->Draw(p, r, 0);
        p.drawText(r.adjusted(4, 0, -4, 0), m_headerAlign | Qt::AlignVCenter, col.text);
        if (col.sort != ST_NULL && m_sortSkin) {
            const QSize s = m_sortSkin->FrameSize();
            // The sort arrow is right-aligned with a 4 px gap and centred vertically. Skin frame 0
            // shows ascending and frame 1 descending.
            const QRect ar(r.right() - s.width() - 4, r.top() + (r.height() - s.height()) / 2, s.width(), s.height());
            m_sortSkin->Draw(p, ar, col.sort == ST_UP ? 0 : 1);
        }
        x += col.width;
    }
    p.setClipping(false);
}

void SMCListView::OnMousePress(QMouseEvent* e)
{
    const QPoint pt = e->position().toPoint();
    const QRect c = ClientRect();
    // Only left presses inside the header band are handled; others stay unaccepted.
    if (e->button() != Qt::LeftButton || pt.y() < c.top() || pt.y() >= c.top() + m_headerHeight)
        return;
    e->accept();
    bool onDivider = false;
    const int col = HeaderHit(pt.x(), onDivider);
    if (col < 0)
        return;
    if (onDivider) {
        // Dragging the line after a column changes its width.
        m_resizing = col;
        m_resizeStartX = pt.x();
        m_resizeStartWidth = m_columns[static_cast<size_t>(col)].width;
        return;
    }
    ClickHeader(col);
}

void SMCListView::OnMouseMove(QMouseEvent* e)
{
    const QPoint pt = e->position().toPoint();
    if (m_resizing >= 0) {
        e->accept();
        // The width follows the pointer's travel from the press. A column 100 wide pressed at x
        // 300 and dragged to 260 becomes 60. It never drops below 0.
        m_columns[static_cast<size_t>(m_resizing)].width =
            std::clamp(m_resizeStartWidth + pt.x() - m_resizeStartX, 0, kMaxCoordinate);
        LayoutRows();
        Invalidate();
        return;
    }
    bool onDivider = false;
    const bool inHeader = pt.y() >= ClientRect().top() && pt.y() < ClientRect().top() + m_headerHeight;
    const bool grip = inHeader && HeaderHit(pt.x(), onDivider) >= 0 && onDivider;
    // The split cursor shows only over a divider inside the header.
    m_widget->setCursor(grip ? Qt::SplitHCursor : Qt::ArrowCursor);
}

void SMCListView::OnMouseRelease(QMouseEvent* e)
{
    if (m_resizing >= 0)
        e->accept();
    m_resizing = -1;
}

bool SMCListView::OnAttribute(const QString& name, const QString& value, bool loading, QString& error)
{
    if (name == "headerheight") {
        // Clamped to 0–1000.
        m_headerHeight = std::clamp(ParseLength(value, 30), 0, 1000);
        return true;
    }
    return SWindow::OnAttribute(name, value, loading, error);
}

bool SMCListView::LoadHeader(pugi::xml_node header, LoadContext& ctx)
{
    m_headerFont = m_font;
    QString error;
    for (pugi::xml_attribute a : header.attributes()) {
        const QString n = QString::fromUtf8(a.name()).toLower();
        const QString v = QString::fromUtf8(a.value());
        if (n == "itemskin" || n == "skin")
            FindSkin(v, m_headerSkin, error);
        else if (n == "sortskin")
            FindSkin(v, m_sortSkin, error);
        else if (n == "font")
            m_headerFont = ApplyFontSpec(m_font, v);
        else if (n == "colorbkgnd") {
            if (auto col = ResolveColor(v))
                m_headerBkgnd = *col;
            else
                error = QString("colour \"%1\" unreadable").arg(v);
        } else if (n == "align")
            m_headerAlign = v == "center" ? Qt::AlignHCenter : v == "right" ? Qt::AlignRight : Qt::AlignLeft;
        else if (n == "sortheader")
            m_sortHeader = ParseBool(v);
        else if (n == "height")
            m_headerHeight = std::clamp(ParseLength(v, m_headerHeight), 0, 1000);
        // The first skin or colour error stops the header load through ctx.Fail.
        if (!error.isEmpty())
            return ctx.Fail("<header>", error);
    }
    // Column items may sit under an <items> child or directly under the header.
    pugi::xml_node items = header.child("items") ? header.child("items") : header;
    for (pugi::xml_node item : items.children("item")) {
        Column col;
        col.text = ResolveStringRef(QString::fromUtf8(item.text().get()).trimmed());
        // A "text" attribute overrides the element's text. Width defaults to 100 and is clamped to
        // 0–kMaxCoordinate.
        if (item.attribute("text"))
            col.text = ResolveStringRef(QString::fromUtf8(item.attribute("text").value()));
        col.width = std::clamp(item.attribute("width").as_int(100), 0, kMaxCoordinate);
        m_columns.push_back(col);
    }
    return true;
}

bool SMCListView::OnSpecialChild(pugi::xml_node node, LoadContext& ctx, bool& ok)
{
    const std::string tag = node.name();
    if (tag == "header" || tag == "headerstyle") {
        ok = LoadHeader(node, ctx);
        return true;
    }
    if (tag == "template") {
        m_template.reset();
        // Only the latest template is kept, copied into the list's own document so it outlives the
        // parsed layout.
        m_template.append_copy(node);
        // Row height is at least 1 because LayoutRows divides by it.
        m_itemHeight = std::clamp(node.attribute("itemHeight").as_int(m_itemHeight), 1, 1000);
        // A missing or unreadable colour keeps the previous one.
        if (auto c = ResolveColor(QString::fromUtf8(node.attribute("colorHover").value())))
            m_colorHover = *c;
        if (auto c = ResolveColor(QString::fromUtf8(node.attribute("colorSelected").value())))
            m_colorSelected = *c;
        return true;
    }
    // Any other child is not special and is loaded as usual.
    return false;
}

}  // namespace SOUI
