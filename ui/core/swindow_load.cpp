// Building controls from layout elements: style classes, attributes and
// text of an element, and its child elements.

#include "ui/core/swindow.h"

#include "ui/base/text_util.h"
#include "ui/core/layout_factory.h"
#include "ui/core/ui_context.h"
#include "ui/resources/attr_parse.h"

#include <QWidget>

#include <cmath>

namespace SOUI {

namespace {
// Names the element in error messages, for example <button name="ok">. The name part appears only
// when the attribute exists.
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
    // Leading blanks are dropped only if they contain a line break, and trailing blanks the same.
    // Example: "\n    Hello \n  " gives "Hello", while " Hi " stays " Hi ". A text of only blanks
    // and a line break gives an empty string.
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

bool LoadContext::Fail(const QString& element, const QString& what)
{
    // Only the first error is kept. The message is prefixed with the file, or with "layout" when
    // no file is set, for example layout: <button name="ok">: unknown control class. Fail always
    // returns false, so callers can return it directly.
    if (error.isEmpty())
        error = QString("%1: %2: %3").arg(file.isEmpty() ? QString("layout") : file, element, what);
    return false;
}

BOOL SWindow::InitFromXml(pugi::xml_node node)
{
    // The error text is discarded. Layout still runs after a failure, with the children built so
    // far kept.
    LoadContext ctx;
    const bool ok = CreateChildren(node, ctx);
    LayoutNow();
    return ok ? TRUE : FALSE;
}

bool SWindow::CreateChildren(pugi::xml_node node, LoadContext& ctx)
{
    for (pugi::xml_node e : node.children()) {
        // Text and comment nodes are skipped.
        if (e.type() != pugi::node_element)
            continue;
        bool ok = true;
        // A control can take an element itself. A taken element that failed stops the whole load.
        if (OnSpecialChild(e, ctx, ok)) {
            if (!ok)
                return false;
            continue;
        }
        SWindow* child = CreateControl(QString::fromUtf8(e.name()));
        if (!child)
            return ctx.Fail(ElementText(e), "unknown control class");
        // The child is inserted before its attributes are applied, so "visible" finds a parent and
        // shows or hides the widget. A child that then fails stays in the tree.
        InsertChild(child);
        if (!child->ApplyAttributes(e, ctx) || !child->CreateChildren(e, ctx))
            return false;
        // Runs after the child's whole subtree is built.
        child->OnChildrenLoaded();
    }
    return true;
}

bool SWindow::ApplyAttributes(pugi::xml_node node, LoadContext& ctx)
{
    QString error;
    const QString cls = QString::fromUtf8(node.attribute("class").value());
    // The style class is applied first, so the element's own attributes override it. An unknown
    // class fails the load.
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
    // A named control with no id takes the id registered for its name.
    if (m_id == 0 && !m_name.empty())
        m_id = LookupNamedId(ToQt(m_name));
    return true;
}

bool SWindow::ApplyOne(const QString& name, const QString& value, bool loading, QString& error)
{
    error.clear();
    // The name is lowercased here, and an unknown attribute is not an error. Only a non-empty
    // error fails.
    OnAttribute(name.toLower(), value, loading, error);
    return error.isEmpty();
}

HRESULT SWindow::SetAttribute(LPCWSTR name, LPCWSTR value, BOOL bLoading)
{
    // A null name or value gives E_FAIL, and so does a faulty value. Neither case relays anything.
    if (!name || !value)
        return E_FAIL;
    QString error;
    const bool known = OnAttribute(ToQt(name).toLower(), ToQt(value), bLoading != FALSE, error);
    if (!error.isEmpty())
        return E_FAIL;
    // At run time, any accepted attribute relays and repaints, including one the control does not
    // know.
    if (!bLoading)
        RequestRelayout();
    return known ? S_OK : S_FALSE;
}

bool SWindow::OnAttribute(const QString& name, const QString& value, bool loading, QString& error)
{
    // Colour and size attributes count as known even when unreadable. On failure the error is set
    // and the old value stays.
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
        // Exactly two comma-separated values are needed. Neither is stored unless both parse.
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
        // Both values are stored as parsed. The error is set when either one fails to parse or
        // lies outside -10..10.
        const QStringList xy = value.split(',');
        bool okx = false, oky = false;
        if (xy.size() == 2) {
            m_offsetX = xy[0].toDouble(&okx);
            m_offsetY = xy[1].toDouble(&oky);
        }
        // Offsets are fractions of the window's own size.
        if (!okx || !oky || !(std::abs(m_offsetX) <= 10 && std::abs(m_offsetY) <= 10))
            error = QString("offset \"%1\" unreadable").arg(value);
    } else if (name == "margin" || name == "inset") {
        // "margin" and "inset" both set the non-client border.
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
        // "margin-x" and "margin-y" write the padding's left/right and top/bottom.
        const int v = ParseLength(value);
        m_padding.setLeft(v);
        m_padding.setRight(v);
    } else if (name == "margin-y") {
        const int v = ParseLength(value);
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
        // The spec is applied to the default font, not to the current m_font, so a second font
        // attribute does not build on the first.
        m_font = ApplyFontSpec(CurrentUiDef().defaultFont.pixelSize() > 0 ? CurrentUiDef().defaultFont
                                                                          : MakeDefaultFont(QString(), 15),
                               value);
    } else if (name == "skin") {
        // FindSkin reports an unknown skin through error.
        FindSkin(value, m_skin, error);
    } else if (name == "visible" || name == "show") {
        // The repaint happens only at run time.
        SetVisible(ParseBool(value) ? TRUE : FALSE, loading ? FALSE : TRUE);
    } else if (name == "enable") {
        EnableWindow(ParseBool(value) ? TRUE : FALSE);
    } else if (name == "text") {
        m_text = ResolveStringRef(value);
    } else if (name == "tip") {
        m_widget->setToolTip(ResolveStringRef(value));
    } else if (name == "align") {
        const QString v = value.toLower();
        // Any value other than center or right gives left. For valign, middle and center both mean
        // vertical centre, and anything else but bottom means top.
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
    } else if (name == "clipclient") {
        m_clipClient = ParseBool(value);
    } else if (name == "multilines") {
        m_multiLines = ParseBool(value);
    } else if (name == "maxwidth") {
        // -1 means no width limit in GetDesiredSize. interheight is clamped to 0..1000.
        m_maxWidth = ParseLength(value, -1);
    } else if (name == "interheight") {
        m_interHeight = std::clamp(ParseLength(value), 0, 1000);
    } else if (name == "cursor") {
        // Only "hand" is recognised; other values leave the cursor unchanged.
        if (value.toLower() == "hand")
            m_widget->setCursor(Qt::PointingHandCursor);
    } else if (name == "data") {
        // An unreadable value stores 0.
        m_userData = static_cast<ULONG_PTR>(ParseInt(value).value_or(0));
    } else {
        return false;
    }
    if (!loading)
        Invalidate();
    return true;
}

// The base control takes no child element itself.
bool SWindow::OnSpecialChild(pugi::xml_node, LoadContext&, bool&) { return false; }

}  // namespace SOUI
