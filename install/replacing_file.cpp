#include "install/replacing_file.h"

#include "install/file_mode.h"
#include "install/updater_log.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <random>
#include <string_view>
#include <utility>
#include <vector>

namespace {

constexpr mode_t kPermissionBits = 07777;
constexpr char kSuffixDigits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
constexpr std::size_t kSuffixLength = 8;

std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
}

std::string BaseOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string TemporaryNameIn(const std::string& folder, const std::string& base)
{
    thread_local std::mt19937_64 gen(std::random_device{}() ^ static_cast<unsigned>(getpid()));
    std::string suffix(kSuffixLength, '0');
    for (char& c : suffix)
        c = kSuffixDigits[gen() % (sizeof kSuffixDigits - 1)];
    return folder + "." + base + "." + suffix;
}

void TakeOwnerAndGroupOf(int fd, const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return;
    const uid_t owner = geteuid() == 0 ? st.st_uid : static_cast<uid_t>(-1);
    if (fchown(fd, owner, st.st_gid) != 0)
        UpdaterLog("the new " + path + " cannot take the owner and group of the one it replaces (" +
                   std::strerror(errno) + "); it keeps those of this user");
}

void RemoveTemporaryLeftovers(const std::string& folder, const std::string& base, bool folders)
{
    const std::string prefix = "." + base + ".";
    std::vector<std::string> found;
    if (DIR* dir = opendir(folder.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.size() == prefix.size() + kSuffixLength && name.substr(0, prefix.size()) == prefix &&
                name.find_first_not_of(kSuffixDigits, prefix.size()) == std::string_view::npos)
                found.emplace_back(name);
        }
        closedir(dir);
    }
    for (const std::string& name : found) {
        const std::string path = folder + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0 || st.st_uid != geteuid() ||
            !(folders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)))
            continue;
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
        UpdaterLog(ec ? "the leftover " + path + " of an interrupted update cannot be removed: " + ec.message()
                      : "removed the leftover " + path + " of an interrupted update");
    }
}

mode_t ReplacementMode(const std::string& path, mode_t fallback)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode))
        return st.st_mode & kPermissionBits;
    return fallback;
}

ReplacingFile::ReplacingFile(std::string finalPath) : m_finalPath(std::move(finalPath))
{
    const std::string folder = FolderOf(m_finalPath);
    const std::string base = BaseOf(m_finalPath);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = TemporaryNameIn(folder, base);
        const int fd = open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return;
        }
        m_file = fdopen(fd, "wb");
        if (!m_file) {
            close(fd);
            unlink(candidate.c_str());
            return;
        }
        m_tempPath = std::move(candidate);
        return;
    }
}

ReplacingFile::~ReplacingFile() { Discard(); }

void ReplacingFile::Discard()
{
    if (m_file) {
        std::fclose(m_file);
        m_file = nullptr;
    }
    if (!m_tempPath.empty()) {
        unlink(m_tempPath.c_str());
        m_tempPath.clear();
    }
}

bool ReplacingFile::Commit(bool executable)
{
    if (!m_file)
        return false;
    const int fd = fileno(m_file);
    struct stat own {};
    bool ok = std::fflush(m_file) == 0 && fstat(fd, &own) == 0;
    if (ok) {
        TakeOwnerAndGroupOf(fd, m_finalPath);
        mode_t mode = ReplacementMode(m_finalPath, own.st_mode & kPermissionBits);
        if (executable)
            mode = WithExecuteWhereReadable(mode);
        ok = fchmod(fd, mode) == 0 && fsync(fd) == 0;
    }
    // Closing reports a write that failed only now.
    ok = std::fclose(m_file) == 0 && ok;
    m_file = nullptr;
    if (ok && rename(m_tempPath.c_str(), m_finalPath.c_str()) == 0) {
        m_tempPath.clear();
        return true;
    }
    Discard();
    return false;
}
