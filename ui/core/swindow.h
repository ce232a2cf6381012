#pragma once
// SWindow: one control of a layout. Each control is backed by a Qt widget
// that the layer places, paints and feeds mouse input; the control keeps its
// layout attributes and places its children whenever its size changes.

#include "ui/base/sstring.h"
#include "ui/base/win_types.h"
#include "ui/core/events.h"
#include "ui/resources/layout_pos.h"
#include "ui/resources/skin.h"

#include <QColor>
#include <QFont>
#include <QMargins>
#include <QString>

#include <cwchar>
#include <functional>
#include <memory>
#include <vector>

#include <pugixml.hpp>

class QWidget;
class QPainter;
class QMouseEvent;

// Declares a class to the class system (inside the class, under `public`).
#define SOUI_CLASS_NAME_EX(theClass, baseClass, className, objectType)                                                 \
    static const wchar_t* GetClassName() { return className; }                                                         \
    const wchar_t* GetObjectClass() const override { return className; }                                               \
    BOOL IsClass(LPCWSTR name) const override                                                                          \
    {                                                                                                                  \
        return (name && wcscmp(name, className) == 0) ? TRUE : baseClass::IsClass(name);                               \
    }                                                                                                                  \
    int GetObjectType() const override { return objectType; }
#define SOUI_CLASS_NAME(theClass, baseClass, className)                                                                \
    SOUI_CLASS_NAME_EX(theClass, baseClass, className, SOUI::kObjectTypeWindow)

namespace SOUI {

constexpr int kObjectTypeWindow = 1;

class SHostWnd;
class SWindow;

// Where a layout comes from and what went wrong while loading it.
struct LoadContext {
    QString file;
    QString error;
    bool Fail(const QString& element, const QString& what);
};

class SWindow {
public:
    SWindow();
    virtual ~SWindow();
    SWindow(const SWindow&) = delete;
    SWindow& operator=(const SWindow&) = delete;

    // The class system: a class name per control class; IsClass answers
    // for the class and its bases.
    static const wchar_t* GetClassName() { return L"window"; }
    virtual const wchar_t* GetObjectClass() const { return GetClassName(); }
    virtual BOOL IsClass(LPCWSTR name) const { return name && wcscmp(name, GetClassName()) == 0; }
    virtual int GetObjectType() const { return kObjectTypeWindow; }

    // Tree. InsertChild takes ownership.
    SWindow* GetParent() const { return m_parent; }
    void InsertChild(SWindow* child);
    int GetChildrenCount() const { return static_cast<int>(m_children.size()); }
    SWindow* GetChild(int index) const;
    void DestroyAllChildren();
    // Builds children from the element's child elements (a row template,
    // for example). FALSE, with the reason in ctx, for a faulty layout.
    BOOL InitFromXml(pugi::xml_node node);
    bool CreateChildren(pugi::xml_node node, LoadContext& ctx);
    // Applies the element's style class, attributes and text.
    bool ApplyAttributes(pugi::xml_node node, LoadContext& ctx);

    const wchar_t* GetName() const { return m_name.c_str(); }
    int GetID() const { return m_id; }
    void SetID(int id) { m_id = id; }

    // Depth-first among the descendants; nDeep -1 searches all levels.
    SWindow* FindChildByName(LPCWSTR name, int nDeep = -1) const;
    SWindow* FindChildByID(int id, int nDeep = -1) const;
    template <class T>
    T* FindChildByName2(LPCWSTR name, int nDeep = -1) const
    {
        return dynamic_cast<T*>(FindChildByName(name, nDeep));
    }
    template <class T>
    T* FindChildByID2(int id, int nDeep = -1) const
    {
        return dynamic_cast<T*>(FindChildByID(id, nDeep));
    }

    void SetVisible(BOOL bVisible, BOOL bUpdate = FALSE);
    // Own flag, or with bCheckParent whether it and all its parents are shown.
    BOOL IsVisible(BOOL bCheckParent = FALSE) const;
    void EnableWindow(BOOL bEnable, BOOL bUpdate = FALSE);
    BOOL IsDisabled(BOOL bCheckParent = FALSE) const;

    void SetWindowText(LPCWSTR text);
    void SetWindowTextW(LPCWSTR text) { SetWindowText(text); }
    SStringW GetWindowText() const;

    // Sets a layout attribute at run time; "visible" shows or hides. With
    // bLoading nothing is relaid or repainted. E_FAIL for a value that
    // cannot be used, S_FALSE for an attribute the control does not know.
    HRESULT SetAttribute(LPCWSTR name, LPCWSTR value, BOOL bLoading = FALSE);

