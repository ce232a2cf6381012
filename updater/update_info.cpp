#include "updater/update_info.h"

#include <curl/curl.h>

#include <memory>
#include <new>

#include "common/path_helpers.h"
#include "common/singleton.h"
#include "common/text_codec.h"
#include "install/updater_log.h"
#include "updater/command_line.h"

namespace {

// Text of an element's first text child; empty when the element or the text is
// missing.
std::wstring ChildText(const pugi::xml_node& parent, const char* name) { return Utf8ToWide(parent.child_value(name)); }

bool ChildSaysYes(const pugi::xml_node& parent, const char* name)
{
    return std::string_view(parent.child_value(name)) == "yes";
}

}  // namespace

bool IsDottedVersion(std::wstring_view version)
{
    constexpr std::size_t kMaxLength = 1023;
    constexpr std::size_t kMaxDigits = 9;
    if (version.empty() || version.size() > kMaxLength)
        return false;
    std::size_t numbers = 0;
    std::size_t digits = 0;
    for (const wchar_t c : version) {
        if (c == L'.') {
            if (digits == 0)
                return false;
            ++numbers;
            digits = 0;
        } else if (c >= L'0' && c <= L'9' && digits < kMaxDigits) {
            ++digits;
        } else {
            return false;
        }
    }
    return digits > 0 && numbers >= 1;
}

bool VersionAtLeast(std::wstring_view installed, std::wstring_view offered)
{
    if (!IsDottedVersion(installed) || !IsDottedVersion(offered))
        return false;
    // Numbers of at most nine digits: each fits an unsigned long.
    const auto next = [](std::wstring_view& text) {
        unsigned long number = 0;
        while (!text.empty() && text.front() != L'.') {
            number = number * 10 + static_cast<unsigned long>(text.front() - L'0');
            text.remove_prefix(1);
        }
        if (!text.empty())
            text.remove_prefix(1);
        return number;
    };
    while (!installed.empty() || !offered.empty()) {
        const unsigned long a = next(installed);
        const unsigned long b = next(offered);
        if (a != b)
            return a > b;
    }
    return true;
}

bool SameVersion(std::wstring_view installed, std::wstring_view offered)
{
    return installed == offered || (VersionAtLeast(installed, offered) && VersionAtLeast(offered, installed));
}

void CUpdateInfo::LoadReply(const std::string& replyBytes)
{
    // Decoding and encoding again turns malformed UTF-8 into U+FFFD, so the
    // document only ever holds valid text. Like a C string, the reply ends at
    // its first NUL.
    const std::string text = WideToUtf8(Utf8ToWide(replyBytes.c_str()));
    ForceMode = SilentMode = NeedToBeUpdated = false;
    UpdateType = 0;
    Version.clear();
    Describe.clear();
    DownLoadUrl.clear();
    m_downloadPath.clear();
    m_reply.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    Parse();
}

void CUpdateInfo::Parse()
{
    const pugi::xml_node root = m_reply.child("Tolvan");
    if (ChildSaysYes(root, "NeedToBeUpdated"))
        NeedToBeUpdated = true;
    if (!NeedToBeUpdated)
        return;
    if (ChildSaysYes(root, "ForceMode"))
        ForceMode = true;
    if (ChildSaysYes(root, "SilentMode"))
        SilentMode = true;
    const std::string_view type = root.child_value("UpdateType");
    if (type == "full")
        UpdateType = 2;
    else if (type == "increment")
        UpdateType = 1;
    Version = ChildText(root, "Version");
    // The release notes are sent as UTF-8, which is how the whole reply is
    // decoded here, so Chinese notes arrive as sent.
    Describe = ChildText(root, "Describe");
    DownLoadUrl = ChildText(root, "DownLoadUrl");
    // The version goes into config.xml and from there onto the next command
    // line: an offer that cannot name one is no offer.
    if (!IsDottedVersion(Version)) {
        UpdaterLog("the reply offers no valid version (\"" + WideToUtf8(Version).substr(0, 64) + "\"): no update");
        ForceMode = SilentMode = NeedToBeUpdated = false;
        UpdateType = 0;
        Version.clear();
        Describe.clear();
        DownLoadUrl.clear();
    }
}

std::wstring CUpdateInfo::GetDownloadPath()
{
    if (m_downloadPath.empty()) {
        std::wstring path = GetModulePath(false) + L"update";
        CreateDirTree(path);
        path += UpdateType == 1 ? L"/update.zip" : L"/setup";
        m_downloadPath = path;
    }
    return m_downloadPath;
}

std::string MakeCheckVersionUrl(const std::string& version)
{
    return std::string("http://") + ECG_VERSION_SERVER_ADDRESS + ":8081/appMvc/checkPatchVersion?version=" + version;
}

std::size_t VersionReplyWriteCallback(char* data, std::size_t size, std::size_t count, void* userdata)
{
    const std::size_t bytes = size * count;
    if (!userdata)
        return bytes;
    auto* reply = static_cast<std::string*>(userdata);
    // Refusing the block ends the transfer as failed.
    if (bytes > kMaxVersionReplyBytes - reply->size())
        return 0;
    try {
        reply->append(data, bytes);
    } catch (const std::bad_alloc&) {
        return 0;  // libcurl's frames are C: nothing may be thrown through them
    }
    return bytes;
}

int CheckUpdateVersion(std::wstring& line, CUpdateInfo& info, const NetLimits& limits)
{
    const std::wstring version = GetVersionArgument(line);
    if (version.empty())
        return 1;

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl)
        return 2;
    const std::string url = MakeCheckVersionUrl(WideToUtf8(version));
    std::string reply;
    char errorBuffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &VersionReplyWriteCallback);
    curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &reply);
    curl_easy_setopt(curl.get(), CURLOPT_ERRORBUFFER, errorBuffer);
    ApplyNetLimits(curl.get(), limits);
    const CURLcode result = curl_easy_perform(curl.get());
    curl.reset();
    if (result != CURLE_OK) {
        UpdaterLog(std::string("the version check failed: ") +
                   (*errorBuffer ? errorBuffer : curl_easy_strerror(result)));
        return 2;
    }

    info.LoadReply(reply);
    return 0;
}

int CheckUpdateVersion(std::wstring& line)
{
    return CheckUpdateVersion(line, COMMON::Singleton<CUpdateInfo>::GetInstance(), VersionCheckLimits());
}
