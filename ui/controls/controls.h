#pragma once
// The simple controls of the layout dialect: text, image, buttons, caption,
// animated image, progress bar and combo box.

#include "ui/core/swindow.h"

#include <QPoint>
#include <QTimer>

#include <memory>

namespace SOUI {

class SStatic : public SWindow {
public:
    SOUI_CLASS_NAME(SStatic, SWindow, L"text")
    SStatic();
};

class SImageWnd : public SWindow {
public:
    SOUI_CLASS_NAME(SImageWnd, SWindow, L"img")
    SImageWnd();
    void SetSkin(SkinPtr skin, int frame = 0);
    int GetFrame() const { return m_frame; }
    void SetFrame(int frame);
    void OnPaint(QPainter& p) override;
    QSize GetDesiredSize() const override;

protected:
    bool OnAttribute(const QString& name, const QString& value, bool loading, QString& error) override;

    int m_frame = 0;
    QImage m_image;  // an icon picture given by "src"
};

// Animated frames of its skin, one frame every "speed" milliseconds.
class SAnimateImgWnd : public SImageWnd {
public:
    SOUI_CLASS_NAME(SAnimateImgWnd, SImageWnd, L"animateimg")
    SAnimateImgWnd();
    void Start();
    void Stop();
    bool IsPlaying() const { return m_timer.isActive(); }

protected:
    bool OnAttribute(const QString& name, const QString& value, bool loading, QString& error) override;
    void OnChildrenLoaded() override;

private:
    QTimer m_timer;
    bool m_autoStart = false;
};

// A push button: its skin follows normal, hover, pushed and disabled; a
// click fires the command event.
class SButton : public SWindow {
public:
    SOUI_CLASS_NAME(SButton, SWindow, L"button")
    SButton();
    void OnMousePress(QMouseEvent* e) override;
    void OnMouseRelease(QMouseEvent* e) override;

protected:
    int DefaultTextFlags() const override;
};

class SImageButton : public SButton {
public:
    SOUI_CLASS_NAME(SImageButton, SButton, L"imgbtn")
};

// Dragging it moves the window; a double click maximises or restores a
// resizable window.
class SCaption : public SWindow {
public:
    SOUI_CLASS_NAME(SCaption, SWindow, L"caption")
    void OnMousePress(QMouseEvent* e) override;
    void OnMouseMove(QMouseEvent* e) override;
    void OnMouseRelease(QMouseEvent* e) override;
    void OnMouseDoubleClick(QMouseEvent* e) override;

private:
    bool m_dragging = false;
    QPoint m_grab;
};

class SProgress : public SWindow {
public:
    SOUI_CLASS_NAME(SProgress, SWindow, L"progress")
    SProgress();
    // Clamped to the range.
    BOOL SetValue(int value);
    int GetValue() const { return m_value; }
    void SetRange(int min, int max);
    void GetRange(int* min, int* max) const;
    void OnPaint(QPainter& p) override;
    QSize GetDesiredSize() const override;

protected:
    bool OnAttribute(const QString& name, const QString& value, bool loading, QString& error) override;

private:
    int m_min = 0;
    int m_max = 100;
    int m_value = 0;
    bool m_showPercent = false;
    SkinPtr m_bkgnd;
    SkinPtr m_posSkin;
};

// Shows the chosen item's text; its list is kept but never dropped down.
class SComboBox : public SWindow {
public:
    SOUI_CLASS_NAME(SComboBox, SWindow, L"combobox")
    int GetCount() const { return static_cast<int>(m_items.size()); }
    int GetCurSel() const { return m_cur; }
    void OnPaint(QPainter& p) override;

protected:
    bool OnAttribute(const QString& name, const QString& value, bool loading, QString& error) override;
    bool OnSpecialChild(pugi::xml_node node, LoadContext& ctx, bool& ok) override;

private:
    std::vector<QString> m_items;
    int m_cur = -1;
};

}  // namespace SOUI
