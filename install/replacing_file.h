#pragma once
// Files that replace their final path only once they are complete: the data
// goes to a new file in the same folder, created exclusively (so never through
// a link planted at either name), which is renamed over the final path.

#include <sys/types.h>

#include <cstdio>
#include <string>

class ReplacingFile {
public:
    // Creates the new file beside finalPath; File() is null when that fails.
    explicit ReplacingFile(std::string finalPath);
    // Removes the new file unless it was committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    std::FILE* File() const { return m_file; }
    const std::string& TempPath() const { return m_tempPath; }

    // Writes out and closes the new file and renames it over the final path.
    // The file keeps the group (and, run as root, the owner) and the
    // permissions of the file it replaces (a new one gets
    // the defaults of the umask); executable adds execute permission wherever
    // there is read permission. False, with the new file removed and the
    // final path untouched, when any step fails.
    bool Commit(bool executable = false);

    // Removes the new file; the final path stays as it was.
    void Discard();

private:
    std::string m_finalPath;
    std::string m_tempPath;
    std::FILE* m_file = nullptr;
};

// A fresh name in folder (which ends with "/") for a temporary object made from
// the base name: "." + base + "." + a random suffix.
std::string TemporaryNameIn(const std::string& folder, const std::string& base);

// Removes what an interrupted run left in folder (which ends with "/") under
// names TemporaryNameIn made from base: folders (with their content) when
// folders is true, else regular files; only those this user owns, and never
// through a link. Each removal is said on standard error.
void RemoveTemporaryLeftovers(const std::string& folder, const std::string& base, bool folders);

// Gives the file open at fd the group of the regular file at path, and its
// owner too when this process runs as root; nothing when there is no such
// file. Set before the mode, since a change of owner clears the set-id bits.
// A group this user may not give is said on standard error and left.
void TakeOwnerAndGroupOf(int fd, const std::string& path);

// Permission bits for a file that replaces path: those of the regular file at
// path, or fallback when there is none.
mode_t ReplacementMode(const std::string& path, mode_t fallback);
