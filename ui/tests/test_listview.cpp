// The multi-column list view with an adapter: rows from the template,
// columns under their header items, sort flags and reference counting.

#include "test_package.h"

#include "ui/souistd.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollBar>
#include <QTest>
#include <QWheelEvent>
#include <QWidget>

#include <algorithm>
#include <cstdio>

using namespace SOUI;

namespace {

class TestAdapter : public SMcAdapterBase {
public:
    explicit TestAdapter(bool* deleted) : m_deleted(deleted) {}
    ~TestAdapter() override { *m_deleted = true; }

    int getCount() override { return static_cast<int>(rows.size()); }
    void getView(int position, SWindow* pItem, pugi::xml_node xmlTemplate) override
    {
        if (pItem->GetChildrenCount() == 0)
            pItem->InitFromXml(xmlTemplate);
        const auto& row = rows[static_cast<size_t>(position) % rows.size()];
        pItem->FindChildByName(L"txt_name")->SetWindowText(row.first.c_str());
        pItem->FindChildByName(L"txt_value")->SetWindowText(row.second.c_str());
        SWindow* btn = pItem->FindChildByName(L"btn_row");
        btn->SetUserData(static_cast<ULONG_PTR>(position));
        btn->GetEventSet()->subscribeEvent(EVT_CMD, Subscriber(&TestAdapter::OnButton, this));
        ++views;
    }
    SStringW GetColumnName(int iCol) const override
    {
        SStringW s;
        s.Format(L"col%d", iCol + 1);
        return s;
    }
    bool OnSort(int iCol, SHDSORTFLAG* flags, int nCols) override
    {
        if (iCol == 2)
            return false;
        const SHDSORTFLAG now = flags[iCol];
        const SHDSORTFLAG next = now == ST_NULL ? ST_UP : now == ST_UP ? ST_DOWN : now == ST_DOWN ? ST_UP : now;
        for (int i = 0; i < nCols; ++i)
            flags[i] = ST_NULL;
        flags[iCol] = next;
        std::sort(rows.begin(), rows.end(), [&](const auto& a, const auto& b) {
            const auto& x = iCol == 0 ? a.first : a.second;
            const auto& y = iCol == 0 ? b.first : b.second;
            return next == ST_UP ? x > y : x < y;
        });
        return true;
    }
    bool OnButton(EventArgs* e)
    {
        clicks.push_back(static_cast<int>(e->sender->GetUserData()));
        return true;
    }
    void Changed() { notifyDataSetChanged(); }
    void ItemChanged(int position) { notifyItemDataChanged(position); }

    std::vector<std::pair<std::wstring, std::wstring>> rows;
    std::vector<int> clicks;
    int views = 0;

private:
    bool* m_deleted;
};

// The test package's list window, shown.
struct ListWindow {
    SHostWnd host{L"xml_list"};
    SMCListView* lv = nullptr;
    bool Show()
    {
        if (host.Create(nullptr) == nullptr)
            return false;
        host.ShowWindow(SW_SHOW);
        lv = host.FindChildByName2<SMCListView>(L"mclv_test");
        return lv != nullptr;
    }
};

QString RowText(SMCListView* lv, int row, const wchar_t* name)
{
    return QString::fromStdWString(lv->GetItemPanel(row)->FindChildByName(name)->GetWindowText());
}

}  // namespace

