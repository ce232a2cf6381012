#pragma once
// The recording file name "<device>_<vendor>_<user>_<YYYYMMDDHHMM>.bin": the
// device library names each recording it saves into BinData/ so, and the
// client lists BinData/ and stores the four parts in its index. The library
// works in UTF-8 bytes, the client in wide text.

#include <ctime>
#include <string>

// Between the name's parts, and after the last one before the time. A part
// never holds it when the library writes the name.
inline constexpr char kRecordNameSeparator = '_';

// "<device>_<vendor>_<user>_<time>.bin".
std::wstring MakeRecordFileName(const std::wstring& device, const std::wstring& vendor, const std::wstring& user,
                                const std::wstring& createTime);

// "<device>_<vendor>_<user>_": the stem that every recording of one device,
// vendor and user starts with; the time and ".bin" complete it.
std::string RecordNameStem(const std::string& device, const std::string& vendor, const std::string& user);

// The stem followed by "YYYYMMDDHHMM.bin" for the given local time.
std::string RecordNameAt(const std::string& stem, const std::tm& when);

// The library's own names, as it moves recordings it once wrote: a stem
// ending in "_", then twelve digits and ".bin". The stem (its "_"
// included) and the time; false for any other name. The stem's parts are
// not looked at.
bool SplitTimedRecordName(const std::string& name, std::string& stem, std::tm& when);

struct RecordNameParts {
    std::wstring device;
    std::wstring vendor;
    std::wstring user;
    std::wstring createTime;
};

// The client's reading of a name in BinData/: its last four characters (the
// extension) are dropped, the rest is cut at each "_" after any leading
// ones, and the first four pieces are the parts; pieces beyond them are
// ignored and a piece may be empty. False for fewer than four pieces.
bool SplitRecordName(const std::wstring& fileName, RecordNameParts& parts);
