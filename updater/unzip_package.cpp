#include "updater/unzip_package.h"

#include <minizip/unzip.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <vector>

#include "common/path_helpers.h"
#include "common/text_codec.h"
#include "updater/file_mode.h"

namespace {

constexpr std::size_t kBufferSize = 16384;
// MS-DOS directory attribute in the low byte of the external attributes.
constexpr uLong kDirectoryAttribute = 0x10;
// "Version made by" host of entries made on Unix, whose external attributes
// then carry the file mode in their upper 16 bits.
constexpr uLong kHostUnix = 3;
constexpr uLong kAnyExecuteBit = 0111;

struct ArchiveCloser {
    void operator()(void* archive) const { unzClose(archive); }
};
using Archive = std::unique_ptr<void, ArchiveCloser>;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The entry name as a path relative to the destination, "\" read as "/".
std::wstring EntryPath(const char* storedName)
{
    std::wstring name = AnsiToWideString(storedName);
    std::replace(name.begin(), name.end(), L'\\', L'/');
    return name;
}

// True for a relative path that stays below the folder it is joined to.
bool StaysInside(const std::wstring& relative)
{
    if (relative.empty() || relative.front() == L'/')
        return false;
    if (relative.size() >= 2 && relative[1] == L':')
        return false;
    std::size_t start = 0;
    while (start <= relative.size()) {
        std::size_t end = relative.find(L'/', start);
        if (end == std::wstring::npos)
            end = relative.size();
        if (relative.compare(start, end - start, L"..") == 0)
            return false;
        start = end + 1;
    }
    return true;
}

bool IsFolderEntry(const unz_file_info64& info, const std::wstring& relative)
{
    return (info.external_fa & kDirectoryAttribute) != 0 || relative.back() == L'/';
}

bool HasExecuteBit(const unz_file_info64& info)
{
    return (info.version >> 8) == kHostUnix && ((info.external_fa >> 16) & kAnyExecuteBit) != 0;
}

// Reads the current entry's information and name. False when it cannot be
// read or the name does not fit the buffer.
bool ReadEntryInfo(void* archive, unz_file_info64& info, std::vector<char>& buffer)
{
    if (unzGetCurrentFileInfo64(archive, &info, buffer.data(), buffer.size(), nullptr, 0, nullptr, 0) != UNZ_OK)
        return false;
    return info.size_filename < buffer.size();
}

// Walks the central directory once and checks every entry's name before
// anything is written, so a hostile archive leaves no trace at all.
bool AllNamesSafe(void* archive, ZPOS64_T count, std::vector<char>& buffer)
{
    unz_file_info64 info{};
    for (ZPOS64_T i = 0; i < count; ++i) {
        if (!ReadEntryInfo(archive, info, buffer) || !StaysInside(EntryPath(buffer.data())))
            return false;
        if (i + 1 < count && unzGoToNextFile(archive) != UNZ_OK)
            return false;
    }
    return unzGoToFirstFile(archive) == UNZ_OK;
}

bool CopyEntryData(void* archive, std::FILE* target, std::vector<char>& buffer)
{
    for (;;) {
        const int n = unzReadCurrentFile(archive, buffer.data(), static_cast<unsigned>(buffer.size()));
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (std::fwrite(buffer.data(), 1, static_cast<std::size_t>(n), target) != static_cast<std::size_t>(n))
            return false;
    }
}

bool WriteFileEntry(void* archive, const unz_file_info64& info, const std::wstring& target, std::vector<char>& buffer)
{
    if (unzOpenCurrentFile(archive) != UNZ_OK)
        return false;
    CreateParentDir(target);
    const std::string targetPath = WideToUtf8(target);
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(targetPath.c_str(), "wb+"));
    if (!file)
        return false;
    if (!CopyEntryData(archive, file.get(), buffer))
        return false;
    // A write that only fails when the buffered rest is flushed fails the entry.
    if (std::fclose(file.release()) != 0)
        return false;
    if (unzCloseCurrentFile(archive) != UNZ_OK)
        return false;
    // Programs and libraries of the package must stay runnable.
    if (HasExecuteBit(info) && !MakeExecutable(targetPath))
        return false;
    return true;
}

// minizip does not open an archive whose central directory starts at offset
// 0, which is every archive without entries: such a file is nothing but the
// end-of-central-directory record (22 bytes, "PK\5\6", zero entries) and its
// comment.
bool IsArchiveWithoutEntries(const std::string& path)
{
    std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    unsigned char record[22];
    if (std::fread(record, 1, sizeof record, file.get()) != sizeof record)
        return false;
    const auto word = [&](int at) { return record[at] | (record[at + 1] << 8); };
    if (record[0] != 'P' || record[1] != 'K' || record[2] != 5 || record[3] != 6)
        return false;
    if (word(8) != 0 || word(10) != 0)
        return false;
    std::fseek(file.get(), 0, SEEK_END);
    return std::ftell(file.get()) == static_cast<long>(sizeof record) + word(20);
}

}  // namespace

std::wstring AnsiToWideString(std::string_view text) { return Utf8ToWide(text); }

bool UnzipToFolder(const std::wstring& archivePath, const std::wstring& destFolder)
{
    const std::string path = WideToUtf8(archivePath);
    Archive archive(unzOpen64(path.c_str()));
    if (!archive)
        return IsArchiveWithoutEntries(path);
    unz_global_info64 global{};
    if (unzGetGlobalInfo64(archive.get(), &global) != UNZ_OK)
        return false;
    const ZPOS64_T count = global.number_entry;
    if (count == 0)
        return true;

    std::vector<char> buffer(kBufferSize);
    if (!AllNamesSafe(archive.get(), count, buffer))
        return false;

    std::wstring dest = destFolder;
    if (dest.empty() || dest.back() != L'/')
        dest += L'/';
    unz_file_info64 info{};
    for (ZPOS64_T i = 0; i < count; ++i) {
        if (!ReadEntryInfo(archive.get(), info, buffer))
            return false;
        const std::wstring relative = EntryPath(buffer.data());
        const std::wstring target = dest + relative;
        if (IsFolderEntry(info, relative))
            CreateDirectoryFull(target);
        else if (!WriteFileEntry(archive.get(), info, target, buffer))
            return false;
        unzGoToNextFile(archive.get());
    }
    return true;
}
