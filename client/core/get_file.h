#pragma once
// The recordings index (an XML file beside the program) and the scan of
// BinData/ that adds every recording not seen before.

#include <string>
#include <unordered_map>
#include <vector>

#include <pugixml.hpp>

#include "client/core/record.h"
#include "common/path_util.h"

class CGetFile : public COMMON::CPathUtil {
public:
    using FILEINFO = ::FILEINFO;

    CGetFile() = default;
    // Saves the index (only when Init has run).
    ~CGetFile();
    CGetFile(const CGetFile&) = delete;
    CGetFile& operator=(const CGetFile&) = delete;

    // Loads the index beside the program. False when the file exists but
    // cannot be parsed, is no regular file or is larger than
    // kMaxIndexBytes: then no stored entry is read, the index starts empty
    // in memory and the unreadable file is set aside at the first save.
    bool Init();

    // Scans BinData/ for ".bin" files (after Init) and returns all records;
    // those found new stand first, the one found last at the front. A name
    // of fewer than four parts, or one that does not lead back to a file in
    // BinData/ itself (a file in a subfolder, a name that is not UTF-8), is
    // skipped with a log line.
    std::vector<FILEINFO>& GetFile();

    // About two million entries: an index beyond this is not read.
    static constexpr long long kMaxIndexBytes = 256LL << 20;

    // The record for a file name "<device>_<vendor>_<user>_<time>.bin";
    // adds its index entry when missing. A name of fewer than four parts
    // gives a record whose CreateTime is empty and adds no entry.
    FILEINFO HandleFile(const std::wstring& fileName);

    // Stamps the first entry whose record file name is strBinDataFileName
    // with UpdateTime and saves the index: 0; 1 when there is no such entry.
    // A stamp that cannot be saved now stays in memory for the next save.
    int UpdateXmlStatusTime(const std::wstring& strUpdateTime, const std::wstring& strBinDataFileName);

    // The path the index is read from and written to.
    const std::wstring& IndexPath() const { return m_strIndexPath; }

protected:
    bool TraversalDoWork(const std::wstring& fileName) override;

private:
    enum Mode { kFind = 0, kStamp = 1, kLoad = 2 };
    int VisitXmlEntries(int mode);
    int HandleXmlEntry(int mode, std::wstring device, std::wstring vendor, std::wstring user, std::wstring createTime,
                       std::wstring updateTime);
    pugi::xml_node SelectXmlNode(const char* xpath);
    void AddXmlNode(const FILEINFO& record);
    // False with the reason in why (when given) if the index was not written.
    bool SaveXml(std::string* why = nullptr);
    // The index file's text, or false with the reason.
    bool ReadIndex(const std::string& path, std::string& text, std::string& error);
    // The four name parts of a file name; false for fewer than four parts.
    static bool SplitRecordName(const std::wstring& fileName, FILEINFO& record);
    // Makes the entry found by its record file name, unless an earlier
    // entry has that name.
    void RememberEntry(pugi::xml_node file, const FILEINFO& record);
    // The record held at a number counted from the back of m_arrFileInfo
    // and on into m_scanFound: a number that front insertions keep.
    const FILEINFO& HeldRecord(size_t fromBack) const;
    bool IsHeld(const FILEINFO& record, size_t hash) const;

    std::wstring m_strBinDataDir;
    std::wstring m_strBinDataFileName;
    std::wstring m_strUpdateTime;
    std::vector<FILEINFO> m_arrFileInfo;
    pugi::xml_document m_xmlDoc;

    std::wstring m_strIndexPath;
    // Look-ups that keep the scan linear: the first entry of each record
    // file name in file order, by the name's hash; the records held, by
    // RecordHash, as numbers for HeldRecord; the records a scan in progress
    // has found new, in the order found.
    pugi::xml_node m_bindata;
    std::unordered_multimap<size_t, pugi::xml_node> m_entryByName;
    std::unordered_multimap<size_t, size_t> m_heldRecords;
    std::vector<FILEINFO> m_scanFound;
    bool m_bInitialised = false;
    bool m_bSetAsideUnreadable = false;  // the file on disk could not be parsed
};
