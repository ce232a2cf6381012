#include "updater/unzip_package.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <memory>
#include <set>
#include <vector>

#include "common/path_helpers.h"
#include "common/text_codec.h"
#include "install/file_mode.h"
#include "install/install_journal.h"
#include "install/replacing_file.h"
#include "install/updater_log.h"

namespace {

constexpr std::size_t kBufferSize = 16384;
// MS-DOS directory attribute in the low byte of the external attributes.
constexpr uLong kDirectoryAttribute = 0x10;
// "Version made by" host of entries made on Unix, whose external attributes
// then carry the file mode in their upper 16 bits.
constexpr uLong kHostUnix = 3;
constexpr uLong kAnyExecuteBit = 0111;
constexpr mode_t kPermissionBits = 07777;

struct ArchiveCloser {
    void operator()(void* archive) const { unzClose(archive); }
};
using Archive = std::unique_ptr<void, ArchiveCloser>;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// One entry of the archive, as checked before anything is written.
struct Entry {
    // UTF-8 path below the destination, "/" between levels, no trailing "/".
    std::string relative;
    bool folder = false;
    bool executable = false;
    // The sizes, method and CRC that the archive states for the entry's data.
    ZPOS64_T size = 0;
    ZPOS64_T compressedSize = 0;
    uLong method = 0;
    uLong crc = 0;
    bool encrypted = false;
};

// The entry name as a path relative to the destination, "\" read as "/".
std::wstring EntryPath(const char* storedName)
{
    std::wstring name = AnsiToWideString(storedName);
    std::replace(name.begin(), name.end(), L'\\', L'/');
    return name;
}

// True for a relative path that stays below the folder it is joined to.
bool StaysInside(const std::wstring& relative)
{
    if (relative.empty() || relative.front() == L'/')
        return false;
    if (relative.size() >= 2 && relative[1] == L':')
        return false;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find(L'/', start);
        if (end == std::wstring::npos)
            end = relative.size();
        if (relative.compare(start, end - start, L"..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

bool MadeOnUnix(const unz_file_info64& info) { return (info.version >> 8) == kHostUnix; }

mode_t UnixType(const unz_file_info64& info)
{
    return MadeOnUnix(info) ? static_cast<mode_t>((info.external_fa >> 16) & S_IFMT) : 0;
}

// Null for an entry that is a regular file or a folder (or carries no Unix
// mode); otherwise what it is, for the refusal.
const char* RefusedKind(const unz_file_info64& info)
{
    switch (UnixType(info)) {
    case 0:
    case S_IFREG:
    case S_IFDIR:
        return nullptr;
    case S_IFLNK:
        return "a symbolic link";
    case S_IFIFO:
        return "a named pipe";
    case S_IFSOCK:
        return "a socket";
    case S_IFCHR:
    case S_IFBLK:
        return "a device";
    default:
        return "not a regular file or folder";
    }
}

bool IsFolderEntry(const unz_file_info64& info, const std::wstring& relative)
{
    return (info.external_fa & kDirectoryAttribute) != 0 || relative.back() == L'/' || UnixType(info) == S_IFDIR;
}

bool HasExecuteBit(const unz_file_info64& info)
{
    return MadeOnUnix(info) && ((info.external_fa >> 16) & kAnyExecuteBit) != 0;
}

// Reads the current entry's information and name. False when it cannot be
// read or the name does not fit the buffer.
bool ReadEntryInfo(void* archive, unz_file_info64& info, std::vector<char>& buffer)
{
    if (unzGetCurrentFileInfo64(archive, &info, buffer.data(), buffer.size(), nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    return info.size_filename < buffer.size();
}

void Refuse(const std::string& name, const std::string& why)
{
    UpdaterLog("refused package entry \"" + name + "\": " + why + "; nothing was installed");
}

// Walks the central directory once: every entry's name, kind and size, before
// anything is written, so that a hostile archive leaves no trace at all.
bool Survey(void* archive, ZPOS64_T count, std::vector<char>& buffer, std::vector<Entry>& entries)
{
    unz_file_info64 info{};
    std::set<std::string> names;
    for (ZPOS64_T i = 0; i < count; ++i) {
        if (!ReadEntryInfo(archive, info, buffer)) {
            UpdaterLog("the package's list of entries cannot be read; nothing was installed");
            return false;
        }
        const std::wstring relative = EntryPath(buffer.data());
        Entry entry;
        entry.relative = WideToUtf8(relative);
        if (!StaysInside(relative)) {
            Refuse(entry.relative, "it leads outside the program folder");
            return false;
        }
        if (const char* kind = RefusedKind(info)) {
            Refuse(entry.relative, kind);
            return false;
        }
        entry.folder = IsFolderEntry(info, relative);
        entry.executable = HasExecuteBit(info);
        entry.size = entry.folder ? 0 : info.uncompressed_size;
        entry.compressedSize = info.compressed_size;
        entry.method = info.compression_method;
        entry.crc = info.crc;
        entry.encrypted = (info.flag & 1) != 0;
        while (entry.relative.size() > 1 && entry.relative.back() == '/')
            entry.relative.pop_back();
        // Different stored bytes can decode to one name (invalid UTF-8 becomes
        // U+FFFD): one of the two would silently be lost.
        if (!names.insert(entry.relative).second) {
            Refuse(entry.relative, "another entry of the package has the same name");
            return false;
        }
        entries.push_back(std::move(entry));
        if (i + 1 < count && unzGoToNextFile(archive) != UNZ_OK) {
            UpdaterLog("the package's list of entries cannot be read; nothing was installed");
            return false;
        }
    }
    return unzGoToFirstFile(archive) == UNZ_OK;
}

enum class Found { Nothing, Folder, Link, Other };

// What lies at path, links not followed. Any error other than a missing name
// counts as Other, which nothing may replace.
Found WhatIsAt(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return errno == ENOENT ? Found::Nothing : Found::Other;
    if (S_ISLNK(st.st_mode))
        return Found::Link;
    return S_ISDIR(st.st_mode) ? Found::Folder : Found::Other;
}

// True when every entry can take its place under dest: each level above it is
// a folder (never a link, which the install would write through) or missing,
// a file does not meet a folder, a folder does not meet anything but a folder.
bool NothingInTheWay(const std::string& dest, const std::vector<Entry>& entries)
{
    for (const Entry& entry : entries) {
        std::size_t end = 0;
        for (;;) {
            end = entry.relative.find('/', end);
            const bool last = end == std::string::npos;
            const std::string at = dest + entry.relative.substr(0, end);
            const Found found = WhatIsAt(at);
            if (found == Found::Nothing)
                break;
            if (last && !entry.folder) {
                if (found == Found::Folder) {
                    Refuse(entry.relative, "a folder of that name is installed");
                    return false;
                }
                break;
            }
            if (found == Found::Link) {
                Refuse(entry.relative, "\"" + at.substr(dest.size()) +
                                           "\" is a link in the installation, which the update would write through");
                return false;
            }
            if (found != Found::Folder) {
                Refuse(entry.relative, "\"" + at.substr(dest.size()) + "\" is installed and is not a folder");
                return false;
            }
            if (last)
                break;
            ++end;
        }
    }
    return true;
}

// A private folder for the unpacking, on the destination's file system so
// that its files can be renamed into place: beside the destination when its
// parent folder can be written, else inside it. Removed with everything in
// it when the object goes.
class Staging {
public:
    bool Make(const std::string& dest)
    {
        struct stat destStat {};
        if (stat(dest.c_str(), &destStat) != 0)
            return false;
        for (const StagingPlace& place : StagingPlaces(dest))
            if (MakeIn(place, destStat.st_dev))
                return true;
        return false;
    }

    ~Staging()
    {
        if (m_root.empty())
            return;
        std::error_code ec;
        std::filesystem::remove_all(m_root, ec);
        if (ec)
            UpdaterLog("the unpacking folder " + m_root + " cannot be removed: " + ec.message());
    }

    // Where the package's tree is unpacked, with a trailing "/".
    std::string Files() const { return m_root + "files/"; }
    // Where the installed files that are replaced are kept until the end.
    std::string Old() const { return m_root + "old/"; }
    const std::string& Root() const { return m_root; }
    const StagingPlace& Place() const { return m_place; }

private:
    bool MakeIn(const StagingPlace& place, dev_t device)
    {
        // A journal left there by an install not yet recovered keeps its place.
        struct stat st {};
        if (lstat(place.JournalPath().c_str(), &st) == 0)
            return false;
        for (int attempt = 0; attempt < 100; ++attempt) {
            const std::string candidate = TemporaryNameIn(place.folder, place.base);
            if (mkdir(candidate.c_str(), 0700) != 0) {
                if (errno == EEXIST)
                    continue;
                return false;
            }
            struct stat st {};
            if (stat(candidate.c_str(), &st) != 0 || st.st_dev != device) {
                rmdir(candidate.c_str());
                return false;
            }
            m_root = candidate + "/";
            m_place = place;
            if (mkdir(Files().c_str(), 0700) == 0 && mkdir(Old().c_str(), 0700) == 0)
                return true;
            // Gone before another place is tried, which would take m_root.
            std::error_code ec;
            std::filesystem::remove_all(candidate, ec);
            m_root.clear();
            return false;
        }
        return false;
    }

    std::string m_root;
    StagingPlace m_place;
};

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// True when the file system under folder has room for every entry, each
// rounded up to whole blocks.
bool EnoughRoom(const std::string& folder, const std::vector<Entry>& entries)
{
    struct statvfs fs {};
    if (statvfs(folder.c_str(), &fs) != 0)
        return true;  // Unknown: a full disk still fails the writes, and nothing is installed.
    const std::uint64_t block = fs.f_frsize ? fs.f_frsize : 4096;
    std::uint64_t need = 0;
    for (const Entry& entry : entries) {
        const std::uint64_t blocks = entry.size / block + (entry.size % block ? 1 : 0) + 1;
        need = SaturatingAdd(need, blocks > std::numeric_limits<std::uint64_t>::max() / block
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : blocks * block);
    }
    const std::uint64_t available = static_cast<std::uint64_t>(fs.f_bavail) * block;
    if (need <= available)
        return true;
    UpdaterLog("the package needs " + std::to_string(need) + " bytes unpacked, the disk has " +
               std::to_string(available) + " free; nothing was installed");
    return false;
}

bool WriteAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Reads the current entry's stored bytes whole (raw) and inflates them here:
// the data must end exactly where its stated compressed size says, give
// exactly its stated size, and match its CRC over all of it. (minizip stops
// at the stated size and checks the CRC of that part only, so data that runs
// on would be cut short unnoticed.)
class EntryReader {
public:
    explicit EntryReader(const Entry& entry) : m_entry(entry) {}
    ~EntryReader()
    {
        if (m_inflating)
            inflateEnd(&m_stream);
    }
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Null when the entry can be read; else why not.
    const char* Open(void* archive)
    {
        if (m_entry.encrypted)
            return "it is encrypted";
        if (m_entry.method != 0 && m_entry.method != Z_DEFLATED)
            return "its compression method cannot be read";
        if (m_entry.method == 0 && m_entry.compressedSize != m_entry.size)
            return "its stored data does not end where its stated sizes say";
        int method = 0;
        int level = 0;
        if (unzOpenCurrentFile2(archive, &method, &level, 1) != UNZ_OK)
            return "its data cannot be read";
        if (m_entry.method == Z_DEFLATED) {
            if (inflateInit2(&m_stream, -MAX_WBITS) != Z_OK)
                return "its data cannot be read";
            m_inflating = true;
        }
        return nullptr;
    }

    // Unpacks every byte through sink(data, size); null when all is well, else
    // why the entry is refused.
    template <typename Sink>
    const char* Run(void* archive, std::vector<char>& in, Sink&& sink)
    {
        std::vector<char> out(m_inflating ? kBufferSize * 4 : 0);
        for (;;) {
            const int n = unzReadCurrentFile(archive, in.data(), static_cast<unsigned>(in.size()));
            if (n < 0)
                return "its data is damaged";
            if (n == 0)
                break;
            if (!m_inflating) {
                if (const char* why = Take(in.data(), static_cast<std::size_t>(n), sink))
                    return why;
                continue;
            }
            if (m_ended)
                return "its stored data does not end where its stated sizes say";
            m_stream.next_in = reinterpret_cast<Bytef*>(in.data());
            m_stream.avail_in = static_cast<uInt>(n);
            do {
                m_stream.next_out = reinterpret_cast<Bytef*>(out.data());
                m_stream.avail_out = static_cast<uInt>(out.size());
                const int rc = inflate(&m_stream, Z_NO_FLUSH);
                if (rc == Z_STREAM_END)
                    m_ended = true;
                else if (rc != Z_OK && rc != Z_BUF_ERROR)
                    return "its data is damaged";
                const std::size_t produced = out.size() - m_stream.avail_out;
                if (const char* why = Take(out.data(), produced, sink))
                    return why;
                if (m_ended && m_stream.avail_in > 0)
                    return "its stored data does not end where its stated sizes say";
                if (rc == Z_BUF_ERROR && produced == 0)
                    break;
            } while (!m_ended && (m_stream.avail_in > 0 || m_stream.avail_out == 0));
        }
        if (m_inflating && !m_ended)
            return "its stored data does not end where its stated sizes say";
        if (m_written != m_entry.size)
            return "it holds less than the size it states";
        if (m_crc != m_entry.crc)
            return "its data fails its check (CRC)";
        return nullptr;
    }

private:
    template <typename Sink>
    const char* Take(const char* data, std::size_t size, Sink& sink)
    {
        if (size == 0)
            return nullptr;
        m_written += size;
        if (m_written > m_entry.size)
            return "it holds more than the size it states";
        m_crc = crc32(m_crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
        return sink(data, size);
    }

    const Entry& m_entry;
    z_stream m_stream{};
    bool m_inflating = false;
    bool m_ended = false;
    ZPOS64_T m_written = 0;
    uLong m_crc = crc32(0, Z_NULL, 0);
};

// Unpacks the current entry into staged, checked whole (EntryReader), with
// the owner, group and permissions of the installed file it replaces
// (installed) and execute permission when the entry carries it.
bool StageFile(void* archive, const Entry& entry, const std::string& staged, const std::string& installed,
               std::vector<char>& buffer)
{
    EntryReader reader(entry);
    if (const char* why = reader.Open(archive)) {
        Refuse(entry.relative, why);
        return false;
    }
    CreateParentDir(Utf8ToWide(staged));
    const int fd = open(staged.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        Refuse(entry.relative, std::string("it cannot be unpacked: ") + std::strerror(errno));
        unzCloseCurrentFile(archive);
        return false;
    }
    std::string writeError;
    const char* why = reader.Run(archive, buffer, [&](const char* data, std::size_t size) -> const char* {
        if (WriteAll(fd, data, size))
            return nullptr;
        writeError = std::string("it cannot be unpacked: ") + std::strerror(errno);
        return writeError.c_str();
    });
    unzCloseCurrentFile(archive);
    bool ok = why == nullptr;
    if (!ok)
        Refuse(entry.relative, why);
    if (ok) {
        TakeOwnerAndGroupOf(fd, installed);
        struct stat own {};
        mode_t mode = fstat(fd, &own) == 0 ? own.st_mode & kPermissionBits : 0644;
        mode = ReplacementMode(installed, mode);
        // Programs and libraries of the package must stay runnable.
        if (entry.executable)
            mode = WithExecuteWhereReadable(mode);
        ok = fchmod(fd, mode) == 0;
    }
    // A write that fails only when the file is closed fails the entry.
    if (close(fd) != 0 && ok) {
        Refuse(entry.relative, std::string("it cannot be unpacked: ") + std::strerror(errno));
        ok = false;
    }
    return ok;
}

// Unpacks every entry, in archive order, into the staging tree.
bool StageAll(void* archive, const std::vector<Entry>& entries, const std::string& staging, const std::string& dest,
              std::vector<char>& buffer)
{
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        const std::string staged = staging + entry.relative;
        if (entry.folder) {
            if (!CreateDirectoryFull(Utf8ToWide(staged))) {
                Refuse(entry.relative, "the folder cannot be made");
                return false;
            }
        } else if (!StageFile(archive, entry, staged, dest + entry.relative, buffer)) {
            return false;
        }
        if (i + 1 < entries.size() && unzGoToNextFile(archive) != UNZ_OK) {
            UpdaterLog("the package's next entry cannot be read; nothing was installed");
            return false;
        }
    }
    return true;
}

std::string ParentOf(const std::string& relative)
{
    const auto slash = relative.rfind('/');
    return slash == std::string::npos ? std::string() : relative.substr(0, slash);
}

// What the install will do: every file once, in archive order, with whether an
// installed file lies at its name; the folders missing now, each after its
// parent.
InstallPlan MakePlan(const Staging& staging, const std::string& dest, const std::vector<Entry>& entries,
                     const std::string& version)
{
    InstallPlan plan;
    plan.dest = dest;
    plan.staging = staging.Root();
    plan.version = version;
    std::set<std::string> folders;
    for (const Entry& entry : entries) {
        const std::string folder = entry.folder ? entry.relative : ParentOf(entry.relative);
        for (std::size_t end = 0; !folder.empty();) {
            end = folder.find('/', end);
            const std::string level = folder.substr(0, end);
            if (WhatIsAt(dest + level) == Found::Nothing && folders.insert(level).second)
                plan.folders.push_back(level);
            if (end == std::string::npos)
                break;
            ++end;
        }
        if (!entry.folder)
            plan.files.push_back({entry.relative, WhatIsAt(dest + entry.relative) != Found::Nothing});
    }
    return plan;
}

// minizip does not open an archive whose central directory starts at offset
// 0, which is every archive without entries: such a file is nothing but the
// end-of-central-directory record (22 bytes, "PK\5\6", zero entries) and its
// comment.
bool IsArchiveWithoutEntries(const std::string& path)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    unsigned char record[22];
    if (std::fread(record, 1, sizeof record, file.get()) != sizeof record)
        return false;
    const auto word = [&](int at) { return record[at] | (record[at + 1] << 8); };
    if (record[0] != 'P' || record[1] != 'K' || record[2] != 5 || record[3] != 6)
        return false;
    if (word(8) != 0 || word(10) != 0)
        return false;
    std::fseek(file.get(), 0, SEEK_END);
    return std::ftell(file.get()) == static_cast<long>(sizeof record) + word(20);
}

std::string FolderPath(const std::wstring& folder)
{
    std::string path = WideToUtf8(folder);
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

}  // namespace

std::wstring AnsiToWideString(std::string_view text) { return Utf8ToWide(text); }

bool UnzipToFolder(const std::wstring& archivePath, const std::wstring& destFolder, const std::wstring& version)
{
    const std::string path = WideToUtf8(archivePath);
    Archive archive(unzOpen64(path.c_str()));
    if (!archive) {
        if (IsArchiveWithoutEntries(path))
            return true;
        UpdaterLog("the package " + path + " is not a zip archive that can be read; nothing was installed");
        return false;
    }
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(archive.get(), &global) != UNZ_OK)
        return false;
    const ZPOS64_T count = global.number_entry;
    if (count == 0)
        return true;

    std::vector<char> buffer(kBufferSize);
    std::vector<Entry> entries;
    if (!Survey(archive.get(), count, buffer, entries))
        return false;

    const std::string dest = FolderPath(destFolder);
    CreateDirectoryFull(Utf8ToWide(dest));
    if (!NothingInTheWay(dest, entries))
        return false;
    Staging staging;
    if (!staging.Make(dest)) {
        UpdaterLog("no folder for the unpacking can be made beside or in " + dest + "; nothing was installed");
        return false;
    }
    if (!EnoughRoom(staging.Root(), entries))
        return false;
    if (!StageAll(archive.get(), entries, staging.Files(), dest, buffer))
        return false;
    archive.reset();
    // The staged files reach the disk before any takes an installed one's place.
    SyncFolder(staging.Root(), true);
    return InstallStaged(staging.Place(), MakePlan(staging, dest, entries, WideToUtf8(version)));
}
