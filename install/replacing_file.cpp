/*
 * Writes a replacement file under a hidden random name beside its final name, and renames it over
 * that name only once it is complete. A constructor works out the folder, keeps a descriptor on it
 * and calls Create, which makes the temporary file exclusively and locks it. The caller writes
 * through File(). Commit then copies owner, group and mode from the installed file, syncs the data
 * and renames the file, while Discard or the destructor removes the temporary instead.
 * RemoveTemporaryLeftovers uses the same naming and lock to clear temporaries of interrupted runs
 * without touching ones that are still being written.
 */
#include "install/replacing_file.h"

#include "install/file_mode.h"
#include "install/install_area.h"
#include "install/updater_log.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "common/plain_file.h"

namespace {

// Keeps the permission bits together with set-user-id, set-group-id and sticky, and drops the
// file-type bits that st_mode also carries.
constexpr mode_t kPermissionBits = 07777;
constexpr char kSuffixDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kSuffixLength = 8;

}  // namespace

std::string RandomSuffix()
{
    // One generator per thread, seeded once from random_device mixed with the process id, so
    // threads draw from separate sequences.
    thread_local std::mt19937_64 gen(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::string suffix(kSuffixLength, '0');
    for (char& c : suffix)
        c = kSuffixDigits[gen() % (sizeof kSuffixDigits - 1)];
    return suffix;
}

bool IsRandomSuffix(std::string_view text)
{
    // Both the exact length and the alphabet must match: in ".app.old" the part after the prefix
    // is "old", which has the wrong length and is never taken for a leftover.
    return text.size() == kSuffixLength && text.find_first_not_of(kSuffixDigits) == std::string_view::npos;
}

std::string TemporaryName(const std::string& base) { return "." + base + "." + RandomSuffix(); }

bool PlainFileAt(int dirFd, const char* name, struct stat& st)
{
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

void TakeOwnerAndGroupOf(int fd, const struct stat& installed, const std::string& name)
{
    // An owner of -1 leaves the owner unchanged, because only root may hand a file to another
    // user; the group is still requested.
    const uid_t owner = geteuid() == 0 ? installed.st_uid : static_cast<uid_t>(-1);
    if (fchown(fd, owner, installed.st_gid) != 0)
        UpdaterLog("the new " + name + " cannot take the owner and group of the one it replaces (" +
                   std::strerror(errno) + "); it keeps those of this user");
}

mode_t ReplacementMode(const struct stat* installed, mode_t fallback)
{
    // The fallback is used when there is no installed file to copy from.
    return installed ? installed->st_mode & kPermissionBits : fallback;
}

void RemoveTemporaryLeftovers(int dirFd, const std::string& folder, const std::string& base)
{
    const std::string prefix = "." + base + ".";
    for (const std::string& name : NamesIn(dirFd)) {
        // Only names made by TemporaryName pass: for base "app" the prefix is ".app." and exactly
        // 8 suffix symbols must follow.
        if (name.compare(0, prefix.size(), prefix) != 0 ||
            !IsRandomSuffix(std::string_view(name).substr(prefix.size())))
            continue;
        const int fd = OpenPlainFileAt(dirFd, name.c_str(), O_RDONLY, 0, kPlainOwnFile | kPlainOneLink);
        if (fd < 0)
            continue;
        // The one who writes it holds its lock.
        struct stat held {};
        struct stat named {};
        // The non-blocking lock fails while a writer still holds it, so that file is skipped. The
        // inode and device check makes sure the name still refers to the file that was locked, so
        // the unlink removes that file and not one placed at the name after the open.
        if (flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &held) == 0 && PlainFileAt(dirFd, name.c_str(), named) &&
            held.st_ino == named.st_ino && held.st_dev == named.st_dev) {
            UpdaterLog(unlinkat(dirFd, name.c_str(), 0) == 0
                           ? "removed the leftover " + folder + name + " of an interrupted update"
                           : "the leftover " + folder + name +
                                 " of an interrupted update cannot be removed: " + std::strerror(errno));
        }
        close(fd);
    }
}

ReplacingFile::ReplacingFile(const std::string& finalPath, mode_t mode)
{
    // "a/b/c" gives folder "a/b" and name "c"; "/c" gives "/" and "c"; a bare "c" gives "." and
    // "c".
    const auto slash = finalPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string(".")
                               : slash == 0               ? std::string("/")
                                                          : finalPath.substr(0, slash);
    m_name = slash == std::string::npos ? finalPath : finalPath.substr(slash + 1);
    // The folder itself is not followed if it is a link.
    m_dirFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (m_dirFd >= 0)
        Create(mode);
}

ReplacingFile::ReplacingFile(int dirFd, std::string name, mode_t mode)
    : m_dirFd(fcntl(dirFd, F_DUPFD_CLOEXEC, 0)), m_name(std::move(name))
{
    if (m_dirFd >= 0)
        Create(mode);
}

void ReplacingFile::Create(mode_t mode)
{
    // Only a name collision (EEXIST) leads to another random name. Any other error, or 100
    // collisions, leaves m_file null.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = TemporaryName(m_name);
        const int fd = openat(m_dirFd, candidate.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return;
        }
        // Held until the file is closed: a start that looks for leftovers
        // passes it by.
        flock(fd, LOCK_EX | LOCK_NB);
        m_file = fdopen(fd, "wb");
        if (!m_file) {
            close(fd);
            unlinkat(m_dirFd, candidate.c_str(), 0);
            return;
        }
        // Set only after success, so a failed Create leaves Discard nothing to remove.
        m_tempName = std::move(candidate);
        return;
    }
}

ReplacingFile::~ReplacingFile()
{
    Discard();
    if (m_dirFd >= 0)
        close(m_dirFd);
}

void ReplacingFile::Discard()
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    // An empty name means there is nothing of ours on disk, either because Create failed or
    // because Commit already renamed the file.
    if (!m_tempName.empty()) {
        unlinkat(m_dirFd, m_tempName.c_str(), 0);
        m_tempName.clear();
    }
}

bool ReplacingFile::Commit(bool executable)
{
    if (!m_file)
        return false;
    const int fd = fileno(m_file);
    struct stat own {};
    // Buffered data must reach the file before it is synced. The fstat gives the mode as created
    // (after the umask), which becomes the fallback for a file with nothing to replace.
    bool ok = std::fflush(m_file) == 0 && fstat(fd, &own) == 0;
    if (ok) {
        struct stat installed {};
        // Only a regular file at the final name counts as replaced; a link or a directory there is
        // not copied from.
        const bool replaces = PlainFileAt(m_dirFd, m_name.c_str(), installed);
        if (replaces)
            TakeOwnerAndGroupOf(fd, installed, m_name);
        mode_t mode = ReplacementMode(replaces ? &installed : nullptr, own.st_mode & kPermissionBits);
        if (executable)
            mode = WithExecuteWhereReadable(mode);
        // The mode is set after the owner change, and the fsync comes before the rename, so the
        // new name never shows unwritten bytes.
        ok = fchmod(fd, mode) == 0 && fsync(fd) == 0;
    }
    // Renamed while still open and locked, so that no start takes it for a
    // leftover; its bytes are on the disk by now.
    if (!ok || renameat(m_dirFd, m_tempName.c_str(), m_dirFd, m_name.c_str()) != 0) {
        Discard();
        return false;
    }
    // Cleared before the close, so a later Discard or the destructor removes nothing, and the null
    // m_file makes a second Commit return false.
    m_tempName.clear();
    std::fclose(m_file);
    m_file = nullptr;
    return true;
}
