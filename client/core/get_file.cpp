#include "client/core/get_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <system_error>

#include "common/main_log.h"
#include "common/path_helpers.h"
#include "common/text_codec.h"

namespace fs = std::filesystem;

namespace {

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

bool CGetFile::Init()
{
    m_strBinDataDir = GetBinDataDir();
    m_strIndexPath = UsableIndexPath();
    m_bInitialised = true;
    const std::string path = WideToUtf8(m_strIndexPath);
    std::string text;
    std::string error;
    if (path.empty() || ::access(path.c_str(), F_OK) != 0 || !ReadIndex(path, text, error)) {
        m_xmlDoc.load_string(kSkeleton, pugi::parse_default);
        m_bindata = SelectXmlNode(kBinDataXPath);
        if (error.empty())
            return true;  // no index yet
        MAINLOG_ERROR(L"CGetFile::Init() error:" << error);
        m_bSetAsideUnreadable = true;
        return false;
    }
    const pugi::xml_parse_result result =
        m_xmlDoc.load_buffer(text.data(), text.size(), pugi::parse_full, pugi::encoding_auto);
    text = std::string();
    if (result.status != pugi::status_ok) {
        MAINLOG_ERROR(L"CGetFile::Init() error:" << result.description());
        // What was parsed before the fault is dropped rather than saved over
        // the file as if it were the whole index; the file itself is kept.
        m_xmlDoc.load_string(kSkeleton, pugi::parse_default);
        m_bindata = SelectXmlNode(kBinDataXPath);
        m_bSetAsideUnreadable = true;
        return false;
    }
    // Looked up once: every later look-up of the container is this node.
    m_bindata = SelectXmlNode(kBinDataXPath);
    VisitXmlEntries(kLoad);
    return true;
}

bool CGetFile::ReadIndex(const std::string& path, std::string& text, std::string& error)
{
    // Opened without waiting, so that a pipe or a device planted at the
    // index path cannot hold the program before its window.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        if (errno != ENOENT)
            error = std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        error = std::strerror(errno);
    else if (!S_ISREG(st.st_mode))
        error = "not a regular file";
    else if (st.st_size > kMaxIndexBytes)
        error = "larger than " + std::to_string(kMaxIndexBytes) + " bytes";
    if (error.empty()) {
        text.resize(static_cast<size_t>(st.st_size));
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = ::read(fd, text.data() + done, text.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                error = std::strerror(errno);
                break;
            }
            if (n == 0)
                break;  // shorter than it was: what is there is parsed
            done += static_cast<size_t>(n);
        }
        text.resize(done);
    }
    ::close(fd);
    return error.empty();
}

std::vector<CGetFile::FILEINFO>& CGetFile::GetFile()
{
    MAINLOG_INFO(L"SArray<CMcAdapterFile::FILEINFO>& GetFile() 遍历目录获取文件, 目录:" << m_strBinDataDir);
    if (!m_strBinDataDir.empty())
        Traversal(m_strBinDataDir.c_str(), L".bin");
    if (!m_scanFound.empty()) {
        // Each record found new goes to the front in turn, so the one found
        // last stands first: done once per scan rather than once per file.
        std::vector<FILEINFO> all;
        all.reserve(m_scanFound.size() + m_arrFileInfo.size());
        all.insert(all.end(), std::make_move_iterator(m_scanFound.rbegin()),
                   std::make_move_iterator(m_scanFound.rend()));
        all.insert(all.end(), std::make_move_iterator(m_arrFileInfo.begin()),
                   std::make_move_iterator(m_arrFileInfo.end()));
        m_arrFileInfo = std::move(all);
        m_scanFound.clear();
    }
    return m_arrFileInfo;
}

bool CGetFile::TraversalDoWork(const std::wstring& fileName)
{
    MAINLOG_INFO(L"TraversalDoWork 获取到文件 filename:" << fileName);
    FILEINFO record;
    if (!SplitRecordName(fileName, record)) {
        MAINLOG_INFO(L"TraversalDoWork 文件名不足四段, 跳过 filename:" << fileName);
        return true;
    }
    const size_t hash = RecordHash(record);
    const bool held = IsHeld(record, hash);
    if (!held) {
        // The walk also enters subfolders named *.bin, and hands over a name
        // that is not UTF-8 with U+FFFD in place of its bytes: a row for
        // either would name a file that is not in BinData/.
        struct stat st {};
        if (::stat(WideToUtf8(m_strBinDataDir + fileName).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
            MAINLOG_INFO(L"TraversalDoWork 文件不在BinData目录下或文件名不是UTF-8, 跳过 filename:" << fileName);
            return true;
        }
    }
    record = HandleFile(fileName);
    if (!held) {
        m_heldRecords.emplace(hash, m_arrFileInfo.size() + m_scanFound.size());
        m_scanFound.push_back(std::move(record));
    }
    return true;
}

const CGetFile::FILEINFO& CGetFile::HeldRecord(size_t fromBack) const
{
    const size_t n = m_arrFileInfo.size();
    return fromBack < n ? m_arrFileInfo[n - 1 - fromBack] : m_scanFound[fromBack - n];
}

bool CGetFile::IsHeld(const FILEINFO& record, size_t hash) const
{
    const auto [from, to] = m_heldRecords.equal_range(hash);
    for (auto it = from; it != to; ++it) {
        if (HeldRecord(it->second) == record)
            return true;
    }
    return false;
}

bool CGetFile::SplitRecordName(const std::wstring& fileName, FILEINFO& record)
{
    const std::wstring stem = fileName.size() >= 4 ? fileName.substr(0, fileName.size() - 4) : std::wstring();
    std::vector<std::wstring> pieces;
    SplitString(stem, L"_", pieces);
    if (pieces.size() < 4)
        return false;
    record.DeviceName = std::move(pieces[0]);
    record.VendorID = std::move(pieces[1]);
    record.UserID = std::move(pieces[2]);
    record.CreateTime = std::move(pieces[3]);
    return true;
}

CGetFile::FILEINFO CGetFile::HandleFile(const std::wstring& fileName)
{
    FILEINFO record;
    if (!SplitRecordName(fileName, record))
        return FILEINFO();
    MAINLOG_INFO(L"HandleFile\n DeviceName:" << record.DeviceName << L"\n VendorID:" << record.VendorID << L"\n UserID:"
                                             << record.UserID << L"\n CreateTime:" << record.CreateTime);
    AddXmlNode(record);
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
        MAINLOG_ERROR(L"CGetFile UpdateXmlStatusTime 更新时间未保存 strBinDataFileName"
                      << strBinDataFileName << L"; strUpdateTime" << strUpdateTime << L"; error:" << why
                      << L"; stamped in memory only, saved again at exit");
        return 0;
    }
    MAINLOG_INFO(L"CGetFile UpdateXmlStatusTime 更新时间成功 strBinDataFileName"
                 << strBinDataFileName << L"; strUpdateTime" << strUpdateTime);
    return 0;
}

