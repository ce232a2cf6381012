#pragma once
// Files and folders for the updater's tests.

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace test_files {

inline std::string ReadFile(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Writes the file, making its folders first.
inline void WriteFile(const std::filesystem::path& path, const std::string& text)
{
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Drops the install area that installs leave in a program folder from a tree
// of it, but only when it holds nothing but its lock (mode 0600, empty):
// anything else left in it still shows.
inline void DropIdleInstallArea(std::map<std::string, std::string>& tree, const std::string& lockValue)
{
    int inside = 0;
    for (const auto& [name, value] : tree)
        inside += name.rfind(".install/", 0) == 0;
    const auto area = tree.find(".install");
    const auto lock = tree.find(".install/lock");
    if (inside != 1 || area == tree.end() || area->second != "/" || lock == tree.end() || lock->second != lockValue)
        return;
    tree.erase(lock);
    tree.erase(area);
}

// Every file, link and folder under root as it lies on disk: a file by its
// permission bits (decimal) and bytes, a link by its target, a folder as "/".
// An idle install area is left out.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& root)
{
    std::map<std::string, std::string> tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string rel = std::filesystem::relative(entry.path(), root).string();
        struct stat st {};
        lstat(entry.path().c_str(), &st);
        if (S_ISLNK(st.st_mode))
            tree[rel] = "link " + std::filesystem::read_symlink(entry.path()).string();
        else if (S_ISDIR(st.st_mode))
            tree[rel] = "/";
        else
            tree[rel] = std::to_string(st.st_mode & 07777) + " " + ReadFile(entry.path());
    }
    DropIdleInstallArea(tree, "384 ");
    return tree;
}

// The names in a folder, sorted.
inline std::vector<std::string> Names(const std::filesystem::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Runs a shell command line; its exit code, 128 + the signal for a killed
// program.
inline int Shell(const std::string& line)
{
    const int status = std::system(line.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The same pseudo-random bytes for the same seed.
inline std::string SomeBytes(std::size_t size, unsigned seed)
{
    std::mt19937 gen(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(gen());
    return bytes;
}

// A fresh folder under the system's temporary folder, removed with the object.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix)
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "_XXXXXX")).string();
        m_path = mkdtemp(tmpl.data());
    }
    ~ScratchDir() { std::filesystem::remove_all(m_path); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace test_files
