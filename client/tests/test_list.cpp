// The recordings list on the main window's real list view: rows from the
// files in BinData/ and the index beside the program, sorting by header
// clicks, and a row's upload button turning into one upload request.

#include "window_env.h"

#include "client/gui/main_dlg.h"
#include "common/path_helpers.h"
#include "common/text_codec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace SOUI;
using client_test::LogLines;
using client_test::LogLinesSince;
using client_test::PumpUntil;

namespace {

std::wstring Cell(SMCListView* list, int row, const wchar_t* name)
{
    SItemPanel* panel = list->GetItemPanel(row);
    SWindow* w = panel ? panel->FindChildByName(name) : nullptr;
    return w ? w->GetWindowText().c_str() : L"<missing>";
}

std::vector<std::wstring> Column(SMCListView* list, const wchar_t* name)
{
    std::vector<std::wstring> out;
    for (int i = 0; i < list->GetAdapter()->getCount(); ++i)
        out.push_back(Cell(list, i, name));
    return out;
}

void Touch(const fs::path& p) { std::ofstream(p) << "x"; }

}  // namespace

TEST(RecordingsList, RowsSortAndUploadRequests)
{
    const fs::path binData = WideToUtf8(GetBinDataDir());
    fs::remove_all(binData);
    fs::create_directories(binData);
    Touch(binData / "SN001_V1_U1_201712151133.bin");
    Touch(binData / "SN002_V2_U2_201801020304.bin");
    Touch(binData / "SN003_V3_U3_201612312359.bin");
    // The index knows the first recording as uploaded.
    std::ofstream(WideToUtf8(GetIndexXmlPath()))
        << "<?xml version=\"1.0\"?>\n<tolvan><bindata>"
           "<file DeviceName=\"SN001\" VendorID=\"V1\" UserID=\"U1\" CreateTime=\"201712151133\" "
           "UpdateTime=\"2017-12-15 12:00:00\"/></bindata></tolvan>\n";

    const size_t mark = LogLines().size();
    CMainDlg dlg;
    ASSERT_NE(dlg.Create(nullptr), nullptr);
    dlg.SendMessage(WM_INITDIALOG, 0, 0);
    dlg.ShowWindow(SW_SHOWNORMAL);
    auto* list = dlg.FindChildByName2<SMCListView>(L"mclv_test");
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->GetAdapter()->getCount(), 3);

    // Newest first, one row per recording, the index's upload time shown.
    EXPECT_EQ(Column(list, L"txt_create_time"),
              (std::vector<std::wstring>{L"201801020304", L"201712151133", L"201612312359"}));
    EXPECT_EQ(Column(list, L"txt_device_name"), (std::vector<std::wstring>{L"SN002", L"SN001", L"SN003"}));
    EXPECT_EQ(Cell(list, 0, L"txt_vendor_id"), L"V2");
    EXPECT_EQ(Cell(list, 0, L"txt_user_id"), L"U2");
    SItemPanel* uploaded = list->GetItemPanel(1);
    EXPECT_FALSE(uploaded->FindChildByName(L"btn_upload")->IsVisible());
    EXPECT_EQ(Cell(list, 1, L"txt_update_time"), L"2017-12-15 12:00:00");
    EXPECT_EQ(Cell(list, 1, L"txt_update_staus"), L"100%");
    EXPECT_TRUE(list->GetItemPanel(0)->FindChildByName(L"btn_upload")->IsVisible());

    // Header clicks: descending first, then ascending; the status column
    // does not sort.
    list->ClickHeader(1);
    EXPECT_EQ(Column(list, L"txt_device_name"), (std::vector<std::wstring>{L"SN003", L"SN002", L"SN001"}));
    EXPECT_EQ(list->GetSortFlag(1), ST_UP);
    list->ClickHeader(1);
    EXPECT_EQ(Column(list, L"txt_device_name"), (std::vector<std::wstring>{L"SN001", L"SN002", L"SN003"}));
    EXPECT_EQ(list->GetSortFlag(1), ST_DOWN);
    list->ClickHeader(5);
    EXPECT_EQ(Column(list, L"txt_device_name"), (std::vector<std::wstring>{L"SN001", L"SN002", L"SN003"}));
    EXPECT_EQ(list->GetSortFlag(1), ST_DOWN);
    EXPECT_EQ(list->GetSortFlag(5), ST_NULL);
    // Rows without an upload time come last when sorted descending by it.
    list->ClickHeader(4);
    EXPECT_EQ(Cell(list, 0, L"txt_device_name"), L"SN001");

    // Merging the same recordings again adds nothing and re-sorts newest first.
    CMcAdapterFile* adapter = dlg.Adapter();
    std::vector<CMcAdapterFile::FILEINFO> again(1);
    again[0].CreateTime = L"201612312359";
    again[0].DeviceName = L"SN003";
    again[0].VendorID = L"V3";
    again[0].UserID = L"U3";
    adapter->AddFileToList(again);
    EXPECT_EQ(adapter->getCount(), 3);
    EXPECT_EQ(Column(list, L"txt_create_time"),
              (std::vector<std::wstring>{L"201801020304", L"201712151133", L"201612312359"}));

    // While a request is pending every upload button answers busy.
    CMcAdapterFile* pending = dlg.Adapter();
    pending->SetUploadKey(201612312359LL);
    client_test::ModalSeen busy;
    client_test::AnswerNextBox("button1st", &busy);
    list->GetItemPanel(0)->FindChildByName(L"btn_upload")->FireCommand();
    EXPECT_EQ(busy.text, L"已经有任务在上传！！！");
    EXPECT_EQ(busy.title, L"温馨提示");
    EXPECT_EQ(adapter->GetUploadKey(), 201612312359LL);
    adapter->SetUploadKey(0);

    // A row's upload button asks the main window, with the key split into
    // halves and joined again there; the recording's file has gone, so the
    // request ends at once and a new one is possible.
    fs::remove(binData / "SN002_V2_U2_201801020304.bin");
    client_test::ModalSeen missing;
    client_test::AnswerNextBox("button1st", &missing);
    const int64_t key = adapter->GetRowKey(adapter->FindItemByFileName(L"SN002_V2_U2_201801020304.bin"));
    list->GetItemPanel(0)->FindChildByName(L"btn_upload")->FireCommand();
    EXPECT_EQ(adapter->GetUploadKey(), key);
    EXPECT_TRUE(PumpUntil([&] { return adapter->GetUploadKey() == 0; }));
    EXPECT_EQ(missing.text, L"文件不存在, 请检查路径！！！");
    const std::vector<std::string> lines = LogLinesSince(mark);
    EXPECT_GE(client_test::FindLine(lines, "list通知 点击上传wp:" + std::to_string(key)), 0);
    EXPECT_GE(client_test::FindLine(lines, "CMainDlg::SendDataToOSS() 发送文件到oss CreateTime:" + std::to_string(key)),
              0);

    dlg.SendMessage(WM_CLOSE);
    fs::remove_all(binData);
}
