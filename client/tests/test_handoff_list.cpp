// The upload hand-off over a plain list, without a window or a list view: the
// rows it changes, the index it stamps, the notification and the messages it
// gives the window side to show. Messages go to a handle on a Qt Core loop.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "client/core/client_messages.h"
#include "client/core/upload_handoff.h"
#include "handoff_fixture.h"
#include "message_recorder.h"
#include "server_settings.h"

namespace fs = std::filesystem;
using namespace handoff_test;

namespace {

constexpr int64_t kMissingKey = 202403050811;  // listed, but no file in BinData/

// The rows as a list would hold them, and what it was asked to redraw.
struct PlainList : IUploadList {
    std::vector<FILEINFO> rows;
    int64_t uploadKey = 0;
    int wholeRedraws = 0;
    std::vector<int> rowsRedrawn;

    int FindItemByKey(int64_t key) const override
    {
        for (size_t i = 0; i < rows.size(); ++i) {
            if (rows[i].CreateTime == std::to_wstring(key))
                return static_cast<int>(i);
        }
        return -1;
    }
    FILEINFO GetRecord(int position) const override { return rows[static_cast<size_t>(position)]; }
    void SetUpdateStatus(int position, const std::wstring& status) override
    {
        rows[static_cast<size_t>(position)].UpdateStatus = status;
    }
    void SetUpdateTime(int position, const std::wstring& time) override
    {
        rows[static_cast<size_t>(position)].UpdateTime = time;
    }
    void SetUploadKey(int64_t key) override { uploadKey = key; }
    int64_t GetUploadKey() const override { return uploadKey; }
    void NotifyChanged() override { ++wholeRedraws; }
    void NotifyItemChanged(int position) override { rowsRedrawn.push_back(position); }
};

class HandoffList : public ::testing::Test {
protected:
    void SetUp() override
    {
        FreshBinData([](const fs::path& p) { std::ofstream(p, std::ios::binary) << "recording"; });
        m_index.emplace();
        ASSERT_TRUE(m_index->Init());
        m_list.rows = m_index->GetFile();
        m_list.rows.push_back({std::to_wstring(kMissingKey), L"SN0043", L"VX", L"U7", L"", L""});
        ASSERT_EQ(m_list.rows.size(), 2u);
        Make(true);
    }
    void TearDown() override
    {
        m_handoff.reset();
        m_index.reset();
    }
    void Make(bool withBox)
    {
        m_handoff.emplace(m_rec.hwnd(), m_engine, *m_index, &m_list, m_told.Services(m_rec.hwnd(), withBox));
    }
    // A message as the engine or the list posts it, the key in two halves.
    void Post(UINT msg, int64_t key)
    {
        const uint64_t u = static_cast<uint64_t>(key);
        EXPECT_TRUE(m_handoff->HandleMessage(msg, static_cast<WPARAM>(static_cast<uint32_t>(u)),
                                             static_cast<LPARAM>(static_cast<uint32_t>(u >> 32))));
    }
    FILEINFO& Row(int64_t key) { return m_list.rows[static_cast<size_t>(m_list.FindItemByKey(key))]; }

    MessageRecorder m_rec;
    COSSUpdateFile m_engine;
    std::optional<CGetFile> m_index;
    PlainList m_list;
    std::optional<CUploadHandoff> m_handoff;
    Told m_told;
    // What the tests look at, by shorter names.
    std::vector<Box>& m_boxes = m_told.boxes;
    std::vector<Notice>& m_notices = m_told.notices;
};

}  // namespace

TEST_F(HandoffList, MissingRecordingIsRefusedWithTheBox)
{
    m_list.uploadKey = kMissingKey;
    Post(UM_LIST_UPLOAD, kMissingKey);
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, L"文件不存在, 请检查路径！！！");
    EXPECT_EQ(m_boxes[0].title, L"温馨提示");
    EXPECT_EQ(m_list.uploadKey, 0);
    EXPECT_TRUE(Row(kMissingKey).UpdateTime.empty());
    EXPECT_TRUE(m_notices.empty());
}

TEST_F(HandoffList, ProgressRedrawsOnlyTheRowOfTheUpload)
{
    m_list.uploadKey = kKey;
    EXPECT_TRUE(m_handoff->HandleMessage(UM_UPLOAD_PROGRESS, 37, 0));
    EXPECT_EQ(Row(kKey).UpdateStatus, L"37%");
    EXPECT_EQ(m_list.rowsRedrawn, std::vector<int>{m_list.FindItemByKey(kKey)});
    EXPECT_EQ(m_list.wholeRedraws, 0);
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(HandoffList, SuccessStampsRowAndIndexNotifiesAndTellsTheUser)
{
    m_list.uploadKey = kKey;
    Post(UM_UPLOAD_SUCCESS, kKey);
    EXPECT_EQ(Row(kKey).UpdateTime, kStamp);
    EXPECT_EQ(m_list.uploadKey, 0);
    EXPECT_GE(m_list.wholeRedraws, 1);
    EXPECT_EQ(StampOnDisk(), WideToUtf8(kStamp));
    ASSERT_EQ(m_notices.size(), 1u);
    EXPECT_EQ(m_notices[0].host, kNotifyServerHost);
    EXPECT_EQ(m_notices[0].path, CUploadHandoff::kNotifyPath);
    EXPECT_EQ(m_notices[0].query.rfind("fileName=", 0), 0u) << m_notices[0].query;
    EXPECT_EQ(m_notices[0].stampOnDisk, WideToUtf8(kStamp));  // saved before the web service is told
    ASSERT_EQ(m_boxes.size(), 1u);
    EXPECT_EQ(m_boxes[0].text, L"上传成功!!!");
    EXPECT_EQ(m_boxes[0].title, L"温馨提示");
}

// With and without a box from the window side: the row goes back to "not
// uploaded" either way, and only a given box shows the failure.
TEST_F(HandoffList, FailureResetsTheRow)
{
    for (bool withBox : {true, false}) {
        SCOPED_TRACE(withBox);
        Make(withBox);
        m_boxes.clear();
        m_list.uploadKey = kKey;
        Row(kKey).UpdateStatus = L"37%";
        Post(UM_UPLOAD_FAILED, kKey);
        EXPECT_TRUE(Row(kKey).UpdateStatus.empty());
        EXPECT_TRUE(Row(kKey).UpdateTime.empty());
        EXPECT_EQ(m_list.uploadKey, 0);
        EXPECT_NE(StampOnDisk(), WideToUtf8(kStamp));
        if (withBox) {
            ASSERT_EQ(m_boxes.size(), 1u);
            EXPECT_EQ(m_boxes[0].text, L"由于网络问题本次上传失败，请重新尝试！");
            EXPECT_EQ(m_boxes[0].title, L"上传失败");
        } else {
            EXPECT_TRUE(m_boxes.empty());
        }
    }
}
