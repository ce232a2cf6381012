#pragma once
// The version check: asks the version server whether a newer release exists
// and keeps its answer for the window and the download.

#include <pugixml.hpp>

#include <cstddef>
#include <string>
#include <string_view>

#include "updater/net_limits.h"

// The one reply record of the process, reached through
// COMMON::Singleton<CUpdateInfo>::GetInstance().
class CUpdateInfo {
public:
    // Loads the reply bytes (UTF-8) into the reply document and parses them,
    // replacing an earlier reply and the download path made for it. A reply
    // that is not well-formed XML offers no update.
    void LoadReply(const std::string& replyBytes);

    // Reads the elements of the reply document into the fields. Only a
    // NeedToBeUpdated of exactly "yes" lets the other elements be read, and an
    // offer whose Version is not a dotted version is dropped whole (no update).
    void Parse();

    std::wstring GetVersion() const { return Version; }
    std::wstring GetDescribe() const { return Describe; }
    std::wstring GetDownLoadUrl() const { return DownLoadUrl; }

    // Full path of the local package file: "update/update.zip" under the
    // program folder for an incremental package, "update/setup" otherwise.
    // The first call makes the path and the "update" folder; later calls
    // return the same path.
    std::wstring GetDownloadPath();

    pugi::xml_document m_reply;
    bool ForceMode = false;
    bool SilentMode = false;
    bool NeedToBeUpdated = false;
    // 0 no known package kind, 1 incremental package, 2 full installer.
    int UpdateType = 0;
    std::wstring Version;
    std::wstring Describe;
    std::wstring DownLoadUrl;

private:
    std::wstring m_downloadPath;
};

// "http://<version server>:8081/appMvc/checkPatchVersion?version=<version>";
// the version is appended as it is, without URL encoding.
std::string MakeCheckVersionUrl(const std::string& version);

// True for numbers of one to nine digits joined by single dots, at least two of
// them ("1.1.0.147"), at most 1023 characters in all.
bool IsDottedVersion(std::wstring_view version);

// True when both are dotted versions and installed is the same as offered or
// later, number by number (a missing number counts as 0: 1.2 is 1.2.0).
bool VersionAtLeast(std::wstring_view installed, std::wstring_view offered);

// True when installed is the offered version: the same text, or the same
// dotted version number by number (1.2 is 1.2.0).
bool SameVersion(std::wstring_view installed, std::wstring_view offered);

// libcurl write function: appends every block to the std::string in userdata
// (nothing when it is null) and takes the whole block, unless the reply would
// grow beyond kMaxVersionReplyBytes or cannot be held: then it takes nothing,
// which fails the transfer.
std::size_t VersionReplyWriteCallback(char* data, std::size_t size, std::size_t count, void* userdata);

// Runs the version check for the "-v" version on the line (which loses its
// token) and parses the reply into info. 0: a reply arrived and was parsed,
// whatever it says (the HTTP status is not looked at); 1: the line holds no
// version and nothing was sent; 2: the request failed (also: a time-out, a
// reply beyond the size limit, a redirect to anything but HTTP or HTTPS).
int CheckUpdateVersion(std::wstring& line, CUpdateInfo& info, const NetLimits& limits = VersionCheckLimits());

// The same into the process's reply record, with the usual limits.
int CheckUpdateVersion(std::wstring& line);
