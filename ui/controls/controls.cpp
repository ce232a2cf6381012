/*
 * Implements the simple controls' drawing, attribute parsing and mouse handling on top of
 * SWindow's hooks. Each OnAttribute consumes the names it knows and hands every other name to its
 * base class, which lets subclasses chain. Each state change calls Invalidate so the next OnPaint
 * shows it. The animated image advances its frame from a QTimer, the button turns a press-release
 * pair into a command, and the caption moves the top-level window while dragging.
 */
#include "ui/controls/controls.h"

#include "ui/core/host_wnd.h"
#include "ui/core/ui_context.h"
#include "ui/resources/attr_parse.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWidget>

#include <algorithm>

namespace SOUI {

// Mouse events pass through to whatever lies beneath, so a label never swallows clicks.
SStatic::SStatic() { m_widget->setAttribute(Qt::WA_TransparentForMouseEvents); }

SImageWnd::SImageWnd() { m_widget->setAttribute(Qt::WA_TransparentForMouseEvents); }

void SImageWnd::SetSkin(SkinPtr skin, int frame)
{
    m_skin = std::move(skin);
    m_frame = frame;
    Invalidate();
}

void SImageWnd::SetFrame(int frame)
{
    m_frame = frame;
    Invalidate();
}

bool SImageWnd::OnAttribute(const QString& name, const QString& value, bool loading, QString& error)
{
    if (name == "iconindex" || name == "frame") {
        // A missing or unreadable number leaves frame 0.
        m_frame = ParseInt(value).value_or(0);
        return true;
    }
    if (name == "src") {
        std::string data;
        QString where;
        // A bare name such as "logo" becomes "ICON:logo". section(':', 0, 1) keeps only the first
        // two colon-separated fields, so "a:b:c" is read as "a:b".
        QString ref = value;
        if (!ref.contains(':'))
            ref = "ICON:" + ref;
        // A failed read or decode only sets error; the attribute still counts as handled, and the
        // previous picture stays.
        if (!ReadPackageResource(ref.section(':', 0, 1), data, where) ||
            !m_image.loadFromData(reinterpret_cast<const uchar*>(data.data()), static_cast<int>(data.size())))
            error = QString("picture \"%1\" missing or unreadable").arg(value);
        return true;
    }
    return SWindow::OnAttribute(name, value, loading, error);
}

void SImageWnd::OnPaint(QPainter& p)
{
    const QRect all(QPoint(0, 0), m_widget->size());
    if (m_colorBkgnd.isValid())
        p.fillRect(all, m_colorBkgnd);
    // A skin takes precedence over the "src" picture, and either one is stretched over the whole
    // control.
    if (m_skin)
        m_skin->Draw(p, all, m_frame);
    else if (!m_image.isNull())
        p.drawImage(all, m_image);
}

QSize SImageWnd::GetDesiredSize() const
{
    if (m_skin)
        return m_skin->FrameSize();
    // With neither a skin nor a picture this is an empty size.
    return m_image.size();
}

SAnimateImgWnd::SAnimateImgWnd()
{
    // The 50 ms default matches the fallback used for an unreadable "speed".
    m_timer.setInterval(50);
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
        const int states = m_skin ? m_skin->States() : 1;
        // The frame wraps at the skin's state count, e.g. frame 3 of 4 states goes to 0. max(1, …)
        // prevents modulo by zero, and without a skin the frame stays 0.
        SetFrame((m_frame + 1) % std::max(1, states));
    });
}

void SAnimateImgWnd::Start() { m_timer.start(); }

void SAnimateImgWnd::Stop() { m_timer.stop(); }

bool SAnimateImgWnd::OnAttribute(const QString& name, const QString& value, bool loading, QString& error)
{
    if (name == "speed") {
        // A speed below 1 becomes 1 ms; an unreadable one becomes 50.
        m_timer.setInterval(std::max(1, ParseInt(value).value_or(50)));
        return true;
    }
    if (name == "autostart") {
        m_autoStart = ParseBool(value);
        return true;
    }
    return SImageWnd::OnAttribute(name, value, loading, error);
}

void SAnimateImgWnd::OnChildrenLoaded()
{
    // Starting waits until loading is finished instead of happening when the attribute is parsed.
    if (m_autoStart)
        Start();
}

SButton::SButton() { m_widget->setFocusPolicy(Qt::NoFocus); }

int SButton::DefaultTextFlags() const
{
    return 0x1 | 0x4 | 0x20;  // centred, single line
}

void SButton::OnMousePress(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton || IsDisabled(TRUE))
        return;
    e->accept();
    m_pushed = true;
    Invalidate();
}

void SButton::OnMouseRelease(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    e->accept();
    // A click needs the press to have started on this button and the release to land inside it, so
    // dragging off before releasing cancels the command.
    const bool click = m_pushed && m_widget->rect().contains(e->position().toPoint());
    m_pushed = false;
    Invalidate();
    if (click)
        FireCommand();
}

void SCaption::OnMousePress(QMouseEvent* e)
{
    if (e->button() != Qt::LeftButton)
        return;
    e->accept();
    m_dragging = true;
    // The cursor's offset from the window's corner is kept so that each move keeps the same point
    // of the window under the cursor.
    m_grab = e->globalPosition().toPoint() - m_widget->window()->pos();
}

