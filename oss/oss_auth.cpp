/*
 * Builds the parts of a signed request to the object service. url_encode and object_uri make the
 * request URL, choosing between a custom domain, a path-style address for an IP host, and a bucket
 * subdomain. canonical_resource gives the text that string_to_sign takes as its resource, after
 * the verb, the standard headers and the sorted x-oss- headers. sign turns that text into a base64
 * HMAC-SHA1 with the secret. content_type_for picks a media type from the object name's extension.
 */
#include "oss/oss_auth.h"

#include <apr_base64.h>
#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>

namespace oss {
namespace {

std::string lower(std::string_view s)
{
    std::string out(s);
    // The cast to unsigned char keeps bytes above 127 from reaching tolower as negative values.
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// The query parameters that name a sub-resource and so are part of what is signed.
bool is_signed_param(std::string_view key)
{
    // Matched exactly and case-sensitively, so "partnumber" is not signed while "partNumber" is.
    static constexpr std::string_view kSigned[] = {"acl",
                                                   "append",
                                                   "partNumber",
                                                   "position",
                                                   "response-cache-control",
                                                   "response-content-disposition",
                                                   "response-content-encoding",
                                                   "response-content-language",
                                                   "response-content-type",
                                                   "response-expires",
                                                   "security-token",
                                                   "symlink",
                                                   "tagging",
                                                   "uploadId",
                                                   "uploads",
                                                   "x-oss-process"};
    return std::find(std::begin(kSigned), std::end(kSigned), key) != std::end(kSigned);
}

// True when the authority's host part is an IPv4 or bracketed IPv6 literal.
bool is_ip_host(std::string_view authority)
{
    // A bracketed host is taken as IPv6 without being parsed.
    if (!authority.empty() && authority.front() == '[')
        return true;
    std::string host(authority.substr(0, authority.find(':')));
    in_addr addr{};
    return inet_pton(AF_INET, host.c_str(), &addr) == 1;
}

}  // namespace

std::string url_encode(std::string_view s, bool keep_slash)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(s.size());
    for (unsigned char c : s) {
        // Letters, digits and "-_.~" stay as they are; any other byte becomes %XX in upper-case
        // hex: a space gives "%20", and "/" gives "%2F" unless keep_slash is set.
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || (keep_slash && c == '/')) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

ObjectUri object_uri(std::string_view endpoint, bool is_cname, std::string_view bucket, std::string_view object,
                     const Pairs& params)
{
    std::string_view scheme = "http://";
    // Without either prefix the scheme is http. At most one of the two prefixes can match.
    for (std::string_view s : {"http://", "https://"}) {
        if (endpoint.substr(0, s.size()) == s) {
            scheme = s;
            endpoint.remove_prefix(s.size());
        }
    }
    // Trailing slashes are dropped so that the joins below never produce "//".
    while (!endpoint.empty() && endpoint.back() == '/')
        endpoint.remove_suffix(1);

    std::string url(scheme);
    if (is_cname) {
        url.append(endpoint).append("/");
    } else if (is_ip_host(endpoint)) {
        url.append(endpoint).append("/").append(bucket).append("/");
    } else {
        url.append(bucket).append(".").append(endpoint).append("/");
    }
    url += url_encode(object, true);
    char sep = '?';
    // Parameters keep the caller's order and are encoded; a key with an empty value is written
    // bare, as in "?uploads".
    for (const auto& [key, value] : params) {
        url += sep;
        url += url_encode(key, false);
        if (!value.empty())
            url.append("=").append(url_encode(value, false));
        sep = '&';
    }
    return {url};
}

std::string canonical_resource(std::string_view bucket, std::string_view object, const Pairs& params)
{
    // Always "/bucket/object", whatever URL style object_uri chose.
    std::string res = "/";
    res.append(bucket).append("/").append(object);
    // The map sorts the keys byte-wise and keeps the last value of a repeated key; values here are
    // not encoded.
    std::map<std::string, std::string> sub;
    for (const auto& [key, value] : params)
        if (is_signed_param(key))
            sub[key] = value;
    char sep = '?';
    for (const auto& [key, value] : sub) {
        res += sep;
        res += key;
        if (!value.empty())
            res.append("=").append(value);
        sep = '&';
    }
    return res;
}

std::string string_to_sign(std::string_view verb, const Pairs& headers, std::string_view resource)
{
    // Absent headers leave empty strings, but their lines are still written, so the text always
    // has the same number of lines.
    std::string md5, type, date;
    std::map<std::string, std::string> oss_headers;
    for (const auto& [name, value] : headers) {
        std::string key = lower(name);
        if (key == "content-md5")
            md5 = value;
        else if (key == "content-type")
            type = value;
        else if (key == "date")
            date = value;
        else if (key.rfind("x-oss-", 0) == 0)
            oss_headers[key] = trim(value);
    }
    std::string text(verb);
    // For example "PUT\n\napplication/octet-stream\n" + date + "\nx-oss-meta-a:1\n/bench/rec.bin".
    text.append("\n").append(md5).append("\n").append(type).append("\n").append(date).append("\n");
    for (const auto& [key, value] : oss_headers)
        text.append(key).append(":").append(value).append("\n");
    text += resource;
    return text;
}

std::string sign(std::string_view secret, std::string_view text)
{
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_len = 0;
    HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &mac_len);
    // SHA-1 gives 20 bytes, which need 28 base64 characters; the length from apr_base64_encode_len
    // also counts room for the terminator.
    std::string out(static_cast<std::size_t>(apr_base64_encode_len(static_cast<int>(mac_len))), '\0');
    int n = apr_base64_encode_binary(out.data(), mac, static_cast<int>(mac_len));
    out.resize(static_cast<std::size_t>(n > 0 ? n - 1 : 0));  // n counts the terminator
    return out;
}

std::string content_type_for(std::string_view object)
{
    static const std::map<std::string, std::string, std::less<>> kTypes = {
        {"avi", "video/x-msvideo"},
        {"bmp", "image/bmp"},
        {"css", "text/css"},
        {"csv", "text/csv"},
        {"doc", "application/msword"},
        {"gif", "image/gif"},
        {"gz", "application/gzip"},
        {"htm", "text/html"},
        {"html", "text/html"},
        {"ico", "image/x-icon"},
        {"jpeg", "image/jpeg"},
        {"jpg", "image/jpeg"},
        {"js", "application/javascript"},
        {"json", "application/json"},
        {"mp3", "audio/mpeg"},
        {"mp4", "video/mp4"},
        {"pdf", "application/pdf"},
        {"png", "image/png"},
        {"svg", "image/svg+xml"},
        {"tar", "application/x-tar"},
        {"txt", "text/plain"},
        {"wav", "audio/x-wav"},
        {"xls", "application/vnd.ms-excel"},
        {"xml", "text/xml"},
        {"zip", "application/zip"},
    };
    // Only the last path segment is examined: "a.b/c" has no extension, while "dir/Photo.JPG"
    // gives "jpg" and so image/jpeg.
    std::size_t slash = object.find_last_of('/');
    std::string_view name = slash == std::string_view::npos ? object : object.substr(slash + 1);
    std::size_t dot = name.find_last_of('.');
    if (dot != std::string_view::npos) {
        // Only the text after the last dot is used, so "x.tar.gz" maps to application/gzip.
        auto it = kTypes.find(lower(name.substr(dot + 1)));
        if (it != kTypes.end())
            return it->second;
    }
    return "application/octet-stream";
}

}  // namespace oss
