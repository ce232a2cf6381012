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
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "common/path_helpers.h"
#include "common/plain_file.h"
#include "common/text_codec.h"
#include "install/entry_name.h"
#include "install/file_mode.h"
#include "install/install_area.h"
#include "install/install_journal.h"
#include "install/replacing_file.h"
#include "install/updater_log.h"

namespace {

constexpr std::size_t kNameBufferSize = 16384;
// The archive's bytes are read, and inflated, this much at a time.
constexpr std::size_t kChunkSize = 256 * 1024;
// MS-DOS directory attribute in the low byte of the external attributes.
constexpr uLong kDirectoryAttribute = 0x10;
// "Version made by" host of entries made on Unix, whose external attributes
// then carry the file mode in their upper 16 bits.
constexpr uLong kHostUnix = 3;
constexpr uLong kAnyExecuteBit = 0111;
constexpr mode_t kPermissionBits = 07777;
constexpr ZPOS64_T kEarlyWriteBackBytes = 64 * 1024;

// One entry of the archive, as checked before anything is written.
struct Entry {
    // A normal entry name (entry_name.h).
    std::string relative;
    bool folder = false;
    bool executable = false;
    // Where minizip finds the entry in the central directory.
    ZPOS64_T directoryOffset = 0;
    // The sizes, method and CRC that the archive states for the entry's data.
    ZPOS64_T size = 0;
    ZPOS64_T compressedSize = 0;
    uLong method = 0;
    uLong crc = 0;
    bool encrypted = false;
    // The installed file the entry replaces, if any.
    std::optional<struct stat> installed;
};

void Refuse(const std::string& name, const std::string& why)
{
    UpdaterLog("refused package entry \"" + name + "\": " + why + "; nothing was installed");
}

// minizip's stdio functions over a descriptor that is already open.
voidpf OpenHeldArchive(voidpf opaque, const void*, int)
{
    const int fd = fcntl(*static_cast<const int*>(opaque), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    std::FILE* file = fdopen(fd, "rb");
    if (!file)
        close(fd);
    return file;
}

// The package: this user's plain file, opened once; minizip reads its
// directory, the entries' data is read here straight from the file.
class Package {
public:
    ~Package() { Close(); }

    // False, said, when it cannot be opened or is not a zip archive.
    bool Open(const std::string& path)
    {
        m_fd = OpenPlainFile(path.c_str(), O_RDONLY, 0, kPlainOwnFile | kPlainOneLink);
        if (m_fd < 0) {
            UpdaterLog("the package " + path + " cannot be opened: " + PlainFileReason(errno) +
                       "; nothing was installed");
            return false;
        }
        zlib_filefunc64_def functions{};
        fill_fopen64_filefunc(&functions);
        functions.zopen64_file = &OpenHeldArchive;
        functions.opaque = &m_fd;
        m_zip = unzOpen2_64(path.c_str(), &functions);
        if (m_zip)
            return true;
        if (IsArchiveWithoutEntries())
            return true;
        UpdaterLog("the package " + path + " is not a zip archive that can be read; nothing was installed");
        return false;
    }

    void Close()
    {
        if (m_zip)
            unzClose(m_zip);
        m_zip = nullptr;
        if (m_fd >= 0)
            close(m_fd);
        m_fd = -1;
    }

    // Null for an archive without entries.
    unzFile Zip() const { return m_zip; }
    int Fd() const { return m_fd; }

private:
    // minizip does not open an archive whose central directory starts at
    // offset 0, which is every archive without entries: such a file is nothing
    // but the end-of-central-directory record (22 bytes, "PK\5\6", zero
    // entries) and its comment.
    bool IsArchiveWithoutEntries() const
    {
        unsigned char record[22];
        struct stat st {};
        if (pread(m_fd, record, sizeof record, 0) != static_cast<ssize_t>(sizeof record) || fstat(m_fd, &st) != 0)
            return false;
        const auto word = [&](int at) { return record[at] | (record[at + 1] << 8); };
        return record[0] == 'P' && record[1] == 'K' && record[2] == 5 && record[3] == 6 && word(8) == 0 &&
               word(10) == 0 && st.st_size == static_cast<off_t>(sizeof record) + word(20);
    }

    int m_fd = -1;
    unzFile m_zip = nullptr;
};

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

// Walks the central directory once: every entry's name, kind and size, before
// anything is written, so that a hostile archive leaves no trace at all. Names
// are normalised by the rule that the install journal reads them with.
bool Survey(unzFile zip, std::vector<Entry>& entries)
{
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(zip, &global) != UNZ_OK) {
        UpdaterLog("the package's list of entries cannot be read; nothing was installed");
        return false;
    }
    std::vector<char> name(kNameBufferSize);
    unz_file_info64 info{};
    std::set<std::string> names;
    for (ZPOS64_T i = 0; i < global.number_entry; ++i) {
        if ((i > 0 && unzGoToNextFile(zip) != UNZ_OK) ||
            unzGetCurrentFileInfo64(zip, &info, name.data(), name.size(), nullptr, 0, nullptr, 0) != UNZ_OK ||
            info.size_filename >= name.size()) {
            UpdaterLog("the package's list of entries cannot be read; nothing was installed");
            return false;
        }
        std::wstring stored = AnsiToWideString(name.data());
        std::replace(stored.begin(), stored.end(), L'\\', L'/');
        const std::string raw = WideToUtf8(stored);
        Entry entry;
        if (const char* why = NormaliseEntryName(raw, entry.relative)) {
            Refuse(raw, why);
            return false;
        }
        if (const char* kind = RefusedKind(info)) {
            Refuse(raw, kind);
            return false;
        }
        entry.folder = (info.external_fa & kDirectoryAttribute) != 0 || raw.back() == '/' || UnixType(info) == S_IFDIR;
        if (entry.relative.empty()) {
            // The program folder itself, which is there.
            if (entry.folder)
                continue;
            Refuse(raw, "it names the program folder itself");
            return false;
        }
        entry.executable = MadeOnUnix(info) && ((info.external_fa >> 16) & kAnyExecuteBit) != 0;
        entry.directoryOffset = unzGetOffset64(zip);
        entry.size = entry.folder ? 0 : info.uncompressed_size;
        entry.compressedSize = info.compressed_size;
        entry.method = info.compression_method;
        entry.crc = info.crc;
        entry.encrypted = (info.flag & 1) != 0;
        // Different stored bytes can name one file ("a", "./a"; invalid UTF-8
        // decodes to U+FFFD): one of the two would silently be lost.
        if (!names.insert(entry.relative).second) {
            Refuse(entry.relative, "another entry of the package has the same name");
            return false;
        }
        entries.push_back(std::move(entry));
    }
    return true;
}

std::string Why(int error, const std::string& level)
{
    switch (error) {
    case ELOOP:
        return "\"" + level + "\" is a link in the installation, which the update would write through";
    case ENOTDIR:
        return "\"" + level + "\" is installed and is not a folder";
    default:
        return "\"" + level + "\" cannot be looked at: " + std::strerror(error);
    }
}

// Walks the installation along every entry's path, never through a link: each
// level above an entry must be a folder or missing, a file may only replace a
// plain file, a folder only meet a folder. Fills in what is installed at each
// file's name and the plan's folders to make and files to move.
bool Inspect(const InstallLock& lock, std::vector<Entry>& entries, InstallPlan& plan)
{
    FolderCache installed(lock.FolderFd());
    std::set<std::string> toMake;
    for (Entry& entry : entries) {
        const std::string_view folder = entry.folder ? entry.relative : SplitLastLevel(entry.relative).first;
        std::string failed;
        const int dir = installed.Open(folder, &failed);
        if (dir < 0) {
            if (errno != ENOENT) {
                Refuse(entry.relative, Why(errno, failed));
                return false;
            }
            // This level and every one below it is missing.
            for (std::size_t end = failed.size();; end = folder.find('/', end + 1)) {
                const std::string level(folder.substr(0, end));
                if (toMake.insert(level).second)
                    plan.folders.push_back(level);
                if (end >= folder.size())
                    break;
            }
        }
        if (entry.folder)
            continue;
        InstallPlan::File file;
        file.relative = entry.relative;
        struct stat st {};
        const std::string leaf(SplitLastLevel(entry.relative).second);
        if (dir >= 0 && fstatat(dir, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISDIR(st.st_mode)) {
                Refuse(entry.relative, "a folder of that name is installed");
                return false;
            }
            if (!S_ISREG(st.st_mode)) {
                Refuse(entry.relative, "\"" + entry.relative + "\" is installed and is not a plain file" +
                                           (S_ISLNK(st.st_mode) ? " but a link" : ""));
                return false;
            }
            entry.installed = st;
            if (st.st_uid == geteuid()) {
                file.kept = InstallPlan::File::Kept::Itself;
            } else {
                file.kept = InstallPlan::File::Kept::Copy;
                file.uid = st.st_uid;
                file.gid = st.st_gid;
                file.mode = st.st_mode & kPermissionBits;
            }
        } else if (dir >= 0 && errno != ENOENT) {
            Refuse(entry.relative, std::string("it cannot be looked at: ") + std::strerror(errno));
            return false;
        }
        plan.files.push_back(std::move(file));
    }
    return true;
}

std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b)
{
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// True when the file system of the folder open at fd has room for every
// entry, each rounded up to whole blocks.
bool EnoughRoom(int fd, const std::vector<Entry>& entries)
{
    struct statvfs fs {};
    if (fstatvfs(fd, &fs) != 0)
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

// Reads an entry's stored bytes straight from the archive file, exactly its
// stated compressed size from where its data starts, and inflates them here:
// the data must end exactly there, give exactly its stated size and match its
// CRC over all of it.
class EntryReader {
public:
    EntryReader() : m_in(kChunkSize), m_out(kChunkSize) {}
    ~EntryReader()
    {
        if (m_inflateReady)
            inflateEnd(&m_stream);
    }
    EntryReader(const EntryReader&) = delete;
    EntryReader& operator=(const EntryReader&) = delete;

    // Unpacks the current entry of the package into out; null when all is
    // well, else why the entry is refused.
    const char* Unpack(const Package& package, const Entry& entry, int out)
    {
        if (entry.encrypted)
            return "it is encrypted";
        if (entry.method != 0 && entry.method != Z_DEFLATED)
            return "its compression method cannot be read";
        if (entry.method == 0 && entry.compressedSize != entry.size)
            return "its stored data does not end where its stated sizes say";
        // minizip finds where the data starts behind the entry's local header.
        int method = 0;
        int level = 0;
        if (unzOpenCurrentFile2(package.Zip(), &method, &level, 1) != UNZ_OK)
            return "its data cannot be read";
        off_t at = static_cast<off_t>(unzGetCurrentFileZStreamPos64(package.Zip()));
        unzCloseCurrentFile(package.Zip());
        const bool inflating = entry.method == Z_DEFLATED;
        if (inflating && !ResetInflate())
            return "its data cannot be read";
        m_written = 0;
        m_crc = crc32(0, Z_NULL, 0);
        m_outFd = out;
        m_size = entry.size;
        bool ended = false;
        for (ZPOS64_T left = entry.compressedSize; left > 0;) {
            const ssize_t n =
                pread(package.Fd(), m_in.data(), static_cast<std::size_t>(std::min<ZPOS64_T>(left, m_in.size())), at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return "its data is damaged";
            at += n;
            left -= static_cast<ZPOS64_T>(n);
            if (!inflating) {
                if (const char* why = Take(m_in.data(), static_cast<std::size_t>(n)))
                    return why;
                continue;
            }
            if (ended)
                return "its stored data does not end where its stated sizes say";
            m_stream.next_in = reinterpret_cast<Bytef*>(m_in.data());
            m_stream.avail_in = static_cast<uInt>(n);
            do {
                m_stream.next_out = reinterpret_cast<Bytef*>(m_out.data());
                m_stream.avail_out = static_cast<uInt>(m_out.size());
                const int rc = inflate(&m_stream, Z_NO_FLUSH);
                if (rc == Z_STREAM_END)
                    ended = true;
                else if (rc != Z_OK)
                    return "its data is damaged";
                if (const char* why = Take(m_out.data(), m_out.size() - m_stream.avail_out))
                    return why;
            } while (!ended && (m_stream.avail_in > 0 || m_stream.avail_out == 0));
            if (ended && m_stream.avail_in > 0)
                return "its stored data does not end where its stated sizes say";
        }
        if (inflating && !ended)
            return "its stored data does not end where its stated sizes say";
        if (m_written != entry.size)
            return "it holds less than the size it states";
        if (m_crc != entry.crc)
            return "its data fails its check (CRC)";
        return nullptr;
    }

    // Why the last write failed.
    const std::string& WriteError() const { return m_writeError; }

private:
    bool ResetInflate()
    {
        if (m_inflateReady)
            return inflateReset(&m_stream) == Z_OK;
        m_inflateReady = inflateInit2(&m_stream, -MAX_WBITS) == Z_OK;
        return m_inflateReady;
    }

    const char* Take(const char* data, std::size_t size)
    {
        if (size == 0)
            return nullptr;
        m_written += size;
        if (m_written > m_size)
            return "it holds more than the size it states";
        m_crc = crc32(m_crc, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size));
        if (WriteAll(m_outFd, data, size))
            return nullptr;
        m_writeError = std::string("it cannot be unpacked: ") + std::strerror(errno);
        return m_writeError.c_str();
    }

    std::vector<char> m_in;
    std::vector<char> m_out;
    z_stream m_stream{};
    bool m_inflateReady = false;
    int m_outFd = -1;
    ZPOS64_T m_size = 0;
    ZPOS64_T m_written = 0;
    uLong m_crc = 0;
    std::string m_writeError;
};

// Unpacks the current entry into the folder dir of the staging tree, checked
// whole (EntryReader), with the owner, group and permissions of the installed
// file it replaces and execute permission when the entry carries it.
bool StageFile(const Package& package, const Entry& entry, int dir, EntryReader& reader)
{
    const std::string leaf(SplitLastLevel(entry.relative).second);
    const int fd = openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) {
        Refuse(entry.relative, std::string("it cannot be unpacked: ") + std::strerror(errno));
        return false;
    }
    const char* why = reader.Unpack(package, entry, fd);
    bool ok = why == nullptr;
    if (!ok)
        Refuse(entry.relative, why);
    if (ok) {
        if (entry.installed)
            TakeOwnerAndGroupOf(fd, *entry.installed, entry.relative);
        struct stat own {};
        mode_t mode = fstat(fd, &own) == 0 ? own.st_mode & kPermissionBits : 0644;
        mode = ReplacementMode(entry.installed ? &*entry.installed : nullptr, mode);
        // Programs and libraries of the package must stay runnable.
        if (entry.executable)
            mode = WithExecuteWhereReadable(mode);
        ok = fchmod(fd, mode) == 0;
        // Its bytes start for the disk now, while the next entries unpack:
        // the install's one write-out then has little left to wait for.
        if (entry.size >= kEarlyWriteBackBytes)
            sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
    }
    // A write that fails only when the file is closed fails the entry.
    if (close(fd) != 0 && ok) {
        Refuse(entry.relative, std::string("it cannot be unpacked: ") + std::strerror(errno));
        ok = false;
    }
    return ok;
}

// Unpacks every entry, in archive order, into the staging tree.
bool StageAll(const Package& package, const std::vector<Entry>& entries, const StagingFolder& staging)
{
    FolderCache folders(staging.FilesFd(), true);
    EntryReader reader;
    for (const Entry& entry : entries) {
        const std::string_view folder = entry.folder ? entry.relative : SplitLastLevel(entry.relative).first;
        const int dir = folders.Open(folder);
        if (dir < 0) {
            Refuse(entry.relative, std::string("the folder cannot be made: ") + std::strerror(errno));
            return false;
        }
        if (entry.folder)
            continue;
        if (unzSetOffset64(package.Zip(), entry.directoryOffset) != UNZ_OK) {
            UpdaterLog("the package's next entry cannot be read; nothing was installed");
            return false;
        }
        if (!StageFile(package, entry, dir, reader))
            return false;
    }
    return true;
}

std::string FolderPath(const std::wstring& folder)
{
    std::string path = WideToUtf8(folder);
    if (path.empty() || path.back() != '/')
        path += '/';
    return path;
}

// Reads and checks the package's list of entries; false (said) when it is
// refused.
bool OpenAndSurvey(const std::wstring& archivePath, Package& package, std::vector<Entry>& entries)
{
    return package.Open(WideToUtf8(archivePath)) && (!package.Zip() || Survey(package.Zip(), entries));
}

bool Install(const InstallLock& lock, Package& package, std::vector<Entry>& entries, const std::wstring& version)
{
    InstallPlan plan;
    plan.dest = lock.Folder();
    plan.version = WideToUtf8(version);
    if (!Inspect(lock, entries, plan))
        return false;
    StagingFolder staging(lock);
    if (!staging.Made()) {
        UpdaterLog("no folder for the unpacking can be made in " + lock.AreaPath() + "; nothing was installed");
        return false;
    }
    if (!EnoughRoom(staging.FilesFd(), entries) || !StageAll(package, entries, staging))
        return false;
    package.Close();
    return InstallStaged(lock, staging, plan) == InstallOutcome::Installed;
}

}  // namespace

std::wstring AnsiToWideString(std::string_view text) { return Utf8ToWide(text); }

bool UnzipToFolder(const std::wstring& archivePath, const std::wstring& destFolder, const std::wstring& version)
{
    Package package;
    std::vector<Entry> entries;
    if (!OpenAndSurvey(archivePath, package, entries))
        return false;
    if (entries.empty() && version.empty())
        return true;
    const std::string dest = FolderPath(destFolder);
    CreateDirectoryFull(Utf8ToWide(dest));
    const InstallLock lock(dest, true, kWaitForever);
    if (!lock.Held()) {
        UpdaterLog(lock.Why() + "; nothing was installed");
        return false;
    }
    return Install(lock, package, entries, version);
}

bool UnzipUnderLock(const InstallLock& lock, const std::wstring& archivePath, const std::wstring& version)
{
    Package package;
    std::vector<Entry> entries;
    if (!OpenAndSurvey(archivePath, package, entries))
        return false;
    return Install(lock, package, entries, version);
}
