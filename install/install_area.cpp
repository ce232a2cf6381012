/*
 * Checks a program folder's install area and takes its lock, and gives the descriptor-based
 * helpers that reach, list and remove entries without following links. InstallLock's constructor
 * runs Open once: it opens the folder, makes the area on request, checks owner and mode, opens the
 * lock file, then calls Take. Any failure records its reason through Refuse and stops there. The
 * descriptors stay open until the destructor, so the lock lasts as long as the object.
 * OpenFolderBelow walks one level at a time through OpenLevel, and FolderCache keeps its last
 * result.
 */
#include "install/install_area.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "common/plain_file.h"
#include "install/updater_log.h"

namespace {

constexpr char kLockName[] = "lock";

std::string WithSlash(const std::string& folder)
{
    return folder.empty() || folder.back() == '/' ? folder : folder + "/";
}

// Why a name that could not be opened as a folder is not one: a link is told
// apart from the rest, which O_DIRECTORY|O_NOFOLLOW both refuse with ENOTDIR.
int NotAFolderReason(int dirFd, const char* name)
{
    struct stat st {};
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return ELOOP;
    return ENOTDIR;
}

// Opens one level without following a link. With make, a missing level is made and opened again;
// EEXIST also covers another process making it in between. ENOTDIR is refined to ELOOP for a link
// so that callers can say which.
int OpenLevel(int dirFd, const std::string& name, bool make)
{
    int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && make) {
        if (mkdirat(dirFd, name.c_str(), 0777) != 0 && errno != EEXIST)
            return -1;
        fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0 && errno == ENOTDIR)
        errno = NotAFolderReason(dirFd, name.c_str());
    return fd;
}

}  // namespace

InstallLock::InstallLock(const std::string& folder, bool makeArea, int waitSeconds) : m_folder(WithSlash(folder))
{
    Open(makeArea, waitSeconds);
}

void InstallLock::Open(bool makeArea, int waitSeconds)
{
    // Opened without O_NOFOLLOW, so the program folder's own path may lead through links; only the
    // levels below it are opened strictly.
    m_folderFd = open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (m_folderFd < 0)
        return Refuse("the program folder " + m_folder + " cannot be opened: " + std::strerror(errno));
    if (makeArea && mkdirat(m_folderFd, kInstallAreaName, 0700) != 0 && errno != EEXIST)
        return Refuse("the install folder " + AreaPath() + " cannot be made: " + std::strerror(errno));
    m_areaFd = OpenLevel(m_folderFd, kInstallAreaName, false);
    if (m_areaFd < 0) {
        // A missing area is no refusal: NoArea tells the caller that there is nothing to recover,
        // and no lock is taken.
        if (errno == ENOENT) {
            m_state = State::NoArea;
            return;
        }
        const char* what = errno == ELOOP ? "is a link" : errno == ENOTDIR ? "is not a folder" : nullptr;
        return Refuse("the install folder " + AreaPath() + " " +
                      (what ? std::string(what) : std::string("cannot be opened: ") + std::strerror(errno)) +
                      "; it is kept as it is");
    }
    struct stat st {};
    if (fstat(m_areaFd, &st) != 0)
        return Refuse("the install folder " + AreaPath() + " cannot be looked at: " + std::strerror(errno));
    // Owner and write bits are read from the opened descriptor, so they describe the very folder
    // later used through m_areaFd.
    if (st.st_uid != geteuid())
        return Refuse("the install folder " + AreaPath() + " belongs to another user (uid " +
                      std::to_string(st.st_uid) + "); it is kept as it is");
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        return Refuse("the install folder " + AreaPath() + " may be written by other users (mode " + mode +
                      "); it is kept as it is");
    }
    m_lockFd = OpenPlainFileAt(m_areaFd, kLockName, O_RDWR | O_CREAT, 0600, kPlainOwnFile | kPlainOneLink);
    if (m_lockFd < 0)
        return Refuse("the install lock " + AreaPath() + kLockName + " cannot be used: " + PlainFileReason(errno));
    // On failure Take sets Busy or Refused itself; only success turns the state to Held and clears
    // any earlier reason.
    if (Take(waitSeconds)) {
        m_state = State::Held;
        m_why.clear();
    }
}

InstallLock::~InstallLock()
{
    for (const int fd : {m_lockFd, m_areaFd, m_folderFd})
        if (fd >= 0)
            close(fd);
}

void InstallLock::Refuse(std::string why)
{
    m_state = State::Refused;
    m_why = std::move(why);
}