int CGetFile::VisitXmlEntries(int mode)
{
    if (mode != kLoad) {
        // Find and stamp reach the first entry of the name in file order,
        // which is the one the look-up holds.
        const auto [from, to] = m_entryByName.equal_range(HashTexts({m_strBinDataFileName}));
        for (auto it = from; it != to; ++it) {
            pugi::xml_node file = it->second;
            if (MakeRecordFileName(Attr(file, "DeviceName"), Attr(file, "VendorID"), Attr(file, "UserID"),
                                   Attr(file, "CreateTime")) != m_strBinDataFileName)
                continue;
            if (mode == kFind)
                return 1;
            // A second stamp replaces the time: with a repeated attribute the
            // next start would read only the first, the older time.
            pugi::xml_attribute a = file.attribute("UpdateTime");
            if (!a)
                a = file.append_attribute("UpdateTime");
            a.set_value(WideToUtf8(m_strUpdateTime).c_str());
            return 2;
        }
        return 0;
    }
    if (!m_bindata.first_child())
        return 0;
    size_t entries = 0;
    for (pugi::xml_node child = m_bindata.first_child(); child; child = child.next_sibling())
        ++entries;
    const size_t first = m_arrFileInfo.size();
    m_arrFileInfo.reserve(first + entries);
    m_entryByName.reserve(m_entryByName.size() + entries);
    m_heldRecords.reserve(m_heldRecords.size() + entries);
    int result = 0;
    for (pugi::xml_node child = m_bindata.first_child(); child; child = child.next_sibling()) {
        if (child.type() != pugi::node_element || std::string_view(child.name()) != "file")
            continue;
        result = HandleXmlEntry(mode, Attr(child, "DeviceName"), Attr(child, "VendorID"), Attr(child, "UserID"),
                                Attr(child, "CreateTime"), Attr(child, "UpdateTime"));
        RememberEntry(child, m_arrFileInfo.back());
    }
    // Numbered from the back once all are in.
    const size_t n = m_arrFileInfo.size();
    for (size_t i = first; i < n; ++i)
        m_heldRecords.emplace(RecordHash(m_arrFileInfo[i]), n - 1 - i);
    return result;
}

void CGetFile::RememberEntry(pugi::xml_node file, const FILEINFO& record)
{
    // The hash of the record file name, taken from its parts. Of entries of
    // one name (an index can hold them) the first in file order is kept.
    const size_t h =
        HashTexts({record.DeviceName, L"_", record.VendorID, L"_", record.UserID, L"_", record.CreateTime, L".bin"});
    const auto [from, to] = m_entryByName.equal_range(h);
    if (from != to) {
        const std::wstring name = GetRecordFileName(record);
        for (auto it = from; it != to; ++it) {
            pugi::xml_node held = it->second;
            if (MakeRecordFileName(Attr(held, "DeviceName"), Attr(held, "VendorID"), Attr(held, "UserID"),
                                   Attr(held, "CreateTime")) == name)
                return;
        }
    }
    m_entryByName.emplace(h, file);
}

int CGetFile::HandleXmlEntry(int mode, std::wstring device, std::wstring vendor, std::wstring user,
                             std::wstring createTime, std::wstring updateTime)
{
    if (mode == kLoad) {
        MAINLOG_INFO(L"HandleFile\n DeviceName:" << device << L"\n VendorID:" << vendor << L"\n UserID:" << user
                                                 << L"\n CreateTime:" << createTime);
        FILEINFO record;
        record.CreateTime = std::move(createTime);
        record.DeviceName = std::move(device);
        record.VendorID = std::move(vendor);
        record.UserID = std::move(user);
        record.UpdateTime = std::move(updateTime);
        m_arrFileInfo.push_back(std::move(record));
        return 0;
    }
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
    m_strBinDataFileName = GetRecordFileName(record);
    if (VisitXmlEntries(kFind) == 1 || !m_bindata)
        return;
    pugi::xml_node file = m_bindata.append_child("file");
    file.append_attribute("DeviceName").set_value(WideToUtf8(record.DeviceName).c_str());
    file.append_attribute("VendorID").set_value(WideToUtf8(record.VendorID).c_str());
    file.append_attribute("UserID").set_value(WideToUtf8(record.UserID).c_str());
    file.append_attribute("CreateTime").set_value(WideToUtf8(record.CreateTime).c_str());
    RememberEntry(file, record);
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
