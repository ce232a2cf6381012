/*
 * Builds a top-level window from a package layout. The constructor pairs the SWindow root with a
 * frameless HostWidget; Create reads and parses the layout XML, applies the document element's
 * window attributes and then the <root> element's attributes and children, registers a message
 * handle and sends WM_CREATE. The widget reports resizes, state changes and close requests back to
 * the host, which turns them into WM_SIZE and WM_CLOSE; Detach cuts that link while the host is
 * being destroyed.
 */
#include "ui/core/host_wnd.h"

#include "ui/base/text_util.h"
#include "ui/core/app.h"
#include "ui/core/edge_resizer.h"
#include "ui/core/swidget.h"
#include "ui/core/ui_context.h"
#include "ui/resources/attr_parse.h"
#include "ui/resources/icon_handle.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDebug>

namespace SOUI {

class HostWidget : public SWidget {
public:
    HostWidget(SWindow* root, SHostWnd* host) : SWidget(root), m_host(host)
    {
        // Frameless, so the window has no system frame; the border resize comes from an
        // EdgeResizer when the layout asks for one.
        setWindowFlags(Qt::Window | Qt::FramelessWindowHint);
    }
    void Detach()
    {
        SWidget::Detach();
        // Once cleared, widget events stop calling into the host.
        m_host = nullptr;
    }

protected:
    void resizeEvent(QResizeEvent* e) override
    {
        SWidget::resizeEvent(e);
        if (m_host)
            m_host->OnHostResized();
    }
    void changeEvent(QEvent* e) override
    {
        QWidget::changeEvent(e);
        // A state change covers minimizing and maximizing, which OnHostResized reports even when
        // the size stays the same.
        if (e->type() == QEvent::WindowStateChange && m_host)
            m_host->OnHostResized();
    }
    void closeEvent(QCloseEvent* e) override
    {
        // The message map decides; by default WM_CLOSE destroys the window.
        e->ignore();
        if (m_host)
            m_host->OnHostCloseRequest();
    }

private:
    SHostWnd* m_host;
};

SHostWnd::SHostWnd(LPCWSTR pszResName) : SWindow(new HostWidget(this, this)), m_resName(pszResName ? pszResName : L"")
{
    m_host = this;
    m_topWidget = m_widget;
}

SHostWnd::~SHostWnd()
{
    // Unregistered so that the handle no longer resolves to this object.
    if (m_hWnd) {
        UnregisterMessageTarget(m_hWnd);
        m_hWnd = nullptr;
    }
    // Detached before hiding, so events caused by the hide do not reach the host being destroyed.
    static_cast<HostWidget*>(m_widget)->Detach();
    m_widget->hide();
}

HWND SHostWnd::Create(HWND, int x, int y, int cx, int cy)
{
    // A second Create returns the existing handle without loading the layout again.
    if (m_hWnd)
        return m_hWnd;
    DestroyAllChildren();  // a window created again starts from its layout
    QString name = ToQt(m_resName);
    // Example: "main" becomes "LAYOUT:main", while a name that already has a colon is kept as it
    // is.
    if (!name.contains(':'))
        name = "LAYOUT:" + name;
    LoadContext ctx;
    std::string data;
    if (!ReadPackageResource(name, data, ctx.file)) {
        m_loadError = QString("layout \"%1\" not found").arg(name);
        qWarning().noquote() << m_loadError;
        return nullptr;
    }
    m_layoutDoc = std::make_unique<pugi::xml_document>();
    const pugi::xml_parse_result r = m_layoutDoc->load_buffer(data.data(), data.size());
    if (!r) {
        m_loadError = QString("%1: malformed XML at offset %2: %3").arg(ctx.file).arg(r.offset).arg(r.description());
        qWarning().noquote() << m_loadError;
        return nullptr;
    }
    m_layoutRoot = m_layoutDoc->document_element();
    pugi::xml_node root = m_layoutRoot.child("root");
    bool ok = ApplyHostAttributes(m_layoutRoot, ctx);
    // A layout without a <root> child fails even when the host attributes were read.
    if (ok && !root)
        ok = ctx.Fail(QString("<%1>").arg(QString::fromUtf8(m_layoutRoot.name())), "no <root> element");
    ok = ok && ApplyAttributes(root, ctx) && CreateChildren(root, ctx);
    if (!ok) {
        m_loadError = ctx.error;
        qWarning().noquote() << m_loadError;
        // On failure the children built so far are removed, so a failed Create leaves no
        // half-built tree.
        DestroyAllChildren();
        return nullptr;
    }
    OnChildrenLoaded();
    if (cx > 0 && cy > 0)
        m_widget->resize(cx, cy);
    if (x || y)
        m_widget->move(x, y);
    LayoutNow();
    // The handle is registered only after the layout loaded, and before WM_CREATE, since
    // SendMessage goes through the handle.
    m_hWnd = RegisterMessageTarget(this);
    SendMessage(WM_CREATE, 0, 0);
    // Sends the first WM_SIZE: m_lastSizeType starts at 0xFFFF, which matches none of the size
    // types.
    OnHostResized();
    return m_hWnd;
}

bool SHostWnd::ApplyHostAttributes(pugi::xml_node soui, LoadContext& ctx)
{
    int w = 0, h = 0;
    // A 4-pixel resize border unless the layout sets "margin".
    QMargins border(4, 4, 4, 4);
    for (pugi::xml_attribute a : soui.attributes()) {
        const QString n = QString::fromUtf8(a.name()).toLower();
        const QString v = QString::fromUtf8(a.value());
        if (n == "name") {
            m_widget->setObjectName(v);
        } else if (n == "title") {
            m_widget->setWindowTitle(ResolveStringRef(v));
        } else if (n == "width" || n == "height") {
            auto iv = ParseInt(v);
            if (!iv)
                return ctx.Fail("<SOUI>", QString("%1 \"%2\" unreadable").arg(n, v));
            (n == "width" ? w : h) = *iv;
        } else if (n == "minsize") {
            auto l = ParseIntList(v);
            if (l && l->size() == 2)
                m_widget->setMinimumSize((*l)[0], (*l)[1]);
        } else if (n == "margin") {
            // An unreadable margin keeps the previous value.
            border = ParseMargins(v).value_or(border);
        } else if (n == "resizable" || n == "resize") {
            m_resizable = ParseBool(v);
        } else if (n == "translucent") {
            m_widget->setAttribute(Qt::WA_TranslucentBackground, ParseBool(v));
        } else if (n == "wndtype") {
            m_appMain = v.toLower() == "appmain";
        } else if (n == "toolwindow") {
            if (ParseBool(v))
                m_widget->setWindowFlag(Qt::Tool, true);
        } else if (n == "bigicon" || n == "smallicon") {
            if (SApplication* app = SApplication::getSingletonPtr()) {
                const QString icon = v.section(':', 0, 0);
                // The value is "name:size", for example "icon:32"; without a size part the size is
                // 0.
                const int size = v.section(':', 1, 1).toInt();
                if (HICON hi = app->LoadIcon(icon.toStdWString().c_str(), size, size)) {
                    // bigicon always sets the window icon, and smallicon sets it only while none
                    // is set yet.
                    if (n == "bigicon" || m_widget->windowIcon().isNull())
                        m_widget->setWindowIcon(hi->icon);
                    DestroyIcon(hi);
                }
            }
        }
    }
    if (w > 0 && h > 0)
        m_widget->resize(w, h);
    // The resizer's QObject parent is the widget, so it is deleted with the widget.
    if (m_resizable)
        new EdgeResizer(m_widget, border);
    return true;
}

BOOL SHostWnd::_HandleEvent(EventArgs*) { return FALSE; }

BOOL SHostWnd::ProcessWindowMessage(HWND, UINT, WPARAM, LPARAM, LRESULT&, DWORD) { return FALSE; }

void SHostWnd::OnHostResized()
{
    if (!m_hWnd)
        return;
    // Minimized takes precedence over maximized, and anything else counts as restored.
    const UINT type = m_widget->isMinimized()   ? SIZE_MINIMIZED
                      : m_widget->isMaximized() ? SIZE_MAXIMIZED
                                                : SIZE_RESTORED;
    const QSize s = m_widget->size();
    // WM_SIZE is sent only when the size type or the size has changed since the last one.
    if (type == m_lastSizeType && s == m_lastSize)
        return;
    m_lastSizeType = type;
    m_lastSize = s;
    SendMessage(WM_SIZE, type, MAKELPARAM(s.width(), s.height()));
}

void SHostWnd::OnHostCloseRequest()
{
    if (m_hWnd)
        SendMessage(WM_CLOSE, 0, 0);
}

void SHostWnd::OnWindowDestroyed()
{
    // Destroying the window marked wndtype="appmain" asks the application to quit with code 0.
    if (m_appMain && SApplication::getSingletonPtr())
        SApplication::getSingleton().RequestQuit(0);
}

}  // namespace SOUI

HWND GetActiveWindow()
{
    QWidget* w = QApplication::activeWindow();
    auto* hw = dynamic_cast<SOUI::SWidget*>(w);
    // Null when the active window is not a layer widget or its widget has no owner.
    if (!hw || !hw->Owner())
        return nullptr;
    auto* host = hw->Owner()->GetHostWnd();
    return host ? host->m_hWnd : nullptr;
}