void SCaption::OnMouseMove(QMouseEvent* e)
{
    if (!m_dragging)
        return;
    e->accept();
    QWidget* top = m_widget->window();
    // A maximised window stays where it is while dragging.
    if (!top->isMaximized())
        top->move(e->globalPosition().toPoint() - m_grab);
}

void SCaption::OnMouseRelease(QMouseEvent* e)
{
    if (m_dragging)
        e->accept();
    m_dragging = false;
}

void SCaption::OnMouseDoubleClick(QMouseEvent* e)
{
    SHostWnd* host = GetHostWnd();
    if (e->button() != Qt::LeftButton || !host || !host->IsResizable())
        return;
    e->accept();
    // The host is asked to restore when zoomed and to maximise otherwise, through the same system
    // command a window menu would send.
    host->SendMessage(WM_SYSCOMMAND, host->IsZoomed() ? SC_RESTORE : SC_MAXIMIZE, 0);
}

SProgress::SProgress() { m_widget->setAttribute(Qt::WA_TransparentForMouseEvents); }

BOOL SProgress::SetValue(int value)
{
    // The upper bound is raised to m_min so std::clamp never gets hi below lo. With min 10 and max
    // 5, any value becomes 10.
    m_value = std::clamp(value, m_min, std::max(m_min, m_max));
    Invalidate();
    return TRUE;
}

void SProgress::SetRange(int min, int max)
{
    m_min = min;
    m_max = max;
    // Reapplies the clamp so the current value fits the new range.
    SetValue(m_value);
}

void SProgress::GetRange(int* min, int* max) const
{
    if (min)
        *min = m_min;
    if (max)
        *max = m_max;
}

bool SProgress::OnAttribute(const QString& name, const QString& value, bool loading, QString& error)
{
    if (name == "bkgndskin" || name == "posskin") {
        FindSkin(value, name == "bkgndskin" ? m_bkgnd : m_posSkin, error);
        return true;
    }
    if (name == "min" || name == "max" || name == "value") {
        auto v = ParseInt(value);
        if (!v) {
            error = QString("%1 \"%2\" unreadable").arg(name, value);
            return true;
        }
        // Attributes apply in document order and every one re-clamps. So value="150" before
        // max="200" is first clamped to the default max 100 and stays 100.
        if (name == "min")
            m_min = *v;
        else if (name == "max")
            m_max = *v;
        else
            m_value = *v;
        SetValue(m_value);
        return true;
    }
    if (name == "showpercent") {
        m_showPercent = ParseBool(value);
        return true;
    }
    return SWindow::OnAttribute(name, value, loading, error);
}

void SProgress::OnPaint(QPainter& p)
{
    const QRect all(QPoint(0, 0), m_widget->size());
    if (m_colorBkgnd.isValid())
        p.fillRect(all, m_colorBkgnd);
    if (m_bkgnd)
        m_bkgnd->Draw(p, all, 0);
    // Differences are taken in long long so a range like INT_MIN to INT_MAX cannot overflow.
    const long long range = static_cast<long long>(m_max) - m_min;
    const long long done = static_cast<long long>(m_value) - m_min;
    if (range > 0 && done > 0) {
        // Filled width is proportional: a 200 px bar with range 0–100 and value 25 fills 50 px.
        const int w = static_cast<int>(all.width() * done / range);
        const QRect pos(0, 0, w, all.height());
        if (m_posSkin)
            m_posSkin->Draw(p, pos, 0);
        else
            p.fillRect(pos, QColor(0x1e, 0x78, 0xd5));
    }
    // The percentage truncates, e.g. 2 of 3 shows "66%". An empty or inverted range shows nothing.
    if (m_showPercent && range > 0)
        DrawText(p, all, QString("%1%").arg(done * 100 / range));
}

QSize SProgress::GetDesiredSize() const { return m_bkgnd ? m_bkgnd->FrameSize() : QSize(100, 16); }

bool SComboBox::OnAttribute(const QString& name, const QString& value, bool loading, QString& error)
{
    if (name == "cursel") {
        // An unreadable index means no selection.
        m_cur = ParseInt(value).value_or(-1);
        return true;
    }
    // Accepted and ignored, since no drop-down is ever shown.
    if (name == "dropdown" || name == "dropheight" || name == "animatetime" || name == "btnskin")
        return true;
    return SWindow::OnAttribute(name, value, loading, error);
}

bool SComboBox::OnSpecialChild(pugi::xml_node node, LoadContext&, bool&)
{
    const std::string tag = node.name();
    if (tag == "items") {
        for (pugi::xml_node item : node.children("item")) {
            // A "text" attribute takes precedence over the element's own text.
            const char* text = item.attribute("text") ? item.attribute("text").value() : item.text().get();
            m_items.push_back(ResolveStringRef(QString::fromUtf8(text)));
        }
    }
    return true;  // the drop-down's own styles are not used
}

void SComboBox::OnPaint(QPainter& p)
{
    const QRect all(QPoint(0, 0), m_widget->size());
    p.fillRect(all, m_colorBkgnd.isValid() ? m_colorBkgnd : QColor(Qt::white));
    p.setPen(QColor(0xa0, 0xa0, 0xa0));
    p.drawRect(all.adjusted(0, 0, -1, -1));
    // An out-of-range selection draws an empty box.
    if (m_cur >= 0 && m_cur < GetCount())
        DrawText(p, all.adjusted(4, 0, -4, 0), m_items[static_cast<size_t>(m_cur)]);
}

}  // namespace SOUI
