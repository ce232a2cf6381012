/*
 * Tests the pure addressing and signing functions without a network: URL forms by endpoint kind,
 * which params enter the signed resource, the text to sign and its signature, and content types by
 * extension.
 */
#include <gtest/gtest.h>

#include "oss/oss_auth.h"

namespace {

TEST(OssAuth, ObjectUriByAddressing)
{
    struct Case {
        const char* endpoint;
        bool cname;
        const char* object;
        oss::Pairs params;
        const char* url;
    };
    // Cases: a host with scheme, one without scheme and with a trailing slash, https with a port
    // and an object needing encoding (space to %20, plus to %2B, slash kept), an IP address
    // putting the bucket in the path, and a cname endpoint whose valueless param is written
    // without "=".
    const Case cases[] = {
        {"http://oss-cn-hangzhou.aliyuncs.com", false, "a.bin", {}, "http://bkt.oss-cn-hangzhou.aliyuncs.com/a.bin"},
        {"oss-cn-hangzhou.aliyuncs.com/", false, "a.bin", {}, "http://bkt.oss-cn-hangzhou.aliyuncs.com/a.bin"},
        {"https://localhost:8443", false, "d/x y+z.bin", {}, "https://bkt.localhost:8443/d/x%20y%2Bz.bin"},
        {"http://127.0.0.1:9000", false, "a.bin", {}, "http://127.0.0.1:9000/bkt/a.bin"},
        {"http://files.example.com",
         true,
         "a.bin",
         {{"acl", ""}, {"k", "v w"}},
         "http://files.example.com/a.bin?acl&k=v%20w"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(oss::object_uri(c.endpoint, c.cname, "bkt", c.object, c.params).url, c.url) << c.endpoint;
}

TEST(OssAuth, CanonicalResourceKeepsOnlySignedParamsSorted)
{
    EXPECT_EQ(oss::canonical_resource("b", "d/x y.bin", {}), "/b/d/x y.bin");
    // "foo" is dropped and the other two come out sorted by name, though given in another order.
    EXPECT_EQ(oss::canonical_resource("b", "o", {{"uploadId", "9"}, {"foo", "1"}, {"partNumber", "2"}}),
              "/b/o?partNumber=2&uploadId=9");
}

// The worked example of the service's V1 signature documentation.
TEST(OssAuth, SignsTheDocumentedExample)
{
    const oss::Pairs headers = {
        {"Content-Md5", "ODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM="},
        {"Content-Type", "text/html"},
        {"Date", "Thu, 17 Nov 2005 18:49:58 GMT"},
        {"X-OSS-Meta-Author", "foo@bar.com"},
        {"X-OSS-Magic", " abracadabra"},
        {"Host", "oss-example.oss-cn-hangzhou.aliyuncs.com"},
    };
    const std::string text = oss::string_to_sign("PUT", headers, "/oss-example/nelson");
    // The expected text shows names lower-cased, the leading space of a value trimmed, x-oss
    // headers sorted and Host left out.
    EXPECT_EQ(text, "PUT\nODBGOERFMDMzQTczRUY3NUE3NzA5QzdFNUYzMDQxNEM=\ntext/html\nThu, 17 Nov 2005 18:49:58 GMT\n"
                    "x-oss-magic:abracadabra\nx-oss-meta-author:foo@bar.com\n/oss-example/nelson");
    EXPECT_EQ(oss::sign("OtxrzxIsfpFjA7SwPzILwy8Bw21TLhquhboDYROV", text), "26NBxoKdsyly4EDv6inkoDft/yA=");
}

TEST(OssAuth, ContentTypeByExtension)
{
    struct Case {
        const char* object;
        const char* type;
    };
    // Matching ignores case and looks only at the last extension of the final path part; a dot in
    // a directory name or a trailing dot gives the default.
    const Case cases[] = {
        {"rec_202612121430.bin", "application/octet-stream"},
        {"notes.TXT", "text/plain"},
        {"dir.jpg/noext", "application/octet-stream"},
        {"a/b/photo.jpeg", "image/jpeg"},
        {"archive.tar.gz", "application/gzip"},
        {"trailingdot.", "application/octet-stream"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(oss::content_type_for(c.object), c.type) << c.object;
}

}  // namespace
