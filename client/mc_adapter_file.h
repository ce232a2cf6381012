#pragma once
// The recordings list's data: one record per recording, the row of the
// upload in progress, and the rows the list view shows.

#include <cstdint>
#include <string>
#include <vector>

#include "client/record.h"
#include "client/upload_handoff.h"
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
    // Always 0.
    int AddFileToList(const std::vector<FILEINFO>& records);

    // -1, 0 or 1; flag 1 sorts descending. Column 0..5 picks the field.
    static int SortCompare(const SortContext& ctx, const FILEINFO& a, const FILEINFO& b);

    // Position of the first record whose CreateTime is exactly the decimal
    // text of key, or -1.
    int FindItemByKey(int64_t key) const override;

    // The recording whose upload is requested and not finished; 0 for none.
    void SetUploadKey(int64_t key) override { m_nUploadKey = key; }
    int64_t GetUploadKey() const override { return m_nUploadKey; }

    // The record shown at a position (0 <= position < getCount()).
    FILEINFO& GetRecord(int position) override { return m_arrFileInfo[static_cast<size_t>(position)]; }

    // Every observer redraws the rows.
    void NotifyChanged() override { notifyDataSetChanged(); }
    // Every observer redraws the one row at position, if it shows it.
    void NotifyItemChanged(int position) override { notifyItemDataChanged(position); }

    // A row's upload button was clicked.
    bool OnButtonClick(SOUI::EventArgs* e);

private:
    std::vector<FILEINFO> m_arrFileInfo;
    int64_t m_nUploadKey = 0;
};
