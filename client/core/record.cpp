#include "client/core/record.h"

#include <cerrno>
#include <cwchar>

#include "common/path_helpers.h"

std::wstring GetRecordFileName(const FILEINFO& record)
{
    return MakeRecordFileName(record.DeviceName, record.VendorID, record.UserID, record.CreateTime);
}

size_t HashTexts(std::initializer_list<std::wstring_view> texts)
{
    uint64_t h = 14695981039346656037ULL;
    for (std::wstring_view t : texts) {
        for (wchar_t c : t) {
            h ^= static_cast<uint32_t>(c);
            h *= 1099511628211ULL;
        }
    }
    return static_cast<size_t>(h);
}

size_t RecordHash(const FILEINFO& record)
{
    // A NUL between the parts, which neither a file name nor an XML
    // attribute can hold, keeps "AB"+"C" apart from "A"+"BC".
    const std::wstring_view sep(L"\0", 1);
    return HashTexts({record.CreateTime, sep, record.DeviceName, sep, record.VendorID, sep, record.UserID});
}

int64_t ParseRecordKey(const std::wstring& createTime)
{
    errno = 0;
    const long long v = std::wcstoll(createTime.c_str(), nullptr, 10);  // clamps on overflow
    return static_cast<int64_t>(v);
}
