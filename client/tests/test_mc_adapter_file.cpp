// The recordings list's adapter: merging, sorting, keys, and rows filled from
// the row template of the client's own main-window layout.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "client/core/client_messages.h"
#include "client/gui/mc_adapter_file.h"
#include "common/text_codec.h"
#include "message_recorder.h"
#include "ui/controls/controls.h"
#include "ui/core/app.h"
#include "ui/core/swindow.h"
#include "ui/resources/res_provider.h"

using FILEINFO = CMcAdapterFile::FILEINFO;

namespace {

// Rec fixes vendor and user to "V" and "U", so a row's file name depends only on its device and
// CreateTime. For example, Rec(L"202403050709", L"B") is the row that FindItemByFileName finds as
// "B_V_U_202403050709.bin".
FILEINFO Rec(const wchar_t* time, const wchar_t* dev, const wchar_t* updated = L"", const wchar_t* status = L"")
{
    FILEINFO r;
    r.CreateTime = time;
    r.DeviceName = dev;
    r.VendorID = L"V";
    r.UserID = L"U";
    r.UpdateTime = updated;
    r.UpdateStatus = status;
    return r;
}

// Counter counts the adapter's onChanged calls. The merge test expects two of them after its two
// merges and its one status change.
struct Counter : SOUI::ILvDataSetObserver {
    int changed = 0;
    void onChanged() override { ++changed; }
    void onInvalidated() override {}
};

// The adapter is reference counted: the test holds the one reference.
struct AdapterRef {
    // The adapter starts with the single reference that new gives it, and the destructor's Release
    // drops that reference.
    CMcAdapterFile* p = new CMcAdapterFile;
    ~AdapterRef() { p->Release(); }
    CMcAdapterFile* operator->() { return p; }
};

// Times lists each row's CreateTime in the adapter's current order, which is what the sort
// expectations compare.
std::vector<std::wstring> Times(AdapterRef& a)
{
    std::vector<std::wstring> t;
    for (int i = 0; i < a->getCount(); ++i)
        t.push_back(a->GetRecord(i).CreateTime);
    return t;
}

}  // namespace

TEST(Adapter, MergeKeepsHeldRowsSortsNewestFirstAndRedraws)
{
    AdapterRef a;
    Counter c;
    a->registerDataSetObserver(&c);
    a->AddFileToList({Rec(L"202401010000", L"A"), Rec(L"202403050709", L"B")});
    // The status is set on row B, which is found through its built file name before the second
    // merge.
    a->SetUpdateStatus(a->FindItemByFileName(L"B_V_U_202403050709.bin"), L"42%");
    // The second list repeats B, this time with an update time, adds C and adds D with B's minute,
    // and leaves A out.
    a->AddFileToList(
        {Rec(L"202403050709", L"B", L"2024-03-05 08:00:00"), Rec(L"202402020202", L"C"), Rec(L"202403050709", L"D")});
    // Rows run newest CreateTime first: B and D share 202403050709, then C, then A. A stays
    // although the second list lacks it.
    EXPECT_EQ(Times(a),
              (std::vector<std::wstring>{L"202403050709", L"202403050709", L"202402020202", L"202401010000"}));
    EXPECT_EQ(c.changed, 2);
    // The held row keeps its own state, whichever of the two rows of the
    // same time the sort put first; the new row D comes without any.
    std::vector<std::wstring> sameTime;
    for (int i = 0; i < 2; ++i) {
        const FILEINFO& r = a->GetRecord(i);
        sameTime.push_back(r.DeviceName);
        // Held row B keeps its 42% and its empty update time. The incoming copy's "2024-03-05
        // 08:00:00" is not taken over.
        EXPECT_EQ(r.UpdateStatus, r.DeviceName == L"B" ? L"42%" : L"") << WideToUtf8(r.DeviceName);
        EXPECT_TRUE(r.UpdateTime.empty()) << WideToUtf8(r.DeviceName);
    }
    // Sorting the names makes the check independent of which of the two same-minute rows the sort
    // put first.
    std::sort(sameTime.begin(), sameTime.end());
    EXPECT_EQ(sameTime, (std::vector<std::wstring>{L"B", L"D"}));
    a->unregisterDataSetObserver(&c);
}

