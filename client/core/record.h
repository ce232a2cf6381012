#pragma once
// One recording as the client knows it, and its file name.

#include <string>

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
