#include "updater/process_find.h"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "common/text_codec.h"

namespace {

struct DirCloser {
    void operator()(DIR* dir) const { closedir(dir); }
};

// Bare file name of the process's executable, from /proc/<pid>/exe; where that
// link cannot be read (kernel threads, processes of other users), the process's
// own name from /proc/<pid>/comm. Empty for a process that has ended and when
// neither can be read.
std::string ExecutableName(const std::string& pid)
{
    const std::string base = "/proc/" + pid;
    char target[4096];
    const ssize_t n = readlink((base + "/exe").c_str(), target, sizeof target - 1);
    if (n > 0) {
        std::string_view path(target, static_cast<std::size_t>(n));
        // An executable replaced or removed while it runs still counts under
        // its name.
        constexpr std::string_view kDeleted = " (deleted)";
        if (path.ends_with(kDeleted))
            path.remove_suffix(kDeleted.size());
        const auto slash = path.rfind('/');
        return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
    }
    // A process that has ended but not been reaped yet (a zombie) has no
    // executable any more and is not running.
    std::ifstream stat(base + "/stat");
    std::string statLine;
    std::getline(stat, statLine);
    const auto close = statLine.rfind(')');
    if (close == std::string::npos || close + 2 >= statLine.size() || statLine[close + 2] == 'Z' ||
        statLine[close + 2] == 'X')
        return std::string();
    std::ifstream comm(base + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

}  // namespace

int FindProcessByName(const std::wstring& name)
{
    const std::string wanted = WideToUtf8(name);
    std::unique_ptr<DIR, DirCloser> proc(opendir("/proc"));
    if (!proc)
        return 0;
    while (const dirent* entry = readdir(proc.get())) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        if (ExecutableName(pid) == wanted)
            return std::atoi(pid.c_str());
    }
    return 0;
}