TEST(ListView, RowsColumnsSortingAndOwnership)
{
    TestPackage pkg;
    ListWindow w;
    ASSERT_TRUE(w.Show()) << w.host.GetLoadError().toStdString();
    SMCListView* lv = w.lv;
    ASSERT_EQ(lv->GetColumnCount(), 3);
    EXPECT_EQ(lv->GetColumnText(0), QString("名称"));
    EXPECT_EQ(lv->GetColumnWidth(1), 120);

    bool deleted = false;
    auto* adapter = new TestAdapter(&deleted);
    EXPECT_EQ(adapter->AddRef(), 2);  // starts at 1
    adapter->Release();
    adapter->rows = {{L"b", L"2"}, {L"a", L"3"}, {L"c", L"1"}};
    lv->SetAdapter(adapter);
    adapter->Release();  // the list view owns it now
    EXPECT_FALSE(deleted);
    EXPECT_EQ(lv->GetAdapter(), adapter);

    ASSERT_NE(lv->GetItemPanel(2), nullptr);
    EXPECT_EQ(lv->GetItemPanel(3), nullptr);
    EXPECT_EQ(RowText(lv, 0, L"txt_name"), QString("b"));
    // Column windows lie under their header items, rows one item height apart.
    SWindow* row1 = lv->GetItemPanel(1);
    const QRect col2 = row1->FindChildByName(L"col2")->GetHostRect();
    const QRect col3 = row1->FindChildByName(L"col3")->GetHostRect();
    EXPECT_EQ(col2.width(), 120);
    EXPECT_EQ(col3.left() - col2.left(), 120);
    EXPECT_EQ(col3.top() - lv->GetItemPanel(0)->FindChildByName(L"col3")->GetHostRect().top(), 40);
    EXPECT_EQ(row1->FindChildByName(L"txt_value")->GetHostRect().left(), col2.left() + 5);

    // Sort flags: 0 -> 1 -> 2 -> 1 on one column, another column starts anew.
    const SHDSORTFLAG expected[] = {ST_UP, ST_DOWN, ST_UP};
    for (SHDSORTFLAG f : expected) {
        lv->ClickHeader(0);
        EXPECT_EQ(lv->GetSortFlag(0), f);
    }
    EXPECT_EQ(RowText(lv, 0, L"txt_name"), QString("c"));  // descending after flag 1
    lv->ClickHeader(1);
    EXPECT_EQ(lv->GetSortFlag(0), ST_NULL);
    EXPECT_EQ(lv->GetSortFlag(1), ST_UP);
    EXPECT_EQ(RowText(lv, 0, L"txt_value"), QString("3"));
    // The unsortable column changes nothing.
    lv->ClickHeader(2);
    EXPECT_EQ(lv->GetSortFlag(1), ST_UP);
    EXPECT_EQ(lv->GetSortFlag(2), ST_NULL);

    // A header click with the mouse sorts too.
    QTest::mouseClick(lv->Widget(), Qt::LeftButton, {}, QPoint(150, 15));
    EXPECT_EQ(lv->GetSortFlag(1), ST_DOWN);

    // Dragging the line after a header item changes that column's width;
    // the rows follow.
    QTest::mousePress(lv->Widget(), Qt::LeftButton, {}, QPoint(100, 15));
    QTest::mouseMove(lv->Widget(), QPoint(140, 15));
    QTest::mouseRelease(lv->Widget(), Qt::LeftButton, {}, QPoint(140, 15));
    EXPECT_EQ(lv->GetColumnWidth(0), 140);
    EXPECT_EQ(lv->GetSortFlag(0), ST_NULL);  // no sort from the drag
    EXPECT_EQ(lv->GetItemPanel(0)->FindChildByName(L"col2")->GetHostRect().left(), lv->GetHostRect().left() + 140);

    // Data changes reach the view; row buttons are subscribed once per fill
    // but one click is handled once.
    adapter->rows.push_back({L"d", L"0"});
    adapter->Changed();
    ASSERT_NE(lv->GetItemPanel(3), nullptr);
    adapter->Changed();
    SWindow* btn = lv->GetItemPanel(3)->FindChildByName(L"btn_row");
    EXPECT_EQ(btn->GetEventSet()->SubscriberCount(EVT_CMD), 1u);
    QTest::mouseClick(btn->Widget(), Qt::LeftButton, {}, btn->Widget()->rect().center());
    EXPECT_EQ(adapter->clicks, std::vector<int>{3});

    lv->SetAdapter(nullptr);
    EXPECT_TRUE(deleted);
}

TEST(ListView, TheViewReleasesItsAdapterWhenDestroyed)
{
    TestPackage pkg;
    bool deleted = false;
    {
        SHostWnd host(L"xml_list");
        ASSERT_NE(host.Create(nullptr), nullptr);
        auto* adapter = new TestAdapter(&deleted);
        host.FindChildByName2<SMCListView>(L"mclv_test")->SetAdapter(adapter);
        adapter->Release();
        EXPECT_FALSE(deleted);
    }
    EXPECT_TRUE(deleted);
}

