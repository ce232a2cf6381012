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

    // Why the index file on disk was not read.
    enum class LoadFailure {
        None,
        // Cannot be parsed, is no regular file or is larger than
        // kMaxIndexBytes: set aside at the first save.
        Damaged,
        // A link stands at the index path: neither followed nor replaced.
        Link,
        // Too large for the memory at hand: kept as it is and never
        // written over by this run.
        OutOfMemory,
    };

    CGetFile() = default;
    // Saves the index (only when Init has run).
    ~CGetFile();
    CGetFile(const CGetFile&) = delete;
    CGetFile& operator=(const CGetFile&) = delete;

    // Loads the index beside the program. False when the file exists but is
    // not read (LastLoadFailure says why): then no stored entry is read and
    // the index starts empty in memory.
    bool Init();
    LoadFailure LastLoadFailure() const { return m_loadFailure; }

    // Scans BinData/ for ".bin" files (after Init) and returns all records:
    // those that scans found new first, the one found last at the front,
    // then the index's entries in file order. A name of fewer than four
    // parts, or one that does not lead back to a regular file in BinData/
    // itself (a file in a subfolder, a link, a pipe, a name that is not
    // UTF-8), is skipped with a log line. The records are made afresh from
    // the index at each call: the index holds no second copy of them.
    std::vector<FILEINFO> GetFile();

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

protected:
    bool TraversalDoWork(const std::wstring& fileName) override;
    void TraversalSkip(const std::wstring& path, const std::wstring& why) override;

private:
    enum Mode { kFind = 0, kStamp = 1, kLoad = 2 };
    int VisitXmlEntries(int mode);
    pugi::xml_node SelectXmlNode(const char* xpath);
    // True when an entry was added.
    bool AddXmlNode(const FILEINFO& record);
    // False with the reason in why (when given) if the index was not written.
    bool SaveXml(std::string* why = nullptr);
    // Reads and parses the index file into m_xmlDoc; false with the reason
    // in error (empty when there is no file) and m_loadFailure set.
    bool LoadIndex(const std::string& path, std::string& error);
    // The four name parts of a file name; false for fewer than four parts.
    static bool SplitRecordName(const std::wstring& fileName, FILEINFO& record);
    static FILEINFO RecordOf(const pugi::xml_node& file);
    // Makes the entry found by its record file name, unless an earlier
    // entry has that name.
    void RememberEntry(pugi::xml_node file, const std::wstring& name);
    pugi::xml_node FindEntry(const std::wstring& name) const;
    // An index of the root and its empty container only; whatever was parsed
    // is dropped.
    void StartEmpty();

    std::wstring m_strBinDataDir;
    std::wstring m_strBinDataFileName;
    std::wstring m_strUpdateTime;
    pugi::xml_document m_xmlDoc;

    std::wstring m_strIndexPath;
    pugi::xml_node m_bindata;
    // The first entry of each record file name in file order, by the
    // name's hash.
    std::unordered_multimap<size_t, pugi::xml_node> m_entryByName;
    // The last entry that Init read: the entries after it were added by
    // scans, in the order found.
    pugi::xml_node m_lastLoaded;
    // Records that scans found while the index has no container for them.
    std::vector<FILEINFO> m_unindexed;
    // Counts of the scan in progress.
    size_t m_scanSeen = 0;
    size_t m_scanAdded = 0;
    size_t m_scanSkipped = 0;
    bool m_bInitialised = false;
    LoadFailure m_loadFailure = LoadFailure::None;
    bool m_bSetAsideUnreadable = false;  // the file on disk could not be parsed
    bool m_bKeepFile = false;            // the file on disk is never written over
};