// Rows of the same minute, and CreateTime texts that are no plain number,
// each have a key of their own that finds that row whatever the order.
TEST(Adapter, EveryRowHasAKeyOfItsOwnThatFollowsItThroughSorts)
{
    AdapterRef a;
    // The five rows cover two of the same minute, a time with a leading zero, a time that is not a
    // number and an empty time.
    a->AddFileToList({Rec(L"202403050709", L"A"), Rec(L"202403050709", L"B"), Rec(L"0202403050709", L"lead"),
                      Rec(L"x", L"text"), Rec(L"", L"empty")});
    // A repeats and is not added twice, so the count becomes 6: five first rows plus C.
    a->AddFileToList({Rec(L"202403050709", L"C"), Rec(L"202403050709", L"A")});
    ASSERT_EQ(a->getCount(), 6);
    std::vector<int64_t> keys;
    std::vector<std::wstring> names;
    for (int i = 0; i < a->getCount(); ++i) {
        keys.push_back(a->GetRowKey(i));
        names.push_back(GetRecordFileName(a->GetRecord(i)));
        EXPECT_NE(keys.back(), 0);
    }
    std::vector<int64_t> distinct = keys;
    std::sort(distinct.begin(), distinct.end());
    // std::unique returning end means no two keys are equal.
    EXPECT_EQ(std::unique(distinct.begin(), distinct.end()), distinct.end());
    SOUI::SHDSORTFLAG flags[6] = {};
    // Column 1 is sorted twice so that its direction flips and rows move both ways. After each
    // sort, every key and every file name must still find the same row.
    for (int column : {1, 1, 3, 0}) {
        ASSERT_TRUE(a->OnSort(column, flags, 6));
        for (size_t k = 0; k < keys.size(); ++k) {
            const int row = a->FindItemByKey(keys[k]);
            ASSERT_GE(row, 0);
            EXPECT_EQ(GetRecordFileName(a->GetRecord(row)), names[k]);
            EXPECT_EQ(a->FindItemByFileName(names[k]), row);
        }
    }
    EXPECT_EQ(a->FindItemByKey(0), -1);
    // A key equal to a row's plain CreateTime number finds nothing, so keys are not CreateTime
    // values.
    EXPECT_EQ(a->FindItemByKey(202403050709), -1);
    EXPECT_EQ(a->FindItemByFileName(L"Z_V_U_202403050709.bin"), -1);
}

TEST(Adapter, HeaderClicksSortDescendingThenAscendingAndStatusNever)
{
    AdapterRef a;
    a->AddFileToList(
        {Rec(L"1", L"A", L"2024-01-01 00:00:00"), Rec(L"2", L"B"), Rec(L"3", L"C", L"2023-01-01 00:00:00")});
    SOUI::SHDSORTFLAG flags[6] = {SOUI::ST_UP,   SOUI::ST_NULL, SOUI::ST_NULL,
                                  SOUI::ST_NULL, SOUI::ST_NULL, SOUI::ST_NULL};
    // Column 5, the status, refuses to sort and leaves every flag as it was, including column 0's
    // ST_UP.
    EXPECT_FALSE(a->OnSort(5, flags, 6));
    EXPECT_EQ(flags[0], SOUI::ST_UP);
    // The first click on column 4 sets it to ST_UP and clears column 0. Row "1" (2024) comes
    // before "3" (2023), and "2", which has no upload time, comes last.
    ASSERT_TRUE(a->OnSort(4, flags, 6));  // upload time, descending: not uploaded last
    EXPECT_EQ(flags[4], SOUI::ST_UP);
    EXPECT_EQ(flags[0], SOUI::ST_NULL);
    EXPECT_EQ(Times(a), (std::vector<std::wstring>{L"1", L"3", L"2"}));
    // A second click on the same column sets ST_DOWN and reverses the order to 2, 3, 1.
    ASSERT_TRUE(a->OnSort(4, flags, 6));
    EXPECT_EQ(flags[4], SOUI::ST_DOWN);
    EXPECT_EQ(Times(a), (std::vector<std::wstring>{L"2", L"3", L"1"}));
    // Column names are "col" followed by the one-based column index.
    EXPECT_EQ(a->GetColumnName(0), L"col1");
    EXPECT_EQ(a->GetColumnName(5), L"col6");
}

namespace {

// Rows built from the row template of the client's main-window layout, with
// the client's UI package (its skins) loaded.
class Rows : public ::testing::Test {
protected:
    void SetUp() override
    {
        // SetUp builds an application, registers the client's resource folder as a file provider
        // so that the row skins resolve, then loads the main layout.
        m_app = std::make_unique<SOUI::SApplication>(nullptr, nullptr, L"SOUIHOST");
        SOUI::IObjRef* obj = nullptr;
        SOUI::CreateResProvider(SOUI::RES_FILE, &obj);
        auto* provider = static_cast<SOUI::IResProvider*>(obj);
        const std::wstring folder = CLIENT_UIRES;
        const bool loaded = provider->Init(reinterpret_cast<WPARAM>(folder.c_str()), 0) &&
                            m_app->AddResProvider(provider, L"uidef:xml_init");
        // The test's own reference to the provider is dropped once AddResProvider has taken it.
        provider->Release();
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(m_layout.load_file(CLIENT_MAIN_LAYOUT));
        // The XPath picks the template child of the mclistview named mclv_test, which is what
        // getView fills rows from.
        m_template = m_layout.select_node("//mclistview[@name='mclv_test']/template").node();
        ASSERT_TRUE(m_template);
    }
    std::unique_ptr<SOUI::SWindow> Row(AdapterRef& a, int position)
    {
        auto row = std::make_unique<SOUI::SWindow>();
        // getView builds the template's children into a fresh SWindow and fills them from the
        // record at that position.
        a->getView(position, row.get(), m_template);
        EXPECT_NE(row->FindChildByName(L"process_update_status"), nullptr);  // built in full
        return row;
    }
    static std::wstring Text(SOUI::SWindow* row, const wchar_t* name)
    {
        return row->FindChildByName(name)->GetWindowText();
    }
    std::unique_ptr<SOUI::SApplication> m_app;
    pugi::xml_document m_layout;
    pugi::xml_node m_template;
};

}  // namespace

