/*
 * Serves the list view from an array of whole FILEINFO records. AddFileToList merges in the
 * records not already held, sorts by CreateTime descending and redraws. getView draws a row and
 * wires its upload button, and OnButtonClick posts UM_LIST_UPLOAD with a key parsed from the row's
 * CreateTime. FindItemByKey maps such a key back to a row by matching its CreateTime text.
 */
#include "client/mc_adapter_file.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cwchar>
#include <unordered_map>

#include "client/client_messages.h"
#include "common/main_log.h"
#include "common/path_helpers.h"
#include "ui/base/message_bus.h"
#include "ui/controls/controls.h"
#include "ui/controls/message_box.h"
#include "ui/core/swindow.h"

using SOUI::SWindow;

int CMcAdapterFile::getCount() { return static_cast<int>(m_arrFileInfo.size()); }

void CMcAdapterFile::getView(int position, SWindow* pItem, pugi::xml_node xmlTemplate)
{
    if (m_arrFileInfo.empty())
        return;
    if (pItem->GetChildrenCount() == 0)
        pItem->InitFromXml(xmlTemplate);
    // The modulo keeps any position inside the non-empty array.
    const FILEINFO& rec = m_arrFileInfo[static_cast<size_t>(position) % m_arrFileInfo.size()];
    auto setText = [pItem](const wchar_t* name, const std::wstring& text) {
        if (SWindow* w = pItem->FindChildByName(name))
            w->SetWindowText(text.c_str());
    };
    setText(L"txt_create_time", rec.CreateTime);
    setText(L"txt_device_name", rec.DeviceName);
    setText(L"txt_vendor_id", rec.VendorID);
    setText(L"txt_user_id", rec.UserID);
    setText(L"txt_update_staus", rec.UpdateStatus);

    auto* progress = pItem->FindChildByName2<SOUI::SProgress>(L"process_update_status");
    // A leading decimal number in the status sets the bar, and 0, empty or non-numeric text hides
    // it.
    const int v = static_cast<int>(std::wcstol(rec.UpdateStatus.c_str(), nullptr, 10));
    if (progress) {
        progress->SetVisible(v != 0 ? TRUE : FALSE, TRUE);
        if (v != 0)
            progress->SetValue(v);
    }
    SWindow* txtTime = pItem->FindChildByName(L"txt_update_time");
    auto* button = pItem->FindChildByName2<SOUI::SButton>(L"btn_upload");
    // A row with an upload time is drawn as done, with no button and forced to 100%.
    if (!rec.UpdateTime.empty()) {
        if (txtTime) {
            txtTime->SetVisible(TRUE, TRUE);
            txtTime->SetWindowText(rec.UpdateTime.c_str());
        }
        if (button)
            button->SetVisible(FALSE, TRUE);
        setText(L"txt_update_staus", L"100%");
        if (progress) {
            progress->SetWindowText(L"100%");
            progress->SetVisible(TRUE, TRUE);
            progress->SetValue(100);
        }
        return;
    }
    if (txtTime)
        txtTime->SetVisible(FALSE, TRUE);
    if (button) {
        button->SetVisible(TRUE, TRUE);
        // The position is stored on the button for OnButtonClick to read back.
        button->SetUserData(static_cast<ULONG_PTR>(position));
        button->SubscribeEvent(SOUI::EVT_CMD, SOUI::Subscriber(&CMcAdapterFile::OnButtonClick, this));
    }
}

SOUI::SStringW CMcAdapterFile::GetColumnName(int iCol) const
{
    return SOUI::SStringW(L"col" + std::to_wstring(iCol + 1));
}

bool CMcAdapterFile::OnSort(int iCol, SOUI::SHDSORTFLAG* stFlags, int nCols)
{
    // The status column (5), an absent flag array and out-of-range columns are all refused.
    if (iCol == 5 || stFlags == nullptr || iCol < 0 || iCol >= nCols)
        return false;
    int flag = stFlags[iCol];
    if (flag == SOUI::ST_NULL || flag == SOUI::ST_DOWN)
        flag = SOUI::ST_UP;
    else if (flag == SOUI::ST_UP)
        flag = SOUI::ST_DOWN;
    for (int i = 0; i < nCols; ++i)
        stFlags[i] = SOUI::ST_NULL;
    stFlags[iCol] = static_cast<SOUI::SHDSORTFLAG>(flag);
    const SortContext ctx{iCol, flag};
    // Every column, including column 5, is compared through SortCompare.
    std::sort(m_arrFileInfo.begin(), m_arrFileInfo.end(),
              [&ctx](const FILEINFO& a, const FILEINFO& b) { return SortCompare(ctx, a, b) < 0; });
    return true;
}

