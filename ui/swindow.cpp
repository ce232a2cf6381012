/*
 * Builds and runs the window tree: each SWindow pairs with a QWidget, keeps its children in
 * m_children in insertion order, and stores the layout and look attributes read from XML.
 * InitFromXml runs CreateChildren, which creates each element's control, inserts it, applies its
 * attributes and recurses. LayoutNow then places every child with PlaceWindow, each one measured
 * from the previous sibling's rectangle. Attributes go through OnAttribute both during loading and
 * at run time, and run-time changes trigger a relayout. OnPaint draws the background, the skin
 * frame for the current state and the text, in that order.
 */
#include "ui/swindow.h"

#include "ui/attr_parse.h"
#include "ui/host_wnd.h"
#include "ui/layout_factory.h"
#include "ui/swidget.h"
#include "ui/text_util.h"
#include "ui/ui_context.h"

#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>

namespace SOUI {

namespace {
// Bit values of the textmode attribute, read only by TextFlags.
enum { DT_CENTER = 0x1, DT_RIGHT = 0x2, DT_VCENTER = 0x4, DT_BOTTOM = 0x8, DT_WORDBREAK = 0x10, DT_SINGLELINE = 0x20 };

QString ElementText(pugi::xml_node node)
{
    QString s = QString("<%1").arg(QString::fromUtf8(node.name()));
    if (node.attribute("name"))
        s += QString(" name=\"%1\"").arg(QString::fromUtf8(node.attribute("name").value()));
    return s + ">";
}
// An element's text as written, except the line breaks and indentation that
// only lay out the XML: blanks at either end of a one-line text are kept.
QString TrimLayoutText(const QString& raw)
{
    // "\n    Hello\n  " gives "Hello", " Hello " stays as is, and "  a\n" gives "  a", because
    // only a blank run that holds a line break is dropped.
    int begin = 0;
    int end = static_cast<int>(raw.size());
    int lead = 0;
    while (lead < end && raw[lead].isSpace())
        ++lead;
    if (raw.left(lead).contains('\n'))
        begin = lead;
    int trail = end;
    while (trail > begin && raw[trail - 1].isSpace())
        --trail;
    if (raw.mid(trail).contains('\n'))
        end = trail;
    return raw.mid(begin, end - begin);
}
}  // namespace

// Only the first failure is kept. The result is always false, so callers can return it directly.
bool LoadContext::Fail(const QString& element, const QString& what)
{
    if (error.isEmpty())
        error = QString("%1: %2: %3").arg(file.isEmpty() ? QString("layout") : file, element, what);
    return false;
}

SWindow::SWindow() : SWindow(static_cast<QWidget*>(nullptr)) {}

// A widget is created for this window when none is given. A default font with no pixel size, such
// as one set in points, is replaced by the 15-pixel default.
SWindow::SWindow(QWidget* widget) : m_widget(widget ? widget : new SWidget(this))
{
    m_font = CurrentUiDef().defaultFont;
    if (m_font.pixelSize() <= 0)
        m_font = MakeDefaultFont(QString(), 15);
}

SWindow::~SWindow()
{
    // Children are released before this window's widget is detached and deleted.
    m_children.clear();
    if (auto* w = dynamic_cast<SWidget*>(m_widget))
        w->Detach();
    delete m_widget;
}

void SWindow::InsertChild(SWindow* child)
{
    // A window's widget stays hidden while it has no parent, so the stored visibility is applied
    // once the child has one.
    child->m_parent = this;
    child->m_widget->setParent(m_widget);
    child->m_widget->setVisible(child->m_visible);
    m_children.emplace_back(child);
}

SWindow* SWindow::GetChild(int index) const
{
    return index >= 0 && index < GetChildrenCount() ? m_children[static_cast<size_t>(index)].get() : nullptr;
}

void SWindow::DestroyAllChildren()
{
    m_children.clear();
}

BOOL SWindow::InitFromXml(pugi::xml_node node)
{
    // The context is local, so only TRUE or FALSE reaches the caller. Layout runs even after a
    // failure and places the children created so far.
    LoadContext ctx;
    const bool ok = CreateChildren(node, ctx);
    LayoutNow();
    return ok ? TRUE : FALSE;
}

bool SWindow::CreateChildren(pugi::xml_node node, LoadContext& ctx)
{
    for (pugi::xml_node e : node.children()) {
        if (e.type() != pugi::node_element)
            continue;
        bool ok = true;
        // A subclass may take over an element through OnSpecialChild. If it sets ok to false, the
        // load is aborted.
        if (OnSpecialChild(e, ctx, ok)) {
            if (!ok)
                return false;
            continue;
        }
        SWindow* child = CreateControl(QString::fromUtf8(e.name()));
        if (!child)
            return ctx.Fail(ElementText(e), "unknown control class");
        // The child is inserted before its attributes are applied, so attributes that depend on a
        // parent, such as visible, already see one. Loading stops at the first failing child, and
        // children already inserted stay.
        InsertChild(child);
        if (!child->ApplyAttributes(e, ctx) || !child->CreateChildren(e, ctx))
            return false;
        child->OnChildrenLoaded();
    }
    return true;
}

bool SWindow::ApplyAttributes(pugi::xml_node node, LoadContext& ctx)
{
    QString error;
    const QString cls = QString::fromUtf8(node.attribute("class").value());
    // Style class attributes go first, so the element's own attributes override them.
    if (!cls.isEmpty()) {
        const auto& styles = CurrentUiDef().styles;
        auto it = styles.find(cls);
        if (it == styles.end())
            return ctx.Fail(ElementText(node), QString("unknown style class \"%1\"").arg(cls));
        for (const auto& [n, v] : it->second) {
            if (!ApplyOne(n, v, true, error))
                return ctx.Fail(ElementText(node), error);
        }
    }
    for (pugi::xml_attribute a : node.attributes()) {
        const QString n = QString::fromUtf8(a.name());
        if (n == "class")
            continue;
        if (!ApplyOne(n, QString::fromUtf8(a.value()), true, error))
            return ctx.Fail(ElementText(node), error);
    }
    // Non-empty inner text replaces any text attribute.
    const QString inner = TrimLayoutText(QString::fromUtf8(node.text().get()));
    if (!inner.isEmpty())
        m_text = ResolveStringRef(inner);
    // A window that has a name but no id takes the id registered for that name.
    if (m_id == 0 && !m_name.empty())
        m_id = LookupNamedId(ToQt(m_name));
    return true;
}

bool SWindow::ApplyOne(const QString& name, const QString& value, bool loading, QString& error)
{
    error.clear();
    // Names are lowercased, so attribute names match regardless of case. An unknown attribute
    // leaves error empty and is therefore accepted.
    OnAttribute(name.toLower(), value, loading, error);
    return error.isEmpty();
}

HRESULT SWindow::SetAttribute(LPCWSTR name, LPCWSTR value, BOOL bLoading)
{
    if (!name || !value)
        return E_FAIL;
    QString error;
    // Returns E_FAIL for a null argument or an unreadable value, S_FALSE for an unknown name, and
    // S_OK otherwise. Outside loading, the window is relaid out.
    const bool known = OnAttribute(ToQt(name).toLower(), ToQt(value), bLoading != FALSE, error);
    if (!error.isEmpty())
        return E_FAIL;
    if (!bLoading)
        RequestRelayout();
    return known ? S_OK : S_FALSE;
}

bool SWindow::OnAttribute(const QString& name, const QString& value, bool loading, QString& error)
{
    // The colour and size helpers return true even on a bad value, so the attribute counts as
    // known while the error travels in error. Branches that return through them skip the
    // Invalidate at the end.
    const auto color = [&](QColor& into) {
        if (auto c = ResolveColor(value))
            into = *c;
        else
            error = QString("colour \"%1\" unreadable").arg(value);
        return true;
    };
    const auto size = [&](SizeValue& into) {
        if (auto s = ParseSizeValue(value))
            into = *s;
        else
            error = QString("%1 \"%2\" unreadable").arg(name, value);
        return true;
    };
    if (name == "name") {
        m_name = ToWide(value);
        m_widget->setObjectName(value);
    } else if (name == "id") {
        if (auto v = ParseInt(value))
            m_id = *v;
        else
            error = QString("id \"%1\" unreadable").arg(value);
    } else if (name == "pos") {
        if (auto p = ParsePos(value))
            m_pos = *p;
        else
            error = QString("pos \"%1\" unreadable").arg(value);
    } else if (name == "size") {
        // Needs exactly two comma-separated size values, such as "100,wrap".
        const QStringList wh = value.split(',');
        auto w = wh.size() == 2 ? ParseSizeValue(wh[0]) : std::nullopt;
        auto h = wh.size() == 2 ? ParseSizeValue(wh[1]) : std::nullopt;
        if (w && h) {
            m_width = *w;
            m_height = *h;
        } else {
            error = QString("size \"%1\" unreadable").arg(value);
        }
    } else if (name == "width") {
        return size(m_width);
    } else if (name == "height") {
        return size(m_height);
    } else if (name == "offset") {
        const QStringList xy = value.split(',');
        // Both parts must parse as numbers. They are fractions of the window's own size that
        // PlaceWindow adds to its position.
        bool okx = false, oky = false;
        if (xy.size() == 2) {
            m_offsetX = xy[0].toDouble(&okx);
            m_offsetY = xy[1].toDouble(&oky);
        }
        if (!okx || !oky)
            error = QString("offset \"%1\" unreadable").arg(value);
    } else if (name == "margin" || name == "inset") {
        if (auto m = ParseMargins(value))
            m_margin = *m;
        else
            error = QString("margin \"%1\" unreadable").arg(value);
    } else if (name == "padding") {
        if (auto m = ParseMargins(value))
            m_padding = *m;
        else
            error = QString("padding \"%1\" unreadable").arg(value);
    } else if (name == "margin-x") {
        // margin-x and margin-y set the horizontal or vertical padding; an unreadable value gives
        // 0.
        const int v = ParseInt(value).value_or(0);
        m_padding.setLeft(v);
        m_padding.setRight(v);
    } else if (name == "margin-y") {
        const int v = ParseInt(value).value_or(0);
        m_padding.setTop(v);
        m_padding.setBottom(v);
    } else if (name == "colorbkgnd") {
        return color(m_colorBkgnd);
    } else if (name == "colortext") {
        return color(m_colorText);
    } else if (name == "colortexthover") {
        return color(m_colorTextHover);
    } else if (name == "colortextdisable") {
        return color(m_colorTextDisable);
    } else if (name == "font") {
        m_fontSpec = value;
        // The spec is applied on top of the definition's default font, or on top of the 15-pixel
        // default when that font has no pixel size.
        m_font = ApplyFontSpec(CurrentUiDef().defaultFont.pixelSize() > 0 ? CurrentUiDef().defaultFont
                                                                          : MakeDefaultFont(QString(), 15),
                               value);
    } else if (name == "skin") {
        FindSkin(value, m_skin, error);
    } else if (name == "visible" || name == "show") {
        SetVisible(ParseBool(value) ? TRUE : FALSE, loading ? FALSE : TRUE);
    } else if (name == "enable") {
        EnableWindow(ParseBool(value) ? TRUE : FALSE);
    } else if (name == "text") {
        m_text = ResolveStringRef(value);
    } else if (name == "tip") {
        m_widget->setToolTip(ResolveStringRef(value));
    } else if (name == "align") {
        const QString v = value.toLower();
        m_align = v == "center" ? int(Qt::AlignHCenter) : v == "right" ? int(Qt::AlignRight) : int(Qt::AlignLeft);
    } else if (name == "valign") {
        const QString v = value.toLower();
        m_valign = (v == "middle" || v == "center") ? int(Qt::AlignVCenter)
                   : v == "bottom"                  ? int(Qt::AlignBottom)
                                                    : int(Qt::AlignTop);
    } else if (name == "textmode") {
        if (auto v = ParseInt(value))
            m_textMode = *v;
        else
            error = QString("textMode \"%1\" unreadable").arg(value);
    } else if (name == "multilines") {
        m_multiLines = ParseBool(value);
    } else if (name == "maxwidth") {
        m_maxWidth = ParseInt(value).value_or(-1);
    } else if (name == "interheight") {
        m_interHeight = ParseInt(value).value_or(0);
    } else if (name == "cursor") {
        if (value.toLower() == "hand")
            m_widget->setCursor(Qt::PointingHandCursor);
    } else if (name == "data") {
        m_userData = static_cast<ULONG_PTR>(ParseInt(value).value_or(0));
    } else {
        return false;
    }
    if (!loading)
        Invalidate();
    return true;
}

bool SWindow::OnSpecialChild(pugi::xml_node, LoadContext&, bool&)
{
    return false;
}

SWindow* SWindow::FindChildByName(LPCWSTR name, int nDeep) const
{
    // nDeep counts levels: 0 finds nothing, 1 searches direct children, 2 adds grandchildren, and
    // a negative value has no limit. Direct children are checked before any subtree, and then each
    // child's subtree is searched in turn.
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
    // A child's widget shows exactly when the child is visible. A window with neither parent nor
    // host keeps its widget hidden, and a root with a host leaves its widget alone.
    if (m_parent || !m_host)
        m_widget->setVisible(m_visible && m_parent);
    if (bUpdate)
        m_widget->repaint();
}

BOOL SWindow::IsVisible(BOOL bCheckParent) const
{
    if (!bCheckParent)
        return m_visible ? TRUE : FALSE;
    // With bCheckParent, any hidden ancestor makes this window count as hidden.
    for (const SWindow* w = this; w; w = w->m_parent) {
        if (!w->m_visible)
            return FALSE;
    }
    return TRUE;
}

void SWindow::EnableWindow(BOOL bEnable, BOOL)
{
    m_disabled = !bEnable;
    Invalidate();
}

BOOL SWindow::IsDisabled(BOOL bCheckParent) const
{
    for (const SWindow* w = this; w; w = bCheckParent ? w->m_parent : nullptr) {
        if (w->m_disabled)
            return TRUE;
    }
    return FALSE;
}

void SWindow::SetWindowText(LPCWSTR text)
{
    m_text = ToQt(text);
    // A window without four coordinates takes its size from its content, so new text makes the
    // parent place all its children again.
    if (m_pos.count != 4 && m_parent)
        m_parent->UpdateChildrenPosition();
    Invalidate();
}

SStringW SWindow::GetWindowText() const
{
    return SStringW(ToWide(m_text));
}

BOOL SWindow::FireEvent(EventArgs& evt)
{
    // The window's own handlers run first, and only an unhandled event goes on to the host.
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
    // Offsets are summed up to the root but leave out the root's own position, so the result is in
    // the root widget's coordinates.
    QRect r(QPoint(0, 0), m_widget->size());
    const SWindow* w = this;
    while (w->m_parent) {
        r.translate(w->m_widget->pos());
        w = w->m_parent;
    }
    return r;
}

void SWindow::GetWindowRect(LPRECT rc) const
{
    if (!rc)
        return;
    const QRect r = GetHostRect();
    rc->left = r.left();
    rc->top = r.top();
    // right and bottom are exclusive, one past QRect::right() and QRect::bottom().
    rc->right = r.left() + r.width();
    rc->bottom = r.top() + r.height();
}

SHostWnd* SWindow::GetHostWnd() const
{
    const SWindow* w = this;
    while (w->m_parent)
        w = w->m_parent;
    return w->m_host;
}

void SWindow::Invalidate()
{
    m_widget->update();
}

void SWindow::RequestRelayout()
{
    // The parent first places this window among its siblings, which also lays out its children,
    // and then this window's own children are laid out again.
    if (m_parent)
        m_parent->UpdateChildrenPosition();
    LayoutNow();
    Invalidate();
}

QRect SWindow::ClientRect() const
{
    return QRect(QPoint(0, 0), m_widget->size()).marginsRemoved(m_margin);
}

void SWindow::UpdateChildrenPosition()
{
    const QRect client = ClientRect();
    // The first child's previous-sibling rectangle is empty at the client's top-left, as
    // PlaceWindow expects. Each placed child becomes the next one's reference, so child order
    // decides where "[" and "{" positions land.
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
        c->m_widget->setGeometry(r);
        // Each child lays out its own children right after its geometry is set, so the whole
        // subtree follows.
        c->LayoutNow();
        prev = r;
    }
}

