#include "client/core/get_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <string_view>
#include <system_error>

#include "client/core/index_names.h"
#include "common/main_log.h"
#include "common/path_helpers.h"
#include "common/plain_file.h"
#include "common/record_name.h"
#include "common/text_codec.h"

namespace fs = std::filesystem;
namespace names = index_names;

namespace {

bool IsEntry(const pugi::xml_node& node)
{
    return node.type() == pugi::node_element && std::string_view(node.name()) == names::kFile;
}

std::wstring Attr(const pugi::xml_node& node, const char* name) { return Utf8ToWide(node.attribute(name).value()); }

// An entry's record without its upload time.
FILEINFO NamePartsOf(const pugi::xml_node& file)
{
    FILEINFO record;
    record.CreateTime = Attr(file, names::kCreateTime);
    record.DeviceName = Attr(file, names::kDeviceName);
    record.VendorID = Attr(file, names::kVendorID);
    record.UserID = Attr(file, names::kUserID);
    return record;
}

std::wstring EntryName(const pugi::xml_node& file) { return GetRecordFileName(NamePartsOf(file)); }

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
        if (!fs::exists(fs::symlink_status(p, ec)))
            return p;
    }
}

// Hands the document to a file descriptor, remembering a failed write.
class FdWriter : public pugi::xml_writer {
public:
    explicit FdWriter(int fd) : m_fd(fd) {}
    void write(const void* data, size_t size) override
    {
        const char* p = static_cast<const char*>(data);
        while (m_ok && size > 0) {
            const ssize_t n = ::write(m_fd, p, size);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                m_ok = false;
                m_error = n < 0 ? errno : ENOSPC;  // nothing written: the disk is full
                break;
            }
            p += n;
            size -= static_cast<size_t>(n);
        }
    }
    bool ok() const { return m_ok; }
    int error() const { return m_error; }

private:
    int m_fd;
    bool m_ok = true;
    int m_error = 0;
};

// Creates path anew for writing, never through a link or over a file left
// there: whatever stands at the name (a stale temporary file, a planted
// link) is removed first, not followed. -1 on failure.
int CreateExclusive(const std::string& path)
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST)
            return fd;
        if (::unlink(path.c_str()) != 0)
            return -1;
    }
    return -1;
}

