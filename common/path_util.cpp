/*
 * Walks folders for files by name suffix and reports folder-creation failures through a
 * process-wide, replaceable notice. Traversal lists a folder in full, then looks at each matching
 * entry without following links: subfolders recurse, links to folders are skipped, and files go to
 * the virtual TraversalDoWork, whose false return unwinds the whole walk. The notice is guarded by
 * a mutex.
 */
#include "common/path_util.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstdio>
#include <mutex>
#include <vector>

#include "common/path_helpers.h"
#include "common/text_codec.h"

namespace COMMON {
namespace {

std::mutex& NoticeLock()
{
    static std::mutex lock;
    return lock;
}

CPathUtil::FailureNotice& Notice()
{
    static CPathUtil::FailureNotice notice;
    return notice;
}

bool IsFolder(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool EndsWith(const std::wstring& s, const std::wstring& tail)
{
    // An empty tail matches every name, so an empty extension lists every entry.
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

void CPathUtil::SetCreateDirectoryFailureNotice(FailureNotice notice)
{
    std::lock_guard<std::mutex> g(NoticeLock());
    Notice() = std::move(notice);
}

bool CPathUtil::TraversalDoWork(const std::wstring&) { return true; }

void CPathUtil::TraversalSkip(const std::wstring&, const std::wstring&) {}

bool CPathUtil::CreateDirectoryTree(const std::wstring& path)
{
    if (CreateDirectoryFull(path))
        return true;
    FailureNotice notice;
    {
        std::lock_guard<std::mutex> g(NoticeLock());
        // The notice is copied under the lock and called outside it, so a notice that installs a
        // new notice does not deadlock on the non-recursive mutex.
        notice = Notice();
    }
    if (notice)
        notice(path);
    else
        std::fprintf(stderr, "%s\n", WideToUtf8(L"创建文件夹失败!!!!! " + path).c_str());
    return false;
}

int CPathUtil::Traversal(const wchar_t* dir, const wchar_t* extension)
{
    if (dir == nullptr || extension == nullptr)
        return -1;
    const std::wstring folder = dir;
    const std::wstring ext = extension;
    const std::string folder8 = WideToUtf8(folder);
    // Names shorter than two characters go straight to CreateDirectoryTree; an empty name fails
    // there and gives -2.
    if (folder.size() < 2 || !IsFolder(folder8)) {
        if (!CreateDirectoryTree(folder))
            return -2;
    }

    // Entries are read in full before any is handled, so that work done on
    // a file (or a subfolder walked) cannot disturb the listing.
    DIR* d = ::opendir(folder8.c_str());
    if (d == nullptr)
        return -3;
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        if (EndsWith(Utf8ToWide(name), ext))
            names.push_back(name);
    }
    ::closedir(d);
    // The recursive call's -3 is not 1, so the parent records the subfolder as skipped.
    if (names.empty())
        return -3;

    const std::string base = folder8.empty() || folder8.back() == '/' ? folder8 : folder8 + "/";
    for (const std::string& name : names) {
        const std::string full = base + name;
        const std::wstring wide = Utf8ToWide(full);
        struct stat st {};
        // lstat judges a link as a link; IsFolder below follows it only to see where it points.
        if (::lstat(full.c_str(), &st) != 0) {
            TraversalSkip(wide, L"gone since the listing");
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const int r = Traversal(wide.c_str(), extension);
            // A -5 from a subfolder becomes -4, and -4 passes up unchanged, so every level above a
            // stopped walk returns -4.
            if (r == -4 || r == -5)
                return -4;
            if (r != 1)
                TraversalSkip(wide, L"a folder that cannot be read or holds no match");
            continue;
        }
        // A link to a folder is not followed: a link back up the tree would
        // never end the walk.
        if (S_ISLNK(st.st_mode) && IsFolder(full)) {
            TraversalSkip(wide, L"a link to a folder");
            continue;
        }
        // Only the bare name is passed, so a file found in a subfolder arrives without its folder.
        if (!TraversalDoWork(Utf8ToWide(name)))
            return -5;
    }
    return 1;
}

}  // namespace COMMON
