/*
 * Keeps an XML index of recording files, with one file element per recording under tolvan/bindata,
 * alongside a vector of FILEINFO records. Init loads the index, or an empty skeleton when there is
 * none, and fills the vector. GetFile walks the bin data directory for .bin names; their four
 * underscore-separated fields become records and, when new, index entries. UpdateXmlStatusTime
 * stamps an entry's UpdateTime and saves. VisitXmlEntries drives loading, lookup and stamping by
 * mode, with m_strBinDataFileName naming the entry sought, and the destructor saves once Init has
 * run.
 */
#include "client/get_file.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/main_log.h"
#include "common/path_helpers.h"
#include "common/text_codec.h"
#include "ui/message_box.h"

namespace fs = std::filesystem;

namespace {

// An index with an empty bindata element, so kBinDataXPath finds a node to append to.
constexpr const char* kSkeleton = "<tolvan><bindata></bindata></tolvan>";
constexpr const char* kBinDataXPath = "//tolvan/bindata";

std::wstring Attr(const pugi::xml_node& node, const char* name) { return Utf8ToWide(node.attribute(name).value()); }

// The index lies beside the program under the program's own name plus
// ".xml"; a path that is not absolute (the program path was unreadable) or
// that names the program itself is never read or written.
std::wstring UsableIndexPath()
{
    const std::wstring program = GetModulePath(true);
    const std::wstring index = GetIndexXmlPath();
    if (program.empty() || index.empty() || index.front() != L'/' || index == program)
        return std::wstring();
    return index;
}

// A name beside path that no file holds yet: path + ".bad", ".bad1", ...
fs::path FreeAsideName(const fs::path& path)
{
    std::error_code ec;
    for (int i = 0;; ++i) {
        fs::path p = path;
        p += i == 0 ? std::string(".bad") : ".bad" + std::to_string(i);
        // symlink_status counts a dangling link as taken, so no existing name is ever renamed
        // over.
        if (!fs::exists(fs::symlink_status(p, ec)))
            return p;
    }
}

}  // namespace

CGetFile::~CGetFile()
{
    if (m_bInitialised)
        SaveXml();
}

bool CGetFile::Init()
{
    m_strBinDataDir = GetBinDataDir();
    m_strIndexPath = UsableIndexPath();
    // Set before loading, so the destructor saves even after a failed parse; that save is what
    // sets the unreadable file aside.
    m_bInitialised = true;
    const std::string path = WideToUtf8(m_strIndexPath);
    // No usable path, or no file yet, starts from the skeleton and counts as success.
    if (path.empty() || ::access(path.c_str(), F_OK) != 0) {
        m_xmlDoc.load_string(kSkeleton, pugi::parse_default);
        return true;
    }
    const pugi::xml_parse_result result = m_xmlDoc.load_file(path.c_str(), pugi::parse_full, pugi::encoding_auto);
    if (result.status != pugi::status_ok) {
        MAINLOG_ERROR(L"CGetFile::Init() error:" << result.description());
        // What was parsed before the fault is dropped rather than saved over
        // the file as if it were the whole index; the file itself is kept.
        m_xmlDoc.load_string(kSkeleton, pugi::parse_default);
        m_bSetAsideUnreadable = true;
        return false;
    }
    VisitXmlEntries(kLoad);
    return true;
}

std::vector<CGetFile::FILEINFO>& CGetFile::GetFile()
{
    MAINLOG_INFO(L"SArray<CMcAdapterFile::FILEINFO>& GetFile() 遍历目录获取文件, 目录:" << m_strBinDataDir);
    if (!m_strBinDataDir.empty())
        Traversal(m_strBinDataDir.c_str(), L".bin");
    return m_arrFileInfo;
}

bool CGetFile::TraversalDoWork(const std::wstring& fileName)
{
    MAINLOG_INFO(L"TraversalDoWork 获取到文件 filename:" << fileName);
    const FILEINFO record = HandleFile(fileName);
    // Names with fewer than four fields come back with an empty DeviceName and are skipped.
    if (record.DeviceName.empty())
        return true;  // not a recording's name
    if (std::find(m_arrFileInfo.begin(), m_arrFileInfo.end(), record) == m_arrFileInfo.end())
        m_arrFileInfo.insert(m_arrFileInfo.begin(), record);
    return true;
}

CGetFile::FILEINFO CGetFile::HandleFile(const std::wstring& fileName)
{
    FILEINFO record;
    // The last four characters, the .bin, are dropped: cam_42_7_t1.bin gives cam, 42, 7 and t1.
    // Fields past the fourth are ignored, and a name under four characters leaves an empty stem.
    const std::wstring stem = fileName.size() >= 4 ? fileName.substr(0, fileName.size() - 4) : std::wstring();
    std::vector<std::wstring> pieces;
    SplitString(stem, L"_", pieces);
    if (pieces.size() < 4)
        return record;
    record.DeviceName = pieces[0];
    record.VendorID = pieces[1];
    record.UserID = pieces[2];
    record.CreateTime = pieces[3];
    MAINLOG_INFO(L"HandleFile\n DeviceName:" << record.DeviceName << L"\n VendorID:" << record.VendorID << L"\n UserID:"
                                             << record.UserID << L"\n CreateTime:" << record.CreateTime);
    // Every well-formed name reaches AddXmlNode during the walk, even when its record is already
    // in the vector; AddXmlNode's own lookup keeps the index free of duplicates.
    AddXmlNode(record);
    return record;
}

