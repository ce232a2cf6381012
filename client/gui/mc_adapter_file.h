#pragma once
// The recordings list's data: one record per recording, the row of the
// upload in progress, and the rows the list view shows. Every row has a key
// of its own, given when it joins the list and never given again: the
// upload request, its progress and its result find their row by it, so
// that two recordings of the same minute are never taken for each other.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/core/record.h"
#include "client/core/upload_handoff.h"
#include "ui/controls/adapter.h"
#include "ui/core/events.h"

class CMcAdapterFile : public SOUI::SMcAdapterBase, public IUploadList {
public:
    using FILEINFO = ::FILEINFO;

    // {column, sort flag} for SortCompare.
    struct SortContext {
        int column;
        int flag;
    };

    CMcAdapterFile() = default;
    ~CMcAdapterFile() override = default;

    int getCount() override;
    void getView(int position, SOUI::SWindow* pItem, pugi::xml_node xmlTemplate) override;
    SOUI::SStringW GetColumnName(int iCol) const override;
    bool OnSort(int iCol, SOUI::SHDSORTFLAG* stFlags, int nCols) override;

    // Appends the records not held yet, re-sorts newest first and redraws.
    // 0; -1 when there was no memory for all of them, after the rows
    // appended so far have been sorted and drawn.
    int AddFileToList(std::vector<FILEINFO> records);

    // -1, 0 or 1; flag 1 sorts descending. Column 0..5 picks the field.
    static int SortCompare(const SortContext& ctx, const FILEINFO& a, const FILEINFO& b);

    // Position of the row with this key, or -1.
    int FindItemByKey(int64_t key) const override;
    // The key of the row at a position (0 <= position < getCount()); never 0.
    int64_t GetRowKey(int position) const { return m_rows[static_cast<size_t>(position)].key; }
    // Position of the first row whose record file name is name, or -1.
    int FindItemByFileName(const std::wstring& name) const;

    // The row whose upload is requested and not finished; 0 for none.
    void SetUploadKey(int64_t key) override { m_nUploadKey = key; }
    int64_t GetUploadKey() const override { return m_nUploadKey; }

    // The record shown at a position (0 <= position < getCount()).
    FILEINFO GetRecord(int position) const override;
    void SetUpdateStatus(int position, const std::wstring& status) override;
    void SetUpdateTime(int position, const std::wstring& time) override;

    // Every observer redraws the rows.
    void NotifyChanged() override { notifyDataSetChanged(); }
    // Every observer redraws the one row at position, if it shows it.
    void NotifyItemChanged(int position) override { notifyItemDataChanged(position); }

    // A row's upload button was clicked.
    bool OnButtonClick(SOUI::EventArgs* e);

private:
    // A row as held: a list may have hundreds of thousands, so the stored
    // fields are kept as UTF-8 in one string, each followed by a NUL
    // (CreateTime, DeviceName, VendorID, UserID, UpdateTime).
    struct Row {
        std::string fields;
        std::wstring status;  // UpdateStatus
        int64_t key;
    };
    enum Field { kCreateTime, kDeviceName, kVendorID, kUserID, kUpdateTime };
    static std::string Pack(const FILEINFO& record);
    // One stored field; the four name parts with their NULs by kUpdateTime.
    static std::string_view FieldOf(const std::string& fields, int field);
    static std::string_view NameParts(const std::string& fields);
    static FILEINFO Unpack(const Row& row);
    void Sort(const SortContext& ctx);
    void Merge(std::vector<FILEINFO>& records);

    std::vector<Row> m_rows;
    int64_t m_nNextKey = 1;
    int64_t m_nUploadKey = 0;
};
