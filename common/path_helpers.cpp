/*
 * Builds the program's fixed paths from the running file's location and does plain text and folder
 * work on wide paths. Wide paths are converted to UTF-8 before they reach std::filesystem, and "/"
 * is the only separator recognised. CreateDirTree walks the path level by level itself, while
 * CreateDirectoryFull leaves that to create_directories and then checks the result.
 */
#include "common/path_helpers.h"

#include <filesystem>
#include <system_error>

#include "common/program_path.h"
#include "common/text_codec.h"

namespace fs = std::filesystem;

namespace {

constexpr wchar_t kSep = L'/';

fs::path ToFsPath(const std::wstring& path) { return fs::path(WideToUtf8(path)); }

}  // namespace

std::wstring GetModulePath(bool bFullPath)
{
    // A path anchored nowhere would land in the current folder.
    RequireProgramFolder();
    const std::wstring path = Utf8ToWide(ProgramFilePath());
    return bFullPath ? path : GetDirPart(path);
}

std::wstring GetDirPart(const std::wstring& path)
{
    const auto pos = path.rfind(kSep);
    // The trailing "/" is kept, so "/opt/app/client" gives "/opt/app/"; GetBinDataDir can then
    // append "BinData/" directly.
    return pos == std::wstring::npos ? std::wstring() : path.substr(0, pos + 1);
}

std::wstring GetBinDataDir() { return GetModulePath(false) + L"BinData/"; }

// For example, a program at /opt/app/client gives /opt/app/client.xml.
std::wstring GetIndexXmlPath() { return GetModulePath(true) + L".xml"; }

std::wstring ReplaceAll(const std::wstring& source, const std::wstring& pattern, const std::wstring& replacement)
{
    if (pattern.empty())
        return source;
    std::wstring result;
    size_t start = 0;
    // Each search restarts after the last match, so replacing "aa" in "aaa" matches once and gives
    // the replacement followed by "a".
    for (size_t p = source.find(pattern, start); p != std::wstring::npos; p = source.find(pattern, start)) {
        result.append(source, start, p - start);
        result += replacement;
        start = p + pattern.size();
    }
    if (start < source.size())
        result.append(source, start, std::wstring::npos);
    return result;
}

int SplitString(const std::wstring& source, const std::wstring& separator, std::vector<std::wstring>& pieces)
{
    if (source.empty())
        return 0;
    if (separator.empty()) {
        pieces.push_back(source);
        return 0;
    }
    // Leading characters found anywhere in separator are skipped, not only whole separators; for
    // example, ",,a,,b" split on "," gives "a", "", "b".
    size_t start = source.find_first_not_of(separator);
    // A source made only of separator characters adds no piece.
    if (start == std::wstring::npos)
        return 0;
    for (;;) {
        const size_t q = source.find(separator, start);
        if (q == std::wstring::npos) {
            pieces.push_back(source.substr(start));
            return 0;
        }
        pieces.push_back(source.substr(start, q - start));
        start = q + separator.size();
    }
}

bool CreateDirTree(const std::wstring& path)
{
    if (path.empty())
        return false;
    std::error_code ec;
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != kSep)
            continue;
        // The empty prefix of an absolute path is the root, which exists.
        if (i == 0)
            continue;
        const fs::path prefix = ToFsPath(path.substr(0, i));
        if (fs::exists(prefix, ec))
            continue;
        if (!fs::create_directory(prefix, ec))
            return false;
    }
    // The last level has no trailing "/" to trigger the loop, so it is created here; its outcome
    // does not change the true result.
    fs::create_directory(ToFsPath(path), ec);
    return true;
}

bool CreateDirectoryFull(const std::wstring& path)
{
    if (path.empty())
        return false;
    const fs::path p = ToFsPath(path);
    std::error_code ec;
    fs::create_directories(p, ec);
    // The answer comes from is_directory, so a folder that already existed counts as success.
    return fs::is_directory(p, ec);
}

bool CreateParentDir(const std::wstring& filePath) { return CreateDirectoryFull(GetDirPart(filePath)); }