int CMcAdapterFile::AddFileToList(const std::vector<FILEINFO>& records)
{
    MAINLOG_INFO(L"CMainDlg::AddFileToList()AppendNode cout:" << records.size());
    // Positions of the records held, by their hash; new records join as
    // they are appended, so that the incoming ones are also merged with
    // each other.
    std::unordered_multimap<size_t, size_t> held;
    // Hash buckets hold array positions; a match inside a bucket is confirmed by comparing whole
    // records with ==.
    held.reserve(m_arrFileInfo.size() + records.size());
    for (size_t i = 0; i < m_arrFileInfo.size(); ++i)
        held.emplace(RecordHash(m_arrFileInfo[i]), i);
    m_arrFileInfo.reserve(m_arrFileInfo.size() + records.size());
    for (const FILEINFO& rec : records) {
        const size_t h = RecordHash(rec);
        const auto [from, to] = held.equal_range(h);
        bool known = false;
        for (auto it = from; it != to && !known; ++it)
            known = m_arrFileInfo[it->second] == rec;
        if (known)
            continue;
        // New records join the map as they are appended, so repeats within one batch are dropped
        // too; the first copy wins.
        held.emplace(h, m_arrFileInfo.size());
        m_arrFileInfo.push_back(rec);
    }
    // CreateTime with flag 1, which sorts descending.
    const SortContext ctx{0, 1};
    std::sort(m_arrFileInfo.begin(), m_arrFileInfo.end(),
              [&ctx](const FILEINFO& a, const FILEINFO& b) { return SortCompare(ctx, a, b) < 0; });
    NotifyChanged();
    return 0;
}

int CMcAdapterFile::SortCompare(const SortContext& ctx, const FILEINFO& a, const FILEINFO& b)
{
    static constexpr std::wstring FILEINFO::*kFields[] = {&FILEINFO::CreateTime, &FILEINFO::DeviceName,
                                                          &FILEINFO::VendorID,   &FILEINFO::UserID,
                                                          &FILEINFO::UpdateTime, &FILEINFO::UpdateStatus};
    // Any column outside 0 to 5 makes every pair compare equal.
    if (ctx.column < 0 || ctx.column > 5)
        return 0;
    const std::wstring& x = a.*kFields[ctx.column];
    const std::wstring& y = b.*kFields[ctx.column];
    const int c = x < y ? -1 : (y < x ? 1 : 0);  // code point order
    return ctx.flag == 1 ? -c : c;
}

int CMcAdapterFile::FindItemByKey(int64_t key) const
{
    // Matches a row whose CreateTime is exactly the key's decimal text; rows whose CreateTime is
    // written differently are never found.
    const std::wstring text = std::to_wstring(static_cast<long long>(key));
    for (size_t i = 0; i < m_arrFileInfo.size(); ++i) {
        if (m_arrFileInfo[i].CreateTime == text)
            return static_cast<int>(i);
    }
    return -1;
}

bool CMcAdapterFile::OnButtonClick(SOUI::EventArgs* e)
{
    if (e == nullptr || e->sender == nullptr)
        return true;
    const size_t row = static_cast<size_t>(e->sender->GetUserData());
    // Any pending upload refuses the click, whichever row was clicked.
    if (m_nUploadKey != 0) {
        SOUI::SMessageBox(g_hMainWnd, L"已经有任务在上传！！！", L"温馨提示", 0);
        return true;
    }
    if (row >= m_arrFileInfo.size())
        return true;
    const FILEINFO& rec = m_arrFileInfo[row];
    if (!rec.UpdateTime.empty()) {
        MAINLOG_INFO(L"CMcAdapterFile::OnButtonClick() 文件已经上传 filename:" << GetRecordFileName(rec));
        return true;
    }
    if (g_hMainWnd != nullptr) {
        // The key comes from the row's CreateTime. It is marked pending and then posted as its low
        // 32 bits in wParam and its high 32 bits in lParam.
        const int64_t key = ParseRecordKey(rec.CreateTime);
        m_nUploadKey = key;
        const uint64_t u = static_cast<uint64_t>(key);
        ::PostMessageW(g_hMainWnd, UM_LIST_UPLOAD, static_cast<WPARAM>(static_cast<uint32_t>(u)),
                       static_cast<LPARAM>(static_cast<uint32_t>(u >> 32)));
    }
    return true;
}