void SWindow::LayoutNow()
{
    // The size is recorded so that OnResized can skip the layout when the size has not changed.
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
    // 3 means disabled, 2 pushed, 1 hover and 0 normal. A skin with fewer frames draws its last
    // frame, so a disabled 2-state skin shows frame 1.
    if (IsDisabled(TRUE))
        return 3;
    if (m_pushed)
        return 2;
    return m_hover ? 1 : 0;
}

int SWindow::DefaultTextFlags() const
{
    return 0;  // left, top
}

int SWindow::TextFlags() const
{
    // A negative textmode uses the class default. A mode of 21 (0x15: centre, vertical centre,
    // word break) gives AlignHCenter | AlignVCenter | TextWordWrap. align and valign override
    // their axis, and multilines forces wrapping.
    const int mode = m_textMode >= 0 ? m_textMode : DefaultTextFlags();
    int h = (mode & DT_CENTER) ? Qt::AlignHCenter : (mode & DT_RIGHT) ? Qt::AlignRight : Qt::AlignLeft;
    int v = (mode & DT_VCENTER) ? Qt::AlignVCenter : (mode & DT_BOTTOM) ? Qt::AlignBottom : Qt::AlignTop;
    if (m_align >= 0)
        h = m_align;
    if (m_valign >= 0)
        v = m_valign;
    int flags = h | v;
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
    // The disabled colour comes first, then the hover colour, each only when it is set. Without a
    // text colour the text is black.
    return m_colorText.isValid() ? m_colorText : QColor(0, 0, 0);
}

