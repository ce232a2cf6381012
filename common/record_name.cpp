/*
 * Builds recording file names and splits them back, for both the library's UTF-8 names and the
 * client's wide ones. One template pair, StemOf and WithTime, assembles
 * "<device>_<vendor>_<user>_<time>.bin" for either character type. RecordNameAt supplies the time
 * as twelve digits. SplitTimedRecordName checks only the fixed tail of a name, while
 * SplitRecordName cuts the whole name at every separator through SplitString.
 */
#include "common/record_name.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "common/path_helpers.h"

namespace {

template <typename Char>
std::basic_string<Char> StemOf(const std::basic_string<Char>& device, const std::basic_string<Char>& vendor,
                               const std::basic_string<Char>& user)
{
    // The ASCII separator is widened to Char, so narrow and wide names share one value. Parts are
    // joined unchecked, so a part holding "_" shifts the pieces SplitRecordName finds.
    const Char sep = static_cast<Char>(kRecordNameSeparator);
    return device + sep + vendor + sep + user + sep;
}

template <typename Char>
std::basic_string<Char> WithTime(const std::basic_string<Char>& stem, const std::basic_string<Char>& time)
{
    // Spelled as a Char array so that one literal serves both char and wchar_t.
    static constexpr Char kExtension[] = {'.', 'b', 'i', 'n', 0};
    return stem + time + kExtension;
}

// Width of the YYYYMMDDHHMM field that RecordNameAt writes and SplitTimedRecordName expects.
constexpr size_t kTimeDigits = 12;

}  // namespace

std::wstring MakeRecordFileName(const std::wstring& device, const std::wstring& vendor, const std::wstring& user,
                                const std::wstring& createTime)
{
    return WithTime(StemOf(device, vendor, user), createTime);
}

std::string RecordNameStem(const std::string& device, const std::string& vendor, const std::string& user)
{
    return StemOf(device, vendor, user);
}

std::string RecordNameAt(const std::string& stem, const std::tm& when)
{
    char time[64] = {};
    // Example: 2024-03-05 07:09 gives "202403050709". A year beyond 9999 widens the text past
    // twelve digits, and SplitTimedRecordName then refuses the name.
    std::snprintf(time, sizeof time, "%04d%02d%02d%02d%02d", when.tm_year + 1900, when.tm_mon + 1, when.tm_mday,
                  when.tm_hour, when.tm_min);
    return WithTime(stem, std::string(time));
}

bool SplitTimedRecordName(const std::string& name, std::string& stem, std::tm& when)
{
    // kTail is 16. Requiring more than kTail characters leaves room for the separator. For
    // "A_B_C_202403050709.bin" (22 characters) the checked index is 22-16-1=5, which holds "_".
    constexpr size_t kTail = kTimeDigits + 4;  // the digits and ".bin"
    if (name.size() <= kTail || name.compare(name.size() - 4, 4, ".bin") != 0 ||
        name[name.size() - kTail - 1] != kRecordNameSeparator)
        return false;
    const std::string digits = name.substr(name.size() - kTail, kTimeDigits);
    if (digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // Clearing the struct leaves seconds and the DST flag zero. Values are not range-checked, so
    // "202413991299" sets tm_mon to 12.
    when = std::tm{};
    when.tm_year = std::stoi(digits.substr(0, 4)) - 1900;
    when.tm_mon = std::stoi(digits.substr(4, 2)) - 1;
    when.tm_mday = std::stoi(digits.substr(6, 2));
    when.tm_hour = std::stoi(digits.substr(8, 2));
    when.tm_min = std::stoi(digits.substr(10, 2));
    // The stem keeps its trailing "_", so RecordNameAt(stem, when) rebuilds the same name.
    stem = name.substr(0, name.size() - kTail);
    return true;
}

bool SplitRecordName(const std::wstring& fileName, RecordNameParts& parts)
{
    // The extension is dropped without being checked. A name shorter than four characters leaves
    // no text, hence no pieces, and the call returns false.
    const std::wstring rest = fileName.size() >= 4 ? fileName.substr(0, fileName.size() - 4) : std::wstring();
    std::vector<std::wstring> pieces;
    // SplitString skips leading separators, so "_A_B_C_D.bin" still yields A, B, C and D.
    SplitString(rest, std::wstring(1, static_cast<wchar_t>(kRecordNameSeparator)), pieces);
    if (pieces.size() < 4)
        return false;
    parts.device = std::move(pieces[0]);
    parts.vendor = std::move(pieces[1]);
    parts.user = std::move(pieces[2]);
    parts.createTime = std::move(pieces[3]);
    return true;
}
