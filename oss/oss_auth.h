#ifndef OSS_OSS_AUTH_H
#define OSS_OSS_AUTH_H

// Addressing and V1 request signing of the object service; pure functions
// that a test can feed without a network.

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace oss {

using Pairs = std::vector<std::pair<std::string, std::string>>;

struct ObjectUri {
    std::string url;  // scheme://authority/path?query, path percent-encoded
};

// The URL of bucket/object at endpoint ("http://host[:port]" or "host[:port]");
// params become the query in the given order. See oss_config_t for the forms.
ObjectUri object_uri(std::string_view endpoint, bool is_cname, std::string_view bucket, std::string_view object,
                     const Pairs& params);

// "/<bucket>/<object>" followed by the params the service signs, sorted.
std::string canonical_resource(std::string_view bucket, std::string_view object, const Pairs& params);

// VERB\nContent-MD5\nContent-Type\nDate\n, the x-oss-* headers lower-cased
// and sorted as "name:value\n", then the resource. Header names of
// headers are matched without regard to case.
std::string string_to_sign(std::string_view verb, const Pairs& headers, std::string_view resource);

// base64(HMAC-SHA1(secret, text)).
std::string sign(std::string_view secret, std::string_view text);

// The content type the layer gives an object by its name's extension;
// "application/octet-stream" for any it does not know.
std::string content_type_for(std::string_view object);

// Percent-encodes all but unreserved characters; keep_slash leaves "/" as is.
std::string url_encode(std::string_view s, bool keep_slash);

}  // namespace oss

#endif