int CGetFile::UpdateXmlStatusTime(const std::wstring& strUpdateTime, const std::wstring& strBinDataFileName)
{
    m_strBinDataFileName = strBinDataFileName;
    m_strUpdateTime = strUpdateTime;
    // Only a return of 2 means an entry matched and was stamped; otherwise 1 is returned and
    // nothing is saved.
    if (VisitXmlEntries(kStamp) != 2)
        return 1;
    MAINLOG_INFO(L"CGetFile UpdateXmlStatusTime 更新时间成功 strBinDataFileName"
                 << strBinDataFileName << L"; strUpdateTime" << strUpdateTime);
    SaveXml();
    return 0;
}

int CGetFile::VisitXmlEntries(int mode)
{
    pugi::xml_node bindata = SelectXmlNode(kBinDataXPath);
    // A failed selection yields a null node whose first child is null too, so this check also
    // covers it.
    if (!bindata.first_child())
        return 0;
    int result = 0;
    for (pugi::xml_node child = bindata.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element || std::string_view(child.name()) != "file")
            continue;
        result = HandleXmlEntry(mode, Attr(child, "DeviceName"), Attr(child, "VendorID"), Attr(child, "UserID"),
                                Attr(child, "CreateTime"), Attr(child, "UpdateTime"));
        // A result of 1 is a match in kFind mode and 2 a match in kStamp mode. The loop stops at
        // the first match, so only the first matching entry is stamped, and reaching the end means
        // every entry gave 0.
        if (result == 1)
            return 1;
        if (result == 2) {
            // A second stamp replaces the time: with a repeated attribute the
            // next start would read only the first, the older time.
            pugi::xml_attribute a = child.attribute("UpdateTime");
            if (!a)
                a = child.append_attribute("UpdateTime");
            a.set_value(WideToUtf8(m_strUpdateTime).c_str());
            return 2;
        }
    }
    return result;
}

int CGetFile::HandleXmlEntry(int mode, const std::wstring& device, const std::wstring& vendor, const std::wstring& user,
                             const std::wstring& createTime, const std::wstring& updateTime)
{
    if (mode == kLoad) {
        FILEINFO record;
        record.CreateTime = createTime;
        record.DeviceName = device;
        record.VendorID = vendor;
        record.UserID = user;
        record.UpdateTime = updateTime;
        MAINLOG_INFO(L"HandleFile\n DeviceName:" << device << L"\n VendorID:" << vendor << L"\n UserID:" << user
                                                 << L"\n CreateTime:" << createTime);
        m_arrFileInfo.push_back(record);
        return 0;
    }
    // Entries match by the file name rebuilt from their four fields, compared with the
    // m_strBinDataFileName that the caller set first.
    if (MakeRecordFileName(device, vendor, user, createTime) != m_strBinDataFileName)
        return 0;
    return mode == kFind ? 1 : 2;
}

pugi::xml_node CGetFile::SelectXmlNode(const char* xpath)
{
    try {
        return m_xmlDoc.select_node(xpath).node();
    } catch (const pugi::xpath_exception&) {
        return pugi::xml_node();
    }
}

void CGetFile::AddXmlNode(const FILEINFO& record)
{
    // The duplicate check relies on GetRecordFileName and MakeRecordFileName giving the same form
    // for the same fields.
    m_strBinDataFileName = GetRecordFileName(record);
    if (VisitXmlEntries(kFind) == 1)
        return;
    pugi::xml_node bindata = SelectXmlNode(kBinDataXPath);
    if (!bindata)
        return;
    pugi::xml_node file = bindata.append_child("file");
    file.append_attribute("DeviceName").set_value(WideToUtf8(record.DeviceName).c_str());
    file.append_attribute("VendorID").set_value(WideToUtf8(record.VendorID).c_str());
    file.append_attribute("UserID").set_value(WideToUtf8(record.UserID).c_str());
    // UpdateTime is not written here; a later stamp adds it.
    file.append_attribute("CreateTime").set_value(WideToUtf8(record.CreateTime).c_str());
}

bool CGetFile::SaveXml()
{
    if (m_strIndexPath.empty())
        return false;
    const fs::path path(WideToUtf8(m_strIndexPath));
    std::error_code ec;
    // The flag stays set when the rename fails, so later saves also write nothing over the
    // unreadable file.
    if (m_bSetAsideUnreadable) {
        // Keep the unreadable file for whoever can mend it; without that,
        // keep it in place and write nothing.
        if (fs::exists(fs::symlink_status(path, ec))) {
            fs::rename(path, FreeAsideName(path), ec);
            if (ec)
                return false;
        }
        m_bSetAsideUnreadable = false;
    }
    // Written beside the index and renamed over it, so that an index on
    // disk is always a whole document.
    fs::path tmp = path;
    tmp += ".tmp";
    if (!m_xmlDoc.save_file(tmp.c_str(), "\t", pugi::format_indent, pugi::encoding_auto)) {
        fs::remove(tmp, ec);
        return false;
    }
    // The rename replaces the index in one step. On failure the temporary file is removed and the
    // old index is kept.
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return false;
    }
    return true;
}

void InstallCreateDirectoryFailureBox()
{
    // Registers a callback that shows, in a message box, the path that could not be created.
    COMMON::CPathUtil::SetCreateDirectoryFailureNotice(
        [](const std::wstring& path) { MessageBoxW(nullptr, path.c_str(), L"创建文件夹失败!!!!!", MB_OK); });
}
