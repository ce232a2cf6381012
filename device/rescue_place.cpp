#include "device/rescue_place.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "common/plain_file.h"
#include "device/device_session.h"

namespace {

constexpr char kOwnerFile[] = "program-folder";
constexpr char kLogFile[] = "recordings.log";
constexpr char kOldLogFile[] = "recordings.log.1";
constexpr off_t kLogBudget = 64 * 1024;
constexpr size_t kMaxOwnerText = 8192;
// A writer waits this long for someone clearing the place out; then it
// writes all the same, rather than keep the host's end waiting.
constexpr auto kShareWait = std::chrono::seconds(30);

std::string DataHome()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && data[0] == '/') {
        std::string folder = data;
        while (folder.size() > 1 && folder.back() == '/')
            folder.pop_back();
        return folder;
    }
    std::string home;
    const char* env = std::getenv("HOME");
    if (env && env[0] == '/') {
        home = env;
    } else {
        passwd entry{};
        passwd* found = nullptr;
        char buffer[4096];
        if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found && found->pw_dir &&
            found->pw_dir[0] == '/')
            home = found->pw_dir;
    }
    return home.empty() ? std::string() : home + "/.local/share";
}

// The place's name: FNV-1a of the program folder's path, in hexadecimal.
std::string PlaceName(const std::string& programDir)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const char c : programDir) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 0x100000001b3ull;
    }
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return name;
}

// Makes each missing folder of path, private to the user.
void MakeFolders(const std::string& path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        ::mkdir(path.substr(0, at).c_str(), 0700);
    ::mkdir(path.c_str(), 0700);
}