TEST_F(Rows, RowShowsStateOfItsRecord)
{
    AdapterRef a;
    // The times are already newest first, so positions 0, 1 and 2 keep the given order.
    a->AddFileToList({Rec(L"202403050709", L"SN", L"", L"42%"), Rec(L"202402020202", L"SN", L"", L"0%"),
                      Rec(L"202401010101", L"SN", L"2024-01-01 02:00:00", L"7%")});
    auto uploading = Row(a, 0);
    EXPECT_EQ(Text(uploading.get(), L"txt_create_time"), L"202403050709");
    EXPECT_EQ(Text(uploading.get(), L"txt_device_name"), L"SN");
    EXPECT_EQ(Text(uploading.get(), L"txt_update_staus"), L"42%");
    auto* progress = uploading->FindChildByName2<SOUI::SProgress>(L"process_update_status");
    ASSERT_NE(progress, nullptr);
    EXPECT_TRUE(progress->IsVisible());
    // The "42%" text becomes progress value 42. While a row has no upload time, its upload button
    // shows and its time text is hidden.
    EXPECT_EQ(progress->GetValue(), 42);
    EXPECT_TRUE(uploading->FindChildByName(L"btn_upload")->IsVisible());
    EXPECT_FALSE(uploading->FindChildByName(L"txt_update_time")->IsVisible());

    auto zero = Row(a, 1);
    EXPECT_EQ(Text(zero.get(), L"txt_update_staus"), L"0%");
    // A 0% row shows its text but hides the progress bar.
    EXPECT_FALSE(zero->FindChildByName(L"process_update_status")->IsVisible());

    auto done = Row(a, 2);
    // A row with an upload time shows that time and hides the button. It also reports 100%
    // whatever status it held (7% here).
    EXPECT_EQ(Text(done.get(), L"txt_update_time"), L"2024-01-01 02:00:00");
    EXPECT_TRUE(done->FindChildByName(L"txt_update_time")->IsVisible());
    EXPECT_FALSE(done->FindChildByName(L"btn_upload")->IsVisible());
    EXPECT_EQ(Text(done.get(), L"txt_update_staus"), L"100%");
    EXPECT_EQ(done->FindChildByName2<SOUI::SProgress>(L"process_update_status")->GetValue(), 100);
}

TEST_F(Rows, UploadButtonPostsTheRequestOnceAndMarksItPending)
{
    MessageRecorder rec;
    // Pointing g_hMainWnd at the recorder makes the button's post land there. It is cleared at the
    // end so that later tests do not post to a destroyed recorder.
    g_hMainWnd = rec.hwnd();
    AdapterRef a;
    a->AddFileToList({Rec(L"202403050709", L"SN")});
    auto row = Row(a, 0);
    // Filling the same row twice must not add a second click handler, or the one click would post
    // twice.
    a->getView(0, row.get(), m_template);  // filled again: still one handler
    SOUI::SWindow* button = row->FindChildByName(L"btn_upload");
    EXPECT_TRUE(button->FireCommand());
    ASSERT_TRUE(PumpUntil([&] { return rec.Count(UM_LIST_UPLOAD) > 0; }));
    // Draining the remaining posts lets a second request, if there were one, be counted before the
    // check.
    PumpPending();
    ASSERT_EQ(rec.Count(UM_LIST_UPLOAD), 1u);
    const RecordedMessage& m = rec.messages[0];
    const int64_t key = a->GetRowKey(0);
    // wp carries the low 32 bits and lp the high 32 bits. Joined again, they give the row key.
    EXPECT_EQ((static_cast<uint64_t>(static_cast<uint32_t>(m.lp)) << 32) | static_cast<uint32_t>(m.wp),
              static_cast<uint64_t>(key));
    // The clicked row's key is also kept as the adapter's pending upload key.
    EXPECT_EQ(a->GetUploadKey(), key);
    g_hMainWnd = nullptr;
}
