/*
 * Checks oss::parse_error_reply, which takes a pool, a reply body and a status and returns whether
 * the body was an Error reply. When it was, the Code, Message and RequestId it found are copied
 * into the status. Each row of the table gives a body, the expected return value and the three
 * expected fields, and the second test checks that the parser reads only as many bytes as it is
 * given. APR is started once for the suite, and each test works in a pool of its own.
 */
#include <gtest/gtest.h>

#include <apr_general.h>

#include <string>

#include "oss/oss_xml.h"

namespace {

class ErrorReply : public ::testing::Test {
protected:
    // apr_initialize runs once before any test creates a pool, and apr_terminate runs once after
    // the last pool is destroyed.
    static void SetUpTestSuite() { apr_initialize(); }
    static void TearDownTestSuite() { apr_terminate(); }
    void SetUp() override { apr_pool_create(&m_pool, nullptr); }
    void TearDown() override { apr_pool_destroy(m_pool); }
    apr_pool_t* m_pool = nullptr;
};

// Mapping null to "<null>" keeps a null field apart from an empty one, so a row expecting nullptr
// fails if the parser yields "". The empty Message row relies on this.
std::string str(const char* s) { return s == nullptr ? "<null>" : s; }

TEST_F(ErrorReply, Cases)
{
    struct Case {
        const char* body;
        bool parsed;
        const char *code, *msg, *req_id;
    };
    // A nullptr field in a row means the parser must leave that status field null. Every row whose
    // parsed flag is false expects all three fields to stay null.
    const Case cases[] = {
        {"<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n  <Code>NoSuchBucket</Code>\n"
         "  <Message>The specified bucket does not exist.</Message>\n  <RequestId>5C3D</RequestId>\n"
         "  <BucketName>b</BucketName>\n</Error>",
         true, "NoSuchBucket", "The specified bucket does not exist.", "5C3D"},
        {"<Error><Code>A&amp;B</Code><Message></Message></Error>", true, "A&B", nullptr, nullptr},
        {"<Error/>", true, nullptr, nullptr, nullptr},
        {"<Other><Code>X</Code></Other>", false, nullptr, nullptr, nullptr},
        {"not xml at all", false, nullptr, nullptr, nullptr},
        {"<Error><Code>unterminated", false, nullptr, nullptr, nullptr},
        {"", false, nullptr, nullptr, nullptr},
        // UTF-16 byte-order marks, at the start or later, with an odd tail.
        {"\xFE\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"
         "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xF9"
         "e",
         false, nullptr, nullptr, nullptr},
        {"<Error><Code>X\xFF\xFE"
         "A</Code></Error>",
         false, nullptr, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        // Value-initialising the status makes every field null before the call, so a field the
        // parser never sets compares as "<null>".
        aos_status_t s{};
        EXPECT_EQ(oss::parse_error_reply(m_pool, c.body, &s), c.parsed) << c.body;
        EXPECT_EQ(str(s.error_code), str(c.code)) << c.body;
        EXPECT_EQ(str(s.error_msg), str(c.msg)) << c.body;
        EXPECT_EQ(str(s.req_id), str(c.req_id)) << c.body;
    }
}

// The body's length counts, not a terminator: bytes past it are not read.
TEST_F(ErrorReply, ReadsOnlyTheGivenBytes)
{
    // The second Error after "garbage" carries a different Code. If the parser read past the cut,
    // it would either fail or report "Long".
    const std::string body = "<Error><Code>Short</Code></Error>garbage<Error><Code>Long</Code></Error>";
    aos_status_t s{};
    ASSERT_TRUE(oss::parse_error_reply(m_pool, std::string_view(body).substr(0, body.find("garbage")), &s));
    EXPECT_EQ(str(s.error_code), "Short");
}

}  // namespace