std::string ModeText(mode_t mode)
{
    char text[32];
    std::snprintf(text, sizeof text, "mode %04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Why the open folder is not one of this user's that only the user can
// enter; empty when it is. privateOnly: group and others may not even look.
std::string FolderFault(int fd, bool privateOnly)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::strerror(errno);
    if (!S_ISDIR(st.st_mode))
        return "not a folder";
    if (st.st_uid != ::geteuid())
        return "a folder of another user";
    if (privateOnly && (st.st_mode & 077) != 0)
        return "open to other users (" + ModeText(st.st_mode) + ")";
    return std::string();
}

// Why the folder's entry name could not be opened as a folder.
std::string OpenFault(int dirFd, const char* name, int error)
{
    struct stat st {};
    if ((error == ELOOP || error == ENOTDIR) && ::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        return S_ISLNK(st.st_mode) ? "a symbolic link" : "not a folder";
    return std::strerror(error);
}

// The place is this program folder's: its owner file names the folder,
// or (make) it names nobody yet and is made to.
RescuePlaceOpen CheckOwner(const RescuePlace& place, bool make, std::string& why)
{
    const std::string expected = Dll_ProgramDir() + "\n";
    const int fd =
        OpenPlainFileAt(place.fd, kOwnerFile, make ? O_RDWR | O_CREAT : O_RDONLY, 0600, kPlainOwnFile | kPlainOneLink);
    if (fd < 0) {
        if (errno == ENOENT)
            return RescuePlaceOpen::Absent;
        why = place.path + kOwnerFile + " : " + PlainFileReason(errno);
        return RescuePlaceOpen::Unusable;
    }
    std::string text(kMaxOwnerText, '\0');
    const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
    text.resize(n > 0 ? static_cast<size_t>(n) : 0);
    RescuePlaceOpen result = RescuePlaceOpen::Opened;
    if (n < 0) {
        why = place.path + kOwnerFile + " : " + std::strerror(errno);
        result = RescuePlaceOpen::Unusable;
    } else if (text.empty()) {
        // Named before anything is rescued into it: a kill before this was
        // done leaves a place that holds nothing of anyone's yet.
        if (!make)
            result = RescuePlaceOpen::Absent;
        else if (::pwrite(fd, expected.data(), expected.size(), 0) != static_cast<ssize_t>(expected.size()) ||
                 ::fsync(fd) != 0) {
            why = place.path + kOwnerFile + " : " + std::strerror(errno != 0 ? errno : EIO);
            ::ftruncate(fd, 0);
            result = RescuePlaceOpen::Unusable;
        }
    } else if (text != expected) {
        why = place.path + " : the place of another program folder (" + text.substr(0, text.find('\n')) + ")";
        result = RescuePlaceOpen::Unusable;
    }
    ::close(fd);
    return result;
}

}  // namespace

RescuePlace::~RescuePlace()
{
    if (fd >= 0)
        ::close(fd);
}

std::string RescuePlace_Path()
{
    const std::string data = DataHome();
    return data.empty() ? std::string() : data + "/lodravin/rescued/" + PlaceName(Dll_ProgramDir()) + "/";
}

RescuePlaceOpen RescuePlace_Open(RescuePlace& place, bool make, std::string& why)
{
    const std::string data = DataHome();
    if (data.empty()) {
        why = "no home folder";
        return RescuePlaceOpen::Unusable;
    }
    if (make)
        MakeFolders(data);
    // The data folder is the user's to place, a link included; it only has
    // to be the user's own.
    int fd = ::open(data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT && !make)
            return RescuePlaceOpen::Absent;
        why = data + " : " + OpenFault(AT_FDCWD, data.c_str(), error);
        return RescuePlaceOpen::Unusable;
    }
    std::string fault = FolderFault(fd, false);
    if (!fault.empty()) {
        ::close(fd);
        why = data + " : " + fault;
        return RescuePlaceOpen::Unusable;
    }
    std::string path = data + "/";
    for (const std::string& level : {std::string("lodravin"), std::string("rescued"), PlaceName(Dll_ProgramDir())}) {
        path += level + "/";
        const int madeError = !make || ::mkdirat(fd, level.c_str(), 0700) == 0 ? 0 : errno;
        const int next = ::openat(fd, level.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) {
            // Missing: why it could not be made says more.
            const int error = errno == ENOENT && madeError != 0 ? madeError : errno;
            const std::string openFault = OpenFault(fd, level.c_str(), error);
            ::close(fd);
            if (error == ENOENT && !make)
                return RescuePlaceOpen::Absent;
            why = path + " : " + openFault;
            return RescuePlaceOpen::Unusable;
        }
        ::close(fd);
        fd = next;
        fault = FolderFault(fd, true);
        if (!fault.empty()) {
            ::close(fd);
            why = path + " : " + fault;
            return RescuePlaceOpen::Unusable;
        }
    }
    if (place.fd >= 0)
        ::close(place.fd);
    place.fd = fd;
    place.path = path;
    return CheckOwner(place, make, why);
}

void RescuePlace_Share(const RescuePlace& place)
{
    const auto until = std::chrono::steady_clock::now() + kShareWait;
    while (::flock(place.fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool RescuePlace_TryTakeAlone(const RescuePlace& place) { return ::flock(place.fd, LOCK_EX | LOCK_NB) == 0; }

bool RescuePlace_IsOwnFile(const std::string& name)
{
    return name == kOwnerFile || name == kLogFile || name == kOldLogFile;
}

void RescuePlace_Log(const RescuePlace& place, const std::string& text)
{
    char stamp[64] = {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S    ", &local);
    const std::string record = std::string(stamp, n) + text + "\n";
    int fd = OpenPlainFileAt(place.fd, kLogFile, O_WRONLY | O_CREAT | O_APPEND, 0600, kPlainOwnFile | kPlainOneLink);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && st.st_size + static_cast<off_t>(record.size()) > kLogBudget) {
        ::close(fd);
        ::renameat(place.fd, kLogFile, place.fd, kOldLogFile);
        fd = OpenPlainFileAt(place.fd, kLogFile, O_WRONLY | O_CREAT | O_APPEND, 0600, kPlainOwnFile | kPlainOneLink);
    }
    if (fd < 0)
        return;
    // One write, so that the lines of two processes never interleave; a
    // line that fails is still on standard error.
    const ssize_t written = ::write(fd, record.data(), record.size());
    static_cast<void>(written);
    ::close(fd);
}
