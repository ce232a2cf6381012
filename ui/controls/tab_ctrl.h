#pragma once
// Tab control: pages (<page title=...>) of which one is shown, with a strip
// of tab headers on the top or (tabAlign "left") on the left. A tab height
// or width of 0 hides the strip.

#include "ui/core/swindow.h"

namespace SOUI {

class STabPage : public SWindow {
public:
    SOUI_CLASS_NAME(STabPage, SWindow, L"page")
    const QString& Title() const { return m_title; }

protected:
    bool OnAttribute(const QString& name, const QString& value, bool loading, QString& error) override;

private:
    QString m_title;
};

class STabCtrl : public SWindow {
public:
    SOUI_CLASS_NAME(STabCtrl, SWindow, L"tabctrl")

    int GetItemCount() const { return GetChildrenCount(); }
    int GetCurSel() const { return m_cur; }
    BOOL SetCurSel(int index);
    STabPage* GetPage(int index) const;

    void UpdateChildrenPosition() override;
    void OnPaint(QPainter& p) override;
    void OnMousePress(QMouseEvent* e) override;

protected:
    bool OnAttribute(const QString& name, const QString& value, bool loading, QString& error) override;
    bool OnSpecialChild(pugi::xml_node node, LoadContext& ctx, bool& ok) override;
    void OnChildrenLoaded() override;
    int DefaultTextFlags() const override { return 0x1 | 0x4 | 0x20; }  // centred

private:
    QRect TabRect(int index) const;
    QRect PageRect() const;

    int m_cur = 0;
    bool m_left = false;
    int m_tabWidth = 0;
    int m_tabHeight = 0;
    int m_tabPos = 0;
    int m_interSize = 0;
    SkinPtr m_tabSkin;
};

}  // namespace SOUI
