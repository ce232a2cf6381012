#pragma once
// Multi-column list view: a header of sortable columns and rows built from
// the row template. Row windows exist only for the rows in view and a few
// beyond; scrolling binds them to other positions through the adapter's
// getView, so a list of any length costs a screenful of windows. Column i
// of a row is the row's child named by the adapter's GetColumnName(i),
// placed under header item i.

#include "ui/controls/adapter.h"
#include "ui/core/swindow.h"

#include <memory>
#include <vector>

class QAbstractScrollArea;

namespace SOUI {

class SMCListView;

// One row of the list.
class SItemPanel : public SWindow {
public:
    SItemPanel(SMCListView* list, QWidget* container);
    void UpdateChildrenPosition() override;
    void OnPaint(QPainter& p) override;
    void OnMousePress(QMouseEvent* e) override;
    bool Selected() const { return m_selected; }
    void SetSelected(bool s);
    // The adapter position the row shows; -1 while the window is unused.
    int Position() const { return m_position; }
    void SetPosition(int position) { m_position = position; }

private:
    SMCListView* m_list;
    bool m_selected = false;
    int m_position = -1;
};

class SMCListView : public SWindow, private ILvDataSetObserver {
public:
    SOUI_CLASS_NAME(SMCListView, SWindow, L"mclistview")
    SMCListView();
    ~SMCListView() override;

    // Takes its own reference and drops the one of the adapter it replaces.
    BOOL SetAdapter(IMcAdapter* adapter);
    IMcAdapter* GetAdapter() const { return m_adapter; }

    int GetColumnCount() const { return static_cast<int>(m_columns.size()); }
    int GetColumnWidth(int col) const;
    QString GetColumnText(int col) const;
    SHDSORTFLAG GetSortFlag(int col) const;
    // What a click on header item col does.
    void ClickHeader(int col);
    int GetItemHeight() const { return m_itemHeight; }
    // The row window of a position while the list shows it (in view or
    // within a few rows of the view), or null.
    SItemPanel* GetItemPanel(int position) const;
    // Scrolls so that the row at position is in view.
    void EnsureVisible(int position);
    // The row windows made so far, in use or kept for reuse.
    int GetRowWindowCount() const { return static_cast<int>(m_rows.size()); }
    int GetSel() const { return m_selected; }
    void SetSel(int position);
    const QColor& HoverColor() const { return m_colorHover; }
    const QColor& SelectedColor() const { return m_colorSelected; }

    void UpdateChildrenPosition() override;
    void OnPaint(QPainter& p) override;
    void OnMousePress(QMouseEvent* e) override;
    void OnMouseMove(QMouseEvent* e) override;
    void OnMouseRelease(QMouseEvent* e) override;

protected:
    bool OnAttribute(const QString& name, const QString& value, bool loading, QString& error) override;
    bool OnSpecialChild(pugi::xml_node node, LoadContext& ctx, bool& ok) override;

private:
    static constexpr int kDividerGrip = 3;  // pixels either side of a column's right edge
    static constexpr int kRowMargin = 2;    // rows bound beyond each edge of the view
    struct Column {
        QString text;
        int width = 100;
        SHDSORTFLAG sort = ST_NULL;
    };
    void onChanged() override;
    void onInvalidated() override;
    void onItemChanged(int position) override;
    // Binds every row in view again (the data or its order changed).
    void RefreshRows();
    // Sets the scroll ranges and places the rows in view, binding those that
    // come into view; with rebind, every row in view is bound again.
    void LayoutRows(bool rebind = false);
    // The header column at x, and whether x is on the line after it; -1
    // beyond the last column.
    int HeaderHit(int x, bool& onDivider) const;
    bool LoadHeader(pugi::xml_node header, LoadContext& ctx);

    IMcAdapter* m_adapter = nullptr;
    std::vector<Column> m_columns;
    std::vector<std::unique_ptr<SItemPanel>> m_rows;  // in use and for reuse
    QAbstractScrollArea* m_scroll = nullptr;
    int m_count = 0;
    bool m_laying = false;
    pugi::xml_document m_template;
    int m_headerHeight = 30;
    int m_itemHeight = 30;
    int m_selected = -1;
    int m_resizing = -1;
    int m_resizeStartX = 0;
    int m_resizeStartWidth = 0;
    bool m_sortHeader = true;
    SkinPtr m_headerSkin;
    SkinPtr m_sortSkin;
    QColor m_headerBkgnd;
    QFont m_headerFont;
    int m_headerAlign = Qt::AlignHCenter;
    QColor m_colorHover;
    QColor m_colorSelected;
};

}  // namespace SOUI
