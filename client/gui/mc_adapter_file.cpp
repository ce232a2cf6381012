/*
 * Holds the recordings list's rows in a compact form and serves them to the multi-column list
 * view. Each row keeps its five text fields as UTF-8 in one NUL-separated string, together with
 * the status as a wide string and a key of its own. Pack, FieldOf, NameParts and Unpack convert
 * between that form and FILEINFO. Merge appends only the records whose four name parts are not
 * held yet, and AddFileToList then sorts the list newest first and asks the view to redraw.
 * getView draws a row and wires its upload button, and OnButtonClick turns a click into a
 * UM_LIST_UPLOAD message that carries the row's key and marks that key as the upload in progress.
 */
#include "client/gui/mc_adapter_file.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cwchar>
#include <new>
#include <unordered_map>

#include "client/core/client_messages.h"
#include "common/main_log.h"
#include "common/path_helpers.h"
#include "common/text_codec.h"
#include "ui/base/message_bus.h"
#include "ui/controls/controls.h"
#include "ui/controls/message_box.h"
#include "ui/core/swindow.h"

using SOUI::SWindow;

// getCount() and position index the same m_rows order, so every re-sort changes which row a
// position names.
int CMcAdapterFile::getCount() { return static_cast<int>(m_rows.size()); }

void CMcAdapterFile::getView(int position, SWindow* pItem, pugi::xml_node xmlTemplate)
{
    // An empty list draws nothing; with rows present, the modulo keeps any position inside the
    // list.
    if (m_rows.empty())
        return;
    // The item's children are built from the template only the first time the item is used.
    if (pItem->GetChildrenCount() == 0)
        pItem->InitFromXml(xmlTemplate);
    const FILEINFO rec = Unpack(m_rows[static_cast<size_t>(position) % m_rows.size()]);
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
    // The status is read as a leading decimal number: "45" shows the bar at 45, while an empty or
    // non-numeric status reads as 0 and hides the bar.
    const int v = static_cast<int>(std::wcstol(rec.UpdateStatus.c_str(), nullptr, 10));
    if (progress) {
        progress->SetVisible(v != 0 ? TRUE : FALSE, TRUE);
        if (v != 0)
            progress->SetValue(v);
    }
    SWindow* txtTime = pItem->FindChildByName(L"txt_update_time");
    auto* button = pItem->FindChildByName2<SOUI::SButton>(L"btn_upload");
    // A row with an upload time counts as uploaded: it shows the time, hides its button and is
    // forced to 100% whatever its status says.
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
        // The button carries the row's position, and OnButtonClick reads it back to find the row.
        button->SetUserData(static_cast<ULONG_PTR>(position));
        button->SubscribeEvent(SOUI::EVT_CMD, SOUI::Subscriber(&CMcAdapterFile::OnButtonClick, this));
    }
}

SOUI::SStringW CMcAdapterFile::GetColumnName(int iCol) const
{
    // Column 0 is named "col1", column 1 "col2", and so on.
    return SOUI::SStringW(L"col" + std::to_wstring(iCol + 1));
}

bool CMcAdapterFile::OnSort(int iCol, SOUI::SHDSORTFLAG* stFlags, int nCols)
{
    // Column 5 is refused, so the status column never sorts from its header; an absent flag array
    // or an index out of range is refused too.
    if (iCol == 5 || stFlags == nullptr || iCol < 0 || iCol >= nCols)
        return false;
    int flag = stFlags[iCol];
    if (flag == SOUI::ST_NULL || flag == SOUI::ST_DOWN)
        flag = SOUI::ST_UP;
    else if (flag == SOUI::ST_UP)
        flag = SOUI::ST_DOWN;
    // Only the clicked column keeps a sort flag; all others are cleared.
    for (int i = 0; i < nCols; ++i)
        stFlags[i] = SOUI::ST_NULL;
    stFlags[iCol] = static_cast<SOUI::SHDSORTFLAG>(flag);
    Sort(SortContext{iCol, flag});
    return true;
}

void CMcAdapterFile::Sort(const SortContext& ctx)
{
    if (ctx.column < 0 || ctx.column > 5)
        return;  // every row compares equal
    // SortCompare's order on the stored form: UTF-8 compared byte by byte
    // as unsigned values orders as the code points do.
    const bool descending = ctx.flag == 1;
    const int column = ctx.column;
    std::sort(m_rows.begin(), m_rows.end(), [descending, column](const Row& a, const Row& b) {
        int c = 0;
        // Column 5 compares the wide status strings, and columns 0 to 4 compare the stored UTF-8
        // fields.
        if (column == 5)
            c = a.status < b.status ? -1 : (b.status < a.status ? 1 : 0);
        else
            c = FieldOf(a.fields, column).compare(FieldOf(b.fields, column));
        return descending ? c > 0 : c < 0;
    });
}