    ULONG_PTR GetUserData() const { return m_userData; }
    ULONG_PTR SetUserData(ULONG_PTR data)
    {
        const ULONG_PTR old = m_userData;
        m_userData = data;
        return old;
    }

    SEventSet* GetEventSet() { return &m_events; }
    BOOL SubscribeEvent(int eventId, const Subscriber& s) { return m_events.subscribeEvent(eventId, s) ? TRUE : FALSE; }
    // Subscribers first; when none handled it, the host window's _HandleEvent.
    BOOL FireEvent(EventArgs& evt);
    BOOL FireCommand();

    // Rectangle in the host window's client coordinates.
    void GetWindowRect(LPRECT rc) const;
    QRect GetHostRect() const;

    QWidget* Widget() const { return m_widget; }
    SkinPtr GetSkin() const { return m_skin; }
    SHostWnd* GetHostWnd() const;

    void Invalidate();
    // Places this control again in its parent and its own children.
    void RequestRelayout();
    // Places the children inside the client area.
    virtual void UpdateChildrenPosition();

    // Called by the backing widget.
    virtual void OnPaint(QPainter& p);
    virtual void OnMousePress(QMouseEvent* e);
    virtual void OnMouseRelease(QMouseEvent* e);
    virtual void OnMouseMove(QMouseEvent* e);
    virtual void OnMouseDoubleClick(QMouseEvent* e);
    virtual void OnMouseEnter();
    virtual void OnMouseLeave();
    virtual void OnResized();

    // The size the content wants (text, image), used by two-coordinate pos.
    virtual QSize GetDesiredSize() const;

protected:
    // Adopts a widget made by a subclass instead of the default one.
    explicit SWindow(QWidget* widget);

    // Handles one attribute; false for an unknown one. A non-empty error
    // means the value is faulty.
    virtual bool OnAttribute(const QString& name, const QString& value, bool loading, QString& error);
    // Lets a control take a child element itself (header, template, page);
    // true when taken.
    virtual bool OnSpecialChild(pugi::xml_node node, LoadContext& ctx, bool& ok);
    virtual void OnChildrenLoaded() {}
    // 0 normal, 1 hover, 2 pushed, 3 disabled.
    virtual int SkinState() const;
    virtual int DefaultTextFlags() const;

    QRect ClientRect() const;
    QFont Font() const { return m_font; }
    QColor TextColor() const;
    void DrawText(QPainter& p, const QRect& rc, const QString& text) const;
    int TextFlags() const;
    bool ApplyOne(const QString& name, const QString& value, bool loading, QString& error);
    void LayoutNow();
    void PlaceChildWidget(SWindow* child, const QRect& rect);
    void ApplyWidgetVisibility();
    void ForEachFloatingDescendant(const std::function<void(SWindow*)>& fn);

    QWidget* m_widget = nullptr;
    SWindow* m_parent = nullptr;
    std::vector<std::unique_ptr<SWindow>> m_children;
    SHostWnd* m_host = nullptr;  // set on the root only

    std::wstring m_name;
    int m_id = 0;
    QString m_text;
    ULONG_PTR m_userData = 0;
    SEventSet m_events;

    PosSpec m_pos;
    SizeValue m_width;
    SizeValue m_height;
    double m_offsetX = 0;
    double m_offsetY = 0;
    QMargins m_margin;   // non-client border; children lie inside it
    QMargins m_padding;  // around the text only
    int m_maxWidth = -1;

    QColor m_colorBkgnd;
    QColor m_colorText;
    QColor m_colorTextHover;
    QColor m_colorTextDisable;
    QFont m_font;
    QString m_fontSpec;
    SkinPtr m_skin;
    int m_textMode = -1;  // DT_* bits; -1: the control's default
    int m_align = -1;     // Qt horizontal alignment, -1: from the text mode
    int m_valign = -1;
    bool m_multiLines = false;
    bool m_clipClient = false;
    int m_interHeight = 0;

    bool m_visible = true;
    bool m_disabled = false;
    bool m_hover = false;
    bool m_pushed = false;
    QSize m_laidOutSize{-1, -1};

    friend class SHostWnd;
    friend class SLayoutFactory;
};

// Cast by class, as the framework's sobj_cast does.
template <class T>
T* sobj_cast(SWindow* w)
{
    return dynamic_cast<T*>(w);
}

}  // namespace SOUI
