#pragma once
// The recordings list's data: one record per recording, the row of the
// upload in progress, and the rows the list view shows.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "ui/adapter.h"
#include "ui/events.h"

class CMcAdapterFile : public SOUI::SMcAdapterBase {
public:
    // One recording as the client knows it.
    struct FILEINFO {
        std::wstring CreateTime;  // twelve digits, year to minute
        std::wstring DeviceName;
        std::wstring VendorID;
        std::wstring UserID;
        std::wstring UpdateTime;    // "%Y-%m-%d %H:%M:%S" of the upload; empty until then
        std::wstring UpdateStatus;  // the list's progress text; never stored

        // Same recording: the four name parts match as exact text.
        bool operator==(const FILEINFO& o) const
        {
            return CreateTime == o.CreateTime && DeviceName == o.DeviceName && VendorID == o.VendorID &&
                   UserID == o.UserID;
        }
    };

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
    // Always 0.
    int AddFileToList(const std::vector<FILEINFO>& records);

    // -1, 0 or 1; flag 1 sorts descending. Column 0..5 picks the field.
    static int SortCompare(const SortContext& ctx, const FILEINFO& a, const FILEINFO& b);

    // Position of the first record whose CreateTime is exactly the decimal
    // text of key, or -1.
    int FindItemByKey(int64_t key) const;

    // The recording whose upload is requested and not finished; 0 for none.
    void SetUploadKey(int64_t key) { m_nUploadKey = key; }
    int64_t GetUploadKey() const { return m_nUploadKey; }

    // The record shown at a position (0 <= position < getCount()).
    FILEINFO& GetRecord(int position) { return m_arrFileInfo[static_cast<size_t>(position)]; }

    // Every observer redraws the rows.
    void NotifyChanged() { notifyDataSetChanged(); }
    // Every observer redraws the one row at position, if it shows it.
    void NotifyItemChanged(int position) { notifyItemDataChanged(position); }

    // A row's upload button was clicked.
    bool OnButtonClick(SOUI::EventArgs* e);

private:
    std::vector<FILEINFO> m_arrFileInfo;
    int64_t m_nUploadKey = 0;
};

// The record's file name inside BinData/: "<device>_<vendor>_<user>_<time>.bin".
std::wstring GetRecordFileName(const CMcAdapterFile::FILEINFO& record);

// A hash of the texts one after the other (64-bit FNV-1a over the
// characters): the same for the same concatenation however it is cut.
size_t HashTexts(std::initializer_list<std::wstring_view> texts);

// The same for records that are the same recording (operator==).
size_t RecordHash(const CMcAdapterFile::FILEINFO& record);

// The recording key of a CreateTime text: leading blanks and a sign
// accepted, reading stops at the first non-digit, 0 without digits,
// clamped to the 64-bit range.
int64_t ParseRecordKey(const std::wstring& createTime);