void SWindow::DrawText(QPainter& p, const QRect& rc, const QString& text) const
{
    if (text.isEmpty())
        return;
    p.setFont(m_font);
    p.setPen(TextColor());
    const QRect area = rc.marginsRemoved(m_padding);
    // Each line is measured at the area's width and placed below the previous line plus
    // m_interHeight, so with 18-pixel lines and 4 extra pixels the lines start at 0, 22 and 44.
    // Vertical alignment becomes top here.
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
        // Wrapping text is measured at maxwidth, or effectively without a limit when none is set.
        const int maxW = m_maxWidth > 0 ? m_maxWidth : 100000;
        const bool wrap = TextFlags() & Qt::TextWordWrap;
        const QRect br = wrap ? fm.boundingRect(QRect(0, 0, maxW, 100000), Qt::TextWordWrap, m_text)
                              : fm.boundingRect(QRect(0, 0, 100000, 100000), 0, m_text);
        int h = br.height();
        if (wrap && m_interHeight > 0)
            h += m_interHeight * static_cast<int>(m_text.count('\n'));
        text = QSize(std::min(br.width() + 1, maxW), h);
        text = text.grownBy(m_padding);
    }
    const QSize skin = m_skin ? m_skin->FrameSize() : QSize(0, 0);
    // Text plus padding is widened to the skin frame, and then the margin is added: a 50x18 text
    // with padding 2 gives 54x22, a 60x20 frame makes it 60x22, and margin 1 makes it 62x24.
    return text.expandedTo(skin).grownBy(m_margin);
}

void SWindow::OnPaint(QPainter& p)
{
    // Background and skin cover the whole widget. The text goes in the client rect, and DrawText
    // removes the padding.
    const QRect all(QPoint(0, 0), m_widget->size());
    if (m_colorBkgnd.isValid())
        p.fillRect(all, m_colorBkgnd);
    if (m_skin)
        m_skin->Draw(p, all, SkinState());
    DrawText(p, ClientRect(), m_text);
}

void SWindow::OnMousePress(QMouseEvent*) {}
void SWindow::OnMouseRelease(QMouseEvent*) {}
void SWindow::OnMouseMove(QMouseEvent*) {}
void SWindow::OnMouseDoubleClick(QMouseEvent*) {}

void SWindow::OnMouseEnter()
{
    m_hover = true;
    // Repaints only when hover changes how the window looks.
    if (m_skin || m_colorTextHover.isValid())
        Invalidate();
}

void SWindow::OnMouseLeave()
{
    m_hover = false;
    // Leaving also clears the pushed state.
    m_pushed = false;
    if (m_skin || m_colorTextHover.isValid())
        Invalidate();
}

}  // namespace SOUI
