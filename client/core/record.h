#pragma once
// One recording as the client knows it, and the names and keys made of it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

struct FILEINFO {
    std::wstring CreateTime;  // twelve digits, year to minute
    std::wstring DeviceName;
    std::wstring VendorID;
    std::wstring UserID;
    std::wstring UpdateTime;    // "%Y-%m-%d %H:%M:%S" of the upload; empty until then
    std::wstring UpdateStatus;  // the list's progress text; never stored

    // Same recording: the four name parts match as exact text.
    bool operator==(const FILEINFO& o) const
    {
        return CreateTime == o.CreateTime && DeviceName == o.DeviceName && VendorID == o.VendorID && UserID == o.UserID;
    }
};

// The record's file name inside BinData/: "<device>_<vendor>_<user>_<time>.bin".
std::wstring GetRecordFileName(const FILEINFO& record);

// A hash of the texts one after the other (64-bit FNV-1a over the
// characters): the same for the same concatenation however it is cut.
size_t HashTexts(std::initializer_list<std::wstring_view> texts);

// The same for records that are the same recording (operator==).
size_t RecordHash(const FILEINFO& record);

// The recording key of a CreateTime text: leading blanks and a sign
// accepted, reading stops at the first non-digit, 0 without digits,
// clamped to the 64-bit range.
int64_t ParseRecordKey(const std::wstring& createTime);