std::string CMcAdapterFile::Pack(const FILEINFO& record)
{
    // Each of the five fields gets a NUL after it. For example, CreateTime "a" and DeviceName "b"
    // with the other three fields empty pack to the 7 bytes "a\0b\0\0\0\0".
    std::string fields;
    for (const std::wstring* f :
         {&record.CreateTime, &record.DeviceName, &record.VendorID, &record.UserID, &record.UpdateTime}) {
        fields += WideToUtf8(*f);
        fields += '\0';
    }
    // Drops spare capacity, since every row keeps its string for as long as it stays in the list.
    fields.shrink_to_fit();
    return fields;
}

std::string_view CMcAdapterFile::FieldOf(const std::string& fields, int field)
{
    size_t from = 0;
    // Steps past field NULs, so the string must hold at least field+1 of them, as Pack and
    // SetUpdateTime keep it. In "a\0b\0\0\0\0", field 1 starts at 2 and ends at the NUL at 3,
    // which gives "b".
    for (int i = 0; i < field; ++i)
        from = fields.find('\0', from) + 1;
    return std::string_view(fields).substr(from, fields.find('\0', from) - from);
}

std::string_view CMcAdapterFile::NameParts(const std::string& fields)
{
    // Everything before the UpdateTime field, NULs included; for "a\0b\0\0\0\0" that is the first
    // 6 bytes. Upload time and status therefore never change a row's identity.
    return std::string_view(fields).substr(0, static_cast<size_t>(FieldOf(fields, kUpdateTime).data() - fields.data()));
}

CMcAdapterFile::FILEINFO CMcAdapterFile::Unpack(const Row& row)
{
    FILEINFO record;
    record.CreateTime = Utf8ToWide(FieldOf(row.fields, kCreateTime));
    record.DeviceName = Utf8ToWide(FieldOf(row.fields, kDeviceName));
    record.VendorID = Utf8ToWide(FieldOf(row.fields, kVendorID));
    record.UserID = Utf8ToWide(FieldOf(row.fields, kUserID));
    record.UpdateTime = Utf8ToWide(FieldOf(row.fields, kUpdateTime));
    // The status is taken from the row as held and not from the packed string.
    record.UpdateStatus = row.status;
    return record;
}

CMcAdapterFile::FILEINFO CMcAdapterFile::GetRecord(int position) const
{
    return Unpack(m_rows[static_cast<size_t>(position)]);
}

void CMcAdapterFile::SetUpdateStatus(int position, const std::wstring& status)
{
    m_rows[static_cast<size_t>(position)].status = status;
}

void CMcAdapterFile::SetUpdateTime(int position, const std::wstring& time)
{
    std::string& fields = m_rows[static_cast<size_t>(position)].fields;
    // The four name parts stay untouched, and the new time replaces the old one with its NUL after
    // it, so the row keeps five fields and its identity.
    fields.resize(NameParts(fields).size());
    fields += WideToUtf8(time);
    fields += '\0';
}

int CMcAdapterFile::AddFileToList(std::vector<FILEINFO> records)
{
    MAINLOG_INFO(L"CMainDlg::AddFileToList()AppendNode cout:" << records.size());
    bool complete = false;
    try {
        Merge(records);
        complete = true;
    } catch (const std::bad_alloc&) {
        // The rows appended so far are whole and stay; the rest is dropped.
    }
    records = {};
    // The records came as wide strings of their own, several times the
    // size of the rows made of them: what they took goes back to the
    // system rather than staying with the process.
    ::malloc_trim(0);
    // Column 0 (CreateTime) with flag 1, which sorts descending.
    Sort(SortContext{0, 1});
    NotifyChanged();
    // Returns 0 when every record was merged and -1 when memory ran out part way.
    return complete ? 0 : -1;
}

