#pragma once
// The place inside a program folder where installs keep what they need while
// they run: the install lock, the journal of the install under way (and the
// temporary files it is written through) and the staging folders. One
// top-level name of the program folder is kept for it, which no package entry
// may take. The installation's owner makes it with mode 0700, and it is used
// only while it is a real folder (no link) of this effective user that nobody
// else may write: then nothing in it can have been put there by anyone else.
// Anything else at its name is kept as it is and makes installs and the
// recovery refuse, saying why.
//
// Everything in it, and every file an install or the recovery changes, is
// reached from descriptors of folders opened level by level without following
// a link.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

inline constexpr char kInstallAreaName[] = ".install";

// How long a program's start waits for an install or a recovery that another
// process runs in its folder.
inline constexpr int kStartWaitSeconds = 30;
inline constexpr int kWaitForever = -1;

// The program folder and its install area, checked, with the install lock
// (the file "lock" in the area, this user's, mode 0600) held while it lives.
class InstallLock {
public:
    enum class State {
        Held,     // the lock is this process's
        NoArea,   // the program folder has no install area, and none was to be made
        Refused,  // the program folder, the area or its lock cannot be used; Why() says why
        Busy,     // another process held the lock for the whole wait; Why() says so
    };

    // folder: the program folder, with or without its trailing "/". makeArea:
    // make the area when it is missing. waitSeconds: how long to wait for a
    // lock another process holds (0: not at all, kWaitForever: until it is
    // free); a wait is said on standard error once, as it begins.
    InstallLock(const std::string& folder, bool makeArea, int waitSeconds);
    ~InstallLock();
    InstallLock(const InstallLock&) = delete;
    InstallLock& operator=(const InstallLock&) = delete;

    State GetState() const { return m_state; }
    bool Held() const { return m_state == State::Held; }
    const std::string& Why() const { return m_why; }

    // The program folder, ending with "/".
    const std::string& Folder() const { return m_folder; }
    // The area's path, ending with "/", for messages.
    std::string AreaPath() const { return m_folder + kInstallAreaName + "/"; }
    // Descriptors of the program folder and of the area while the lock is held.
    int FolderFd() const { return m_folderFd; }
    int AreaFd() const { return m_areaFd; }

private:
    void Open(bool makeArea, int waitSeconds);
    void Refuse(std::string why);
    bool Take(int waitSeconds);

    std::string m_folder;
    int m_folderFd = -1;
    int m_areaFd = -1;
    int m_lockFd = -1;
    State m_state = State::Refused;
    std::string m_why;
};

// Opens the folder at relative (levels joined by "/"; "" is root itself) below
// the folder root, level by level, never through a link; with make, missing
// levels are made (mode 0777 before the umask). -1 with errno: ENOENT when a
// level is missing, ELOOP when a level is a symbolic link, ENOTDIR when it is
// anything else but a folder; *failed (when given) is then the path up to that
// level.
int OpenFolderBelow(int root, std::string_view relative, bool make = false, std::string* failed = nullptr);

// The folder last opened below one root, kept for the next name in it: a
// package's entries come folder by folder.
class FolderCache {
public:
    explicit FolderCache(int root, bool make = false) : m_root(root), m_make(make) {}
    ~FolderCache() { Forget(); }
    FolderCache(const FolderCache&) = delete;
    FolderCache& operator=(const FolderCache&) = delete;

    // As OpenFolderBelow; the descriptor stays the cache's.
    int Open(std::string_view relative, std::string* failed = nullptr);
    void Forget();

private:
    int m_root;
    bool m_make;
    std::string m_relative;
    int m_fd = -1;
};

// "a/b/c" gives {"a/b", "c"}, "c" gives {"", "c"}.
std::pair<std::string_view, std::string_view> SplitLastLevel(std::string_view relative);

// The names in the folder open at dirFd, "." and ".." left out.
std::vector<std::string> NamesIn(int dirFd);

// Removes name from the folder dirFd with everything it holds, never through a
// link (a link is removed itself). True when it is gone.
bool RemoveTreeAt(int dirFd, const std::string& name);

// Writes out the entries of the folder open at fd.
void SyncFolder(int fd);
// Writes out everything written on the file system of fd.
void SyncFileSystem(int fd);
