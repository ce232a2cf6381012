#pragma once
// Files that replace their final name only once they are complete: the data
// goes to a new file in the same folder, created exclusively (so never through
// a link planted at either name) and locked while it is written, which is
// renamed over the final name.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <string>
#include <string_view>

class ReplacingFile {
public:
    // Creates the new file beside finalPath; File() is null when that fails
    // (also when the folder that holds it is a link).
    explicit ReplacingFile(const std::string& finalPath, mode_t mode = 0666);
    // The same for the name in the folder open at dirFd (which the object
    // does not take over).
    ReplacingFile(int dirFd, std::string name, mode_t mode = 0666);
    // Removes the new file unless it was committed.
    ~ReplacingFile();
    ReplacingFile(const ReplacingFile&) = delete;
    ReplacingFile& operator=(const ReplacingFile&) = delete;

    std::FILE* File() const { return m_file; }

    // Writes out and closes the new file and renames it over the final name.
    // The file keeps the group (and, run as root, the owner) and the
    // permissions of the plain file it replaces (a new one gets its mode as
    // made, less the umask); executable adds execute permission wherever
    // there is read permission. False, with the new file removed and the
    // final name untouched, when any step fails.
    bool Commit(bool executable = false);

    // Removes the new file; the final name stays as it was.
    void Discard();

private:
    void Create(mode_t mode);

    int m_dirFd = -1;
    std::string m_name;
    std::string m_tempName;
    std::FILE* m_file = nullptr;
};

// 8 random lower-case letters and digits, for names that must not be guessed.
std::string RandomSuffix();
// True for text that RandomSuffix could have given.
bool IsRandomSuffix(std::string_view text);

// A fresh name for a temporary file made from base: "." + base + "." +
// RandomSuffix().
std::string TemporaryName(const std::string& base);

// Removes what interrupted runs left in the folder open at dirFd (named folder
// in messages, ending with "/") under names TemporaryName made from base:
// plain files of this user only, never through a link, and never one that a
// running program still writes (it holds its lock). Each removal is said on
// standard error.
void RemoveTemporaryLeftovers(int dirFd, const std::string& folder, const std::string& base);

// The plain file at name in the folder dirFd, not followed if a link; false
// when there is none.
bool PlainFileAt(int dirFd, const char* name, struct stat& st);

// Gives the file open at fd the group of the installed file (st), and its
// owner too when this process runs as root. Set before the mode, since a
// change of owner clears the set-id bits. A group this user may not give is
// said on standard error (naming the file as name) and left.
void TakeOwnerAndGroupOf(int fd, const struct stat& installed, const std::string& name);

// Permission bits for a file that replaces the installed one (null: none).
mode_t ReplacementMode(const struct stat* installed, mode_t fallback);