TEST(ListView, ALongListHasWindowsOnlyForTheRowsInViewAndReusesThem)
{
    TestPackage pkg;
    ListWindow w;
    ASSERT_TRUE(w.Show()) << w.host.GetLoadError().toStdString();
    SMCListView* lv = w.lv;
    bool deleted = false;
    auto* adapter = new TestAdapter(&deleted);
    constexpr int kRows = 10000;
    for (int i = 0; i < kRows; ++i) {
        wchar_t name[16];
        std::swprintf(name, 16, L"r%05d", i);
        adapter->rows.push_back({name, std::to_wstring(kRows - i)});
    }
    lv->SetAdapter(adapter);
    adapter->Release();

    // 370 pixels of rows 40 high: ten rows in view, two more either side.
    EXPECT_GE(lv->GetRowWindowCount(), 10);
    EXPECT_LE(lv->GetRowWindowCount(), 15);
    EXPECT_LE(adapter->views, 15);
    EXPECT_EQ(RowText(lv, 0, L"txt_name"), QString("r00000"));
    EXPECT_EQ(lv->GetItemPanel(5000), nullptr);

    // Scrolling anywhere binds the rows that come into view to the same
    // windows, placed inside the list.
    for (int p : {5000, 9999, 0, 7777, 5000}) {
        lv->EnsureVisible(p);
        ASSERT_NE(lv->GetItemPanel(p), nullptr) << p;
        wchar_t name[16];
        std::swprintf(name, 16, L"r%05d", p);
        EXPECT_EQ(RowText(lv, p, L"txt_name"), QString::fromWCharArray(name));
        const QRect row = lv->GetItemPanel(p)->GetHostRect();
        EXPECT_GE(row.top(), lv->GetHostRect().top() + 30);
        EXPECT_LE(row.bottom(), lv->GetHostRect().bottom());
    }
    const int windows = lv->GetRowWindowCount();
    EXPECT_LE(windows, 15);
    for (int p = 0; p < kRows; p += 97)
        lv->EnsureVisible(p);
    EXPECT_EQ(lv->GetRowWindowCount(), windows);

    // The wheel over the rows scrolls the list (Qt hands a wheel turned
    // over a row to the rows' view, where it is sent here).
    lv->EnsureVisible(5000);  // at the top of the view
    SWindow* anyRow = lv->GetItemPanel(5005);
    ASSERT_NE(anyRow, nullptr);
    const int before = anyRow->GetHostRect().top();
    QWheelEvent wheel(QPointF(10, 10), anyRow->Widget()->mapToGlobal(QPointF(10, 10)), QPoint(), QPoint(0, -120),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(anyRow->Widget()->parentWidget(), &wheel);
    ASSERT_NE(lv->GetItemPanel(5005), nullptr);
    EXPECT_LT(lv->GetItemPanel(5005)->GetHostRect().top(), before);
    lv->EnsureVisible(5000);

    // A row's button reports its own position.
    SWindow* btn = lv->GetItemPanel(5000)->FindChildByName(L"btn_row");
    QTest::mouseClick(btn->Widget(), Qt::LeftButton, {}, btn->Widget()->rect().center());
    EXPECT_EQ(adapter->clicks, std::vector<int>{5000});
    EXPECT_EQ(btn->GetEventSet()->SubscriberCount(EVT_CMD), 1u);

    // The selection follows the position, not the window.
    lv->SetSel(5001);
    lv->EnsureVisible(0);
    for (int p = 0; p < 10; ++p)
        EXPECT_FALSE(lv->GetItemPanel(p)->Selected()) << p;
    lv->EnsureVisible(5001);
    EXPECT_TRUE(lv->GetItemPanel(5001)->Selected());
    EXPECT_FALSE(lv->GetItemPanel(5000)->Selected());

    // One row's change binds that row alone, and only while it is shown.
    adapter->rows[5000].first = L"changed";
    int views = adapter->views;
    adapter->ItemChanged(5000);
    EXPECT_EQ(adapter->views, views + 1);
    EXPECT_EQ(RowText(lv, 5000, L"txt_name"), QString("changed"));
    adapter->ItemChanged(0);
    EXPECT_EQ(adapter->views, views + 1);

    // Sorting binds the rows in view to their new records.
    lv->ClickHeader(0);  // descending by name: "r09999" first, "changed" last
    EXPECT_EQ(RowText(lv, 5000, L"txt_name"), QString("r04998"));
    lv->EnsureVisible(0);
    EXPECT_EQ(RowText(lv, 0, L"txt_name"), QString("r09999"));
    EXPECT_EQ(lv->GetRowWindowCount(), windows);
    lv->SetAdapter(nullptr);
    EXPECT_TRUE(deleted);
}