bool InstallLock::Take(int waitSeconds)
{
    // A first try without blocking: when the lock is free, no wait is reported.
    if (flock(m_lockFd, LOCK_EX | LOCK_NB) == 0)
        return true;
    if (errno != EWOULDBLOCK) {
        Refuse("the install lock " + AreaPath() + kLockName + " cannot be taken: " + std::strerror(errno));
        return false;
    }
    if (waitSeconds == kWaitForever) {
        UpdaterLog("another install or recovery runs in " + m_folder + "; waiting for it to end");
        // A blocking flock interrupted by a signal is retried; any other error refuses.
        while (flock(m_lockFd, LOCK_EX) != 0)
            if (errno != EINTR) {
                Refuse("the install lock " + AreaPath() + kLockName + " cannot be taken: " + std::strerror(errno));
                return false;
            }
        return true;
    }
    // Polls every 50 ms until the deadline instead of blocking, so the wait is bounded; 30 s gives
    // about 600 tries. With 0 the loop is skipped and Busy follows at once.
    if (waitSeconds > 0) {
        UpdaterLog("an update is being installed or recovered in " + m_folder + "; waiting for it to end (at most " +
                   std::to_string(waitSeconds) + " s)");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(waitSeconds);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            if (flock(m_lockFd, LOCK_EX | LOCK_NB) == 0)
                return true;
        }
    }
    m_state = State::Busy;
    m_why = "an update is still being installed or recovered in " + m_folder + " after " + std::to_string(waitSeconds) +
            " s";
    return false;
}

int OpenFolderBelow(int root, std::string_view relative, bool make, std::string* failed)
{
    // Works on a duplicate of root, so each step can close the descriptor it came from and the
    // caller's root stays open; an empty relative returns that duplicate.
    int fd = fcntl(root, F_DUPFD_CLOEXEC, 0);
    std::size_t start = 0;
    while (fd >= 0 && start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        const int next = OpenLevel(fd, std::string(relative.substr(start, end - start)), make);
        // errno is saved before close, which may change it, and put back for the caller after a
        // failed level.
        const int error = errno;
        close(fd);
        fd = next;
        if (fd < 0) {
            // failed gets the path up to and including the failing level; e.g. "a/b/c" failing at
            // "b" gives "a/b".
            if (failed)
                *failed = std::string(relative.substr(0, end));
            errno = error;
        }
        start = end + 1;
    }
    return fd;
}

int FolderCache::Open(std::string_view relative, std::string* failed)
{
    // A hit returns the cached descriptor, which stays the cache's. Any other path closes it
    // first, so a descriptor returned earlier is no longer valid.
    if (m_fd >= 0 && relative == m_relative)
        return m_fd;
    Forget();
    m_fd = OpenFolderBelow(m_root, relative, m_make, failed);
    if (m_fd >= 0)
        m_relative = relative;
    return m_fd;
}

void FolderCache::Forget()
{
    if (m_fd >= 0) {
        const int error = errno;
        close(m_fd);
        errno = error;
    }
    m_fd = -1;
    m_relative.clear();
}

std::pair<std::string_view, std::string_view> SplitLastLevel(std::string_view relative)
{
    const auto slash = relative.rfind('/');
    if (slash == std::string_view::npos)
        return {std::string_view(), relative};
    return {relative.substr(0, slash), relative.substr(slash + 1)};
}

std::vector<std::string> NamesIn(int dirFd)
{
    std::vector<std::string> names;
    // A descriptor of its own: one shared with dirFd would share its reading
    // position too.
    const int fd = openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR* dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        if (fd >= 0)
            close(fd);
        return names;
    }
    while (const dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.emplace_back(entry->d_name);
    closedir(dir);
    return names;
}

bool RemoveTreeAt(int dirFd, const std::string& name)
{
    // The name is first removed as a file; only when unlinkat refuses it as a folder (EISDIR, or
    // EPERM as POSIX allows) is it opened and emptied.
    if (unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT)
        return true;
    if (errno != EISDIR && errno != EPERM)
        return false;
    // A link was already removed by unlinkat above; O_NOFOLLOW keeps anything else from being
    // entered through one.
    const int fd = openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    // Every inner name is tried even after one fails, and ok records whether all of them went.
    for (const std::string& inner : NamesIn(fd))
        ok = RemoveTreeAt(fd, inner) && ok;
    close(fd);
    return unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

void SyncFolder(int fd) { fsync(fd); }

void SyncFileSystem(int fd) { syncfs(fd); }