// Makes a rename inside folder durable.
void SyncFolder(const fs::path& folder)
{
    const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

CGetFile::~CGetFile()
{
    if (m_bInitialised)
        SaveXml();
}

void CGetFile::StartEmpty()
{
    m_xmlDoc.reset();
    // Without the XPath engine, which needs memory that may just have run out.
    m_bindata = m_xmlDoc.append_child(names::kRoot).append_child(names::kBinData);
    m_entryByName.clear();
    m_lastLoaded = pugi::xml_node();
}

bool CGetFile::Init()
{
    m_strBinDataDir = GetBinDataDir();
    m_strIndexPath = UsableIndexPath();
    m_bInitialised = true;
    m_loadFailure = LoadFailure::None;
    const std::string path = WideToUtf8(m_strIndexPath);
    std::string error;
    bool loaded = false;
    try {
        loaded = !path.empty() && LoadIndex(path, error);
        if (loaded) {
            // Looked up once: every later look-up of the container is this node.
            m_bindata = SelectXmlNode((std::string("//") + names::kRoot + "/" + names::kBinData).c_str());
            VisitXmlEntries(kLoad);
        }
    } catch (const std::bad_alloc&) {
        loaded = false;
        error = "out of memory";
        m_loadFailure = LoadFailure::OutOfMemory;
    }
    if (loaded)
        return true;
    // What was parsed before a fault is dropped rather than saved over the
    // file as if it were the whole index.
    StartEmpty();
    switch (m_loadFailure) {
    case LoadFailure::None:
        return true;  // no index yet
    case LoadFailure::Damaged:
        MAINLOG_ERROR(L"CGetFile::Init() error:" << error);
        m_bSetAsideUnreadable = true;
        break;
    case LoadFailure::Link:
        MAINLOG_ERROR(L"CGetFile::Init() error:" << error
                                                 << L"; the index is a link: not read, kept, not written by "
                                                    L"this run");
        m_bKeepFile = true;
        break;
    case LoadFailure::OutOfMemory:
        MAINLOG_ERROR(L"CGetFile::Init() error:" << error
                                                 << L"; the index is kept as it is and not written by this run");
        m_bKeepFile = true;
        break;
    }
    return false;
}

bool CGetFile::LoadIndex(const std::string& path, std::string& error)
{
    // Never through a link in the last part, and without waiting, so that a
    // pipe or a device planted at the index path cannot hold the program
    // before its window.
    const int fd = OpenPlainFile(path.c_str(), O_RDONLY, 0, kPlainAny);
    if (fd < 0) {
        const int failure = errno;
        if (failure == ENOENT)
            return false;
        error = failure == EINVAL ? "not a regular file" : std::strerror(failure);
        m_loadFailure = failure == ELOOP ? LoadFailure::Link : LoadFailure::Damaged;
        return false;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    m_loadFailure = LoadFailure::Damaged;
    if (::fstat(fd, &st) != 0) {
        error = std::strerror(errno);
        return false;
    }
    if (st.st_size > kMaxIndexBytes) {
        error = "larger than " + std::to_string(kMaxIndexBytes) + " bytes";
        return false;
    }
    // Read into memory that the parser takes over and parses in place: the
    // file's bytes are held once, not twice.
    const size_t size = static_cast<size_t>(st.st_size);
    char* buffer = static_cast<char*>(pugi::get_memory_allocation_function()(size > 0 ? size : 1));
    if (buffer == nullptr) {
        error = "out of memory";
        m_loadFailure = LoadFailure::OutOfMemory;
        return false;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::read(fd, buffer + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::strerror(errno);
            pugi::get_memory_deallocation_function()(buffer);
            return false;
        }
        if (n == 0)
            break;  // shorter than it was: what is there is parsed
        done += static_cast<size_t>(n);
    }
    const pugi::xml_parse_result result =
        m_xmlDoc.load_buffer_inplace_own(buffer, done, pugi::parse_full, pugi::encoding_auto);
    if (result.status == pugi::status_out_of_memory) {
        error = result.description();
        m_loadFailure = LoadFailure::OutOfMemory;
        return false;
    }
    if (result.status != pugi::status_ok) {
        error = result.description();
        return false;
    }
    m_loadFailure = LoadFailure::None;
    return true;
}

std::vector<CGetFile::FILEINFO> CGetFile::GetFile()
{
    MAINLOG_INFO(L"SArray<CMcAdapterFile::FILEINFO>& GetFile() 遍历目录获取文件, 目录:" << m_strBinDataDir);
    m_scanSeen = m_scanAdded = m_scanSkipped = 0;
    if (!m_strBinDataDir.empty()) {
        Traversal(m_strBinDataDir.c_str(), L".bin");
        MAINLOG_INFO(L"GetFile 遍历完成 文件数:" << m_scanSeen << L" 新增:" << m_scanAdded << L" 跳过:"
                                                 << m_scanSkipped);
    }
    // The records found new by scans stand first, the one found last at the
    // front; then the entries that Init read, in file order.
    std::vector<FILEINFO> records;
    std::vector<pugi::xml_node> loaded;
    std::vector<pugi::xml_node> found;
    bool afterLoaded = !m_lastLoaded;
    for (pugi::xml_node child = m_bindata.first_child(); child; child = child.next_sibling()) {
        if (IsEntry(child))
            (afterLoaded ? found : loaded).push_back(child);
        if (child == m_lastLoaded)
            afterLoaded = true;
    }
    records.reserve(m_unindexed.size() + found.size() + loaded.size());
    records.insert(records.end(), m_unindexed.rbegin(), m_unindexed.rend());
    for (auto it = found.rbegin(); it != found.rend(); ++it)
        records.push_back(RecordOf(*it));
    found = std::vector<pugi::xml_node>();
    for (const pugi::xml_node& file : loaded)
        records.push_back(RecordOf(file));
    return records;
}

CGetFile::FILEINFO CGetFile::RecordOf(const pugi::xml_node& file)
{
    FILEINFO record = NamePartsOf(file);
    record.UpdateTime = Attr(file, names::kUpdateTime);
    return record;
}

void CGetFile::TraversalSkip(const std::wstring& path, const std::wstring& why)
{
    ++m_scanSkipped;
    MAINLOG_INFO(L"TraversalDoWork 跳过无法使用的条目 path:" << path << L"; " << why);
}

bool CGetFile::TraversalDoWork(const std::wstring& fileName)
{
    ++m_scanSeen;
    MAINLOG_DEBUG(L"TraversalDoWork 获取到文件 filename:" << fileName);
    FILEINFO record;
    if (!SplitRecordName(fileName, record)) {
        ++m_scanSkipped;
        MAINLOG_INFO(L"TraversalDoWork 文件名不足四段, 跳过 filename:" << fileName);
        return true;
    }
    const std::wstring name = GetRecordFileName(record);
    const bool held = m_bindata ? static_cast<bool>(FindEntry(name))
                                : std::find(m_unindexed.begin(), m_unindexed.end(), record) != m_unindexed.end();
    if (held)
        return true;
    // The walk also enters subfolders named *.bin, and hands over a name
    // that is not UTF-8 with U+FFFD in place of its bytes: a row for either
    // would name a file that is not in BinData/. A link, a pipe or a
    // device is no recording that can be uploaded.
    struct stat st {};
    if (::lstat(WideToUtf8(m_strBinDataDir + fileName).c_str(), &st) != 0) {
        ++m_scanSkipped;
        MAINLOG_INFO(L"TraversalDoWork 文件不在BinData目录下或文件名不是UTF-8, 跳过 filename:" << fileName);
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        ++m_scanSkipped;
        MAINLOG_INFO(L"TraversalDoWork 不是普通文件(链接、管道或设备), 跳过 filename:" << fileName);
        return true;
    }
    record = HandleFile(fileName);
    if (!m_bindata)
        m_unindexed.push_back(std::move(record));
    return true;
}

bool CGetFile::SplitRecordName(const std::wstring& fileName, FILEINFO& record)
{
    RecordNameParts parts;
    if (!::SplitRecordName(fileName, parts))
        return false;
    record.DeviceName = std::move(parts.device);
    record.VendorID = std::move(parts.vendor);
    record.UserID = std::move(parts.user);
    record.CreateTime = std::move(parts.createTime);
    return true;
}

CGetFile::FILEINFO CGetFile::HandleFile(const std::wstring& fileName)
{
    FILEINFO record;
    if (!SplitRecordName(fileName, record))
        return FILEINFO();
    // Only a recording the scan finds new comes here: one block per
    // recording, however large the index.
    MAINLOG_INFO(L"HandleFile\n DeviceName:" << record.DeviceName << L"\n VendorID:" << record.VendorID << L"\n UserID:"
                                             << record.UserID << L"\n CreateTime:" << record.CreateTime);
    if (AddXmlNode(record))
        ++m_scanAdded;
    return record;
}

int CGetFile::UpdateXmlStatusTime(const std::wstring& strUpdateTime, const std::wstring& strBinDataFileName)
{
    m_strBinDataFileName = strBinDataFileName;
    m_strUpdateTime = strUpdateTime;
    if (VisitXmlEntries(kStamp) != 2)
        return 1;
    std::string why;
    if (!SaveXml(&why)) {
        // The stamp stays in memory; the save at the end writes it.
        MAINLOG_ERROR(
            L"CGetFile UpdateXmlStatusTime 更新时间未保存 strBinDataFileName"
            << strBinDataFileName << L"; strUpdateTime" << strUpdateTime << L"; error:" << why
            << (m_bKeepFile ? L"; stamped in memory only" : L"; stamped in memory only, saved again at exit"));
        return 0;
    }
    MAINLOG_INFO(L"CGetFile UpdateXmlStatusTime 更新时间成功 strBinDataFileName"
                 << strBinDataFileName << L"; strUpdateTime" << strUpdateTime);
    return 0;
}

pugi::xml_node CGetFile::FindEntry(const std::wstring& name) const
{
    const auto [from, to] = m_entryByName.equal_range(std::hash<std::wstring_view>()(name));
    for (auto it = from; it != to; ++it) {
        const pugi::xml_node file = it->second;
        if (EntryName(file) == name)
            return file;
    }
    return pugi::xml_node();
}

int CGetFile::VisitXmlEntries(int mode)
{
    if (mode != kLoad) {
        // Find and stamp reach the first entry of the name in file order,
        // which is the one the look-up holds.
        pugi::xml_node file = FindEntry(m_strBinDataFileName);
        if (!file)
            return 0;
        if (mode == kFind)
            return 1;
        // A second stamp replaces the time: with a repeated attribute the
        // next start would read only the first, the older time.
        pugi::xml_attribute a = file.attribute(names::kUpdateTime);
        if (!a)
            a = file.append_attribute(names::kUpdateTime);
        a.set_value(WideToUtf8(m_strUpdateTime).c_str());
        return 2;
    }
    size_t entries = 0;
    for (pugi::xml_node child = m_bindata.first_child(); child; child = child.next_sibling()) {
        if (!IsEntry(child))
            continue;
        ++entries;
        m_lastLoaded = child;
    }
    m_entryByName.reserve(entries);
    for (pugi::xml_node child = m_bindata.first_child(); child; child = child.next_sibling()) {
        if (!IsEntry(child))
            continue;
        const FILEINFO record = NamePartsOf(child);
        MAINLOG_DEBUG(L"HandleFile\n DeviceName:" << record.DeviceName << L"\n VendorID:" << record.VendorID
                                                  << L"\n UserID:" << record.UserID << L"\n CreateTime:"
                                                  << record.CreateTime);
        RememberEntry(child, GetRecordFileName(record));
    }
    MAINLOG_INFO(L"CGetFile::Init() 读取索引条目数:" << entries);
    return 0;
}

void CGetFile::RememberEntry(pugi::xml_node file, const std::wstring& name)
{
    // Of entries of one name (an index can hold them) the first in file
    // order is kept.
    if (!FindEntry(name))
        m_entryByName.emplace(std::hash<std::wstring_view>()(name), file);
}

pugi::xml_node CGetFile::SelectXmlNode(const char* xpath)
{
    try {
        return m_xmlDoc.select_node(xpath).node();
    } catch (const pugi::xpath_exception&) {
        return pugi::xml_node();
    }
}

bool CGetFile::AddXmlNode(const FILEINFO& record)
{
    m_strBinDataFileName = GetRecordFileName(record);
    if (VisitXmlEntries(kFind) == 1 || !m_bindata)
        return false;
    pugi::xml_node file = m_bindata.append_child(names::kFile);
    file.append_attribute(names::kDeviceName).set_value(WideToUtf8(record.DeviceName).c_str());
    file.append_attribute(names::kVendorID).set_value(WideToUtf8(record.VendorID).c_str());
    file.append_attribute(names::kUserID).set_value(WideToUtf8(record.UserID).c_str());
    file.append_attribute(names::kCreateTime).set_value(WideToUtf8(record.CreateTime).c_str());
    RememberEntry(file, m_strBinDataFileName);
    return true;
}

bool CGetFile::SaveXml(std::string* why)
{
    std::string ignored;
    std::string& error = why ? *why : ignored;
    if (m_strIndexPath.empty()) {
        error = "no index path";
        return false;
    }
    const fs::path path(WideToUtf8(m_strIndexPath));
    if (m_bKeepFile) {
        error = path.string() + ": kept as it was found (a link, or too large to read), not written";
        return false;
    }
    // A link put at the index path since the start is not replaced either.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        error = path.string() + ": a link stands there; not replaced";
        return false;
    }
    std::error_code ec;
    if (m_bSetAsideUnreadable) {
        // Keep the unreadable file for whoever can mend it; without that,
        // keep it in place and write nothing.
        if (fs::exists(fs::symlink_status(path, ec))) {
            fs::rename(path, FreeAsideName(path), ec);
            if (ec) {
                error = "cannot set the unreadable index aside: " + ec.message();
                return false;
            }
        }
        m_bSetAsideUnreadable = false;
    }
    // Written beside the index, made durable and renamed over it, so that
    // the index on disk is always a whole document, also after a power
    // loss.
    fs::path tmp = path;
    tmp += ".tmp";
    const int fd = CreateExclusive(tmp.string());
    if (fd < 0) {
        error = tmp.string() + ": " + std::strerror(errno);
        return false;
    }
    FdWriter writer(fd);
    m_xmlDoc.save(writer, "\t", pugi::format_indent, pugi::encoding_auto);
    int failure = writer.ok() ? 0 : writer.error();
    if (failure == 0 && ::fsync(fd) != 0)
        failure = errno;
    if (::close(fd) != 0 && failure == 0)
        failure = errno;
    if (failure != 0) {
        error = tmp.string() + ": " + std::strerror(failure);
        ::unlink(tmp.c_str());
        return false;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        error = path.string() + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    SyncFolder(path.parent_path());
    return true;
}