void CMcAdapterFile::Merge(std::vector<FILEINFO>& records)
{
    // Positions of the rows held, by the hash of their four name parts; new
    // rows join as they are appended, so that the incoming records are also
    // merged with each other.
    std::unordered_multimap<size_t, size_t> held;
    held.reserve(m_rows.size() + records.size());
    const std::hash<std::string_view> hash;
    for (size_t i = 0; i < m_rows.size(); ++i)
        held.emplace(hash(NameParts(m_rows[i].fields)), i);
    m_rows.reserve(m_rows.size() + records.size());
    for (FILEINFO& rec : records) {
        // The packed row is built before the duplicate test, because the test compares packed name
        // parts.
        Row row{Pack(rec), std::move(rec.UpdateStatus), 0};
        rec = FILEINFO();  // freed as it goes: the list may be long
        const std::string_view parts = NameParts(row.fields);
        const size_t h = hash(parts);
        // Equal hashes are only candidates, and a record counts as known only when its name parts
        // match exactly. A duplicate leaves the held row, with its status and upload time, in
        // place.
        const auto [from, to] = held.equal_range(h);
        bool known = false;
        for (auto it = from; it != to && !known; ++it)
            known = NameParts(m_rows[it->second].fields) == parts;
        if (known)
            continue;
        held.emplace(h, m_rows.size());
        // Keys start at 1 and only grow, so no row ever gets 0, the value that means no upload.
        row.key = m_nNextKey++;
        m_rows.push_back(std::move(row));
    }
}

int CMcAdapterFile::SortCompare(const SortContext& ctx, const FILEINFO& a, const FILEINFO& b)
{
    // Columns 0 to 5 map, in order, to CreateTime, DeviceName, VendorID, UserID, UpdateTime and
    // UpdateStatus.
    static constexpr std::wstring FILEINFO::*kFields[] = {&FILEINFO::CreateTime, &FILEINFO::DeviceName,
                                                          &FILEINFO::VendorID,   &FILEINFO::UserID,
                                                          &FILEINFO::UpdateTime, &FILEINFO::UpdateStatus};
    if (ctx.column < 0 || ctx.column > 5)
        return 0;
    const std::wstring& x = a.*kFields[ctx.column];
    const std::wstring& y = b.*kFields[ctx.column];
    const int c = x < y ? -1 : (y < x ? 1 : 0);  // code point order
    // Flag 1 reverses the result, giving descending order.
    return ctx.flag == 1 ? -c : c;
}

int CMcAdapterFile::FindItemByKey(int64_t key) const
{
    // Linear scan; a key not held, including 0, gives -1.
    for (size_t i = 0; i < m_rows.size(); ++i) {
        if (m_rows[i].key == key)
            return static_cast<int>(i);
    }
    return -1;
}

int CMcAdapterFile::FindItemByFileName(const std::wstring& name) const
{
    for (size_t i = 0; i < m_rows.size(); ++i) {
        // Unpacks each row in turn to build its file name, so each lookup costs a full pass over
        // the list.
        if (GetRecordFileName(Unpack(m_rows[i])) == name)
            return static_cast<int>(i);
    }
    return -1;
}

bool CMcAdapterFile::OnButtonClick(SOUI::EventArgs* e)
{
    if (e == nullptr || e->sender == nullptr)
        return true;
    const size_t row = static_cast<size_t>(e->sender->GetUserData());
    // While any upload is pending, every click is refused with a message box, even a click on an
    // invalid row.
    if (m_nUploadKey != 0) {
        SOUI::SMessageBox(g_hMainWnd, L"已经有任务在上传！！！", L"温馨提示", 0);
        return true;
    }
    if (row >= m_rows.size())
        return true;
    // Rows that already have an upload time are only logged and never sent again.
    if (!FieldOf(m_rows[row].fields, kUpdateTime).empty()) {
        MAINLOG_INFO(L"CMcAdapterFile::OnButtonClick() 文件已经上传 filename:"
                     << GetRecordFileName(Unpack(m_rows[row])));
        return true;
    }
    if (g_hMainWnd != nullptr) {
        const int64_t key = m_rows[row].key;
        // The key is marked before posting, so further clicks are refused until SetUploadKey
        // clears it. The 64-bit key goes out in two halves: key 5 posts wParam 5 and lParam 0.
        m_nUploadKey = key;
        const uint64_t u = static_cast<uint64_t>(key);
        ::PostMessageW(g_hMainWnd, UM_LIST_UPLOAD, static_cast<WPARAM>(static_cast<uint32_t>(u)),
                       static_cast<LPARAM>(static_cast<uint32_t>(u >> 32)));
    }
    return true;
}
