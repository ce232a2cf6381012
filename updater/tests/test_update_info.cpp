/*
 * Tests for the update-check reply parser and its helpers. CUpdateInfo::LoadReply turns a Tolvan
 * XML reply into flags, an update type, a version, release notes and a download URL; most tests
 * pin down which exact texts count as an offer. Other tests fix the shapes and length limit
 * IsDottedVersion accepts, the check URL built from a version, the byte cap of the reply write
 * callback, and CheckUpdateVersion returning 1 when the command line carries no version. The last
 * test creates and removes the update folder beside the module, so it depends on the file system.
 */
#include "updater/update_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/path_helpers.h"
#include "common/text_codec.h"

namespace fs = std::filesystem;

namespace {

// Wraps the given elements in an XML declaration and the Tolvan root; the OtherRoot case shows
// that any other root gives no offer.
std::string Reply(const std::string& elements)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Tolvan>" + elements + "</Tolvan>";
}

// A complete offer: "full" should map UpdateType to 2, and the escaped "&amp;" in the URL checks
// that entities are decoded.
const std::string kFullOffer = "<NeedToBeUpdated>yes</NeedToBeUpdated><ForceMode>yes</ForceMode>"
                               "<SilentMode>no</SilentMode><UpdateType>full</UpdateType>"
                               "<Version>1.2.0.3</Version><Describe>fixes</Describe>"
                               "<DownLoadUrl>http://127.0.0.1:8081/pkg/setup.bin?a=1&amp;b=2</DownLoadUrl>";

TEST(ReplyParsing, ReadsEveryElementOfAnOffer)
{
    CUpdateInfo info;
    info.LoadReply(Reply(kFullOffer));
    EXPECT_TRUE(info.NeedToBeUpdated);
    EXPECT_TRUE(info.ForceMode);
    EXPECT_FALSE(info.SilentMode);
    EXPECT_EQ(info.UpdateType, 2);
    EXPECT_EQ(info.GetVersion(), L"1.2.0.3");
    EXPECT_EQ(info.GetDescribe(), L"fixes");
    // XML escapes are resolved.
    EXPECT_EQ(info.GetDownLoadUrl(), L"http://127.0.0.1:8081/pkg/setup.bin?a=1&b=2");
}

// One row of the table: name becomes the gtest case name through the lambda below, so it may only
// hold letters, digits and underscores; the rest are the expected offer flag, UpdateType number
// and version.
struct ReplyCase {
    const char* name;
    std::string reply;
    bool offered;
    int type;
    const wchar_t* version;
};

class ReplyRules : public testing::TestWithParam<ReplyCase> {};

// Each row expects that a failed offer leaves UpdateType at 0 and the version empty, whatever
// other elements the reply holds.
TEST_P(ReplyRules, ComparesWholeTextsExactly)
{
    const ReplyCase& c = GetParam();
    CUpdateInfo info;
    info.LoadReply(c.reply);
    EXPECT_EQ(info.NeedToBeUpdated, c.offered);
    EXPECT_EQ(info.UpdateType, c.type);
    EXPECT_EQ(info.GetVersion(), c.version);
}

// Supplies a valid dotted version and a full type, so the rows built on it fail only because of
// their NeedToBeUpdated text.
const std::string kTail = "<Version>2.0</Version><UpdateType>full</UpdateType>";

// Worked from the rows: only the exact text "yes" makes an offer, so "Yes", " yes" and "yes " do
// not. With an offer, "increment" gives 1, while "Full", "patch" or a missing type give 0. A
// missing, empty or non-dotted version cancels the offer altogether.
INSTANTIATE_TEST_SUITE_P(
    Replies, ReplyRules,
    testing::Values(ReplyCase{"Yes", Reply("<NeedToBeUpdated>Yes</NeedToBeUpdated>" + kTail), false, 0, L""},
                    ReplyCase{"LeadingBlank", Reply("<NeedToBeUpdated> yes</NeedToBeUpdated>" + kTail), false, 0, L""},
                    ReplyCase{"TrailingBlank", Reply("<NeedToBeUpdated>yes </NeedToBeUpdated>" + kTail), false, 0, L""},
                    // Without an offer the other elements are not read.
                    ReplyCase{"NoButFull", Reply("<NeedToBeUpdated>no</NeedToBeUpdated>" + kTail), false, 0, L""},
                    ReplyCase{"CapitalFull",
                              Reply("<NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>Full</UpdateType>"
                                    "<Version>1.3</Version>"),
                              true, 0, L"1.3"},
                    ReplyCase{"Increment",
                              Reply("<NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>increment</UpdateType>"
                                    "<Version>1.3</Version>"),
                              true, 1, L"1.3"},
                    ReplyCase{"UnknownType",
                              Reply("<NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>patch</UpdateType>"
                                    "<Version>1.3</Version>"),
                              true, 0, L"1.3"},
                    ReplyCase{"MissingType", Reply("<NeedToBeUpdated>yes</NeedToBeUpdated><Version>1.3</Version>"),
                              true, 0, L"1.3"},
                    // An offer that names no usable version is no offer.
                    ReplyCase{"MissingVersion",
                              Reply("<NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>full</UpdateType>"), false, 0,
                              L""},
                    ReplyCase{"EmptyVersion",
                              Reply("<NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>full</UpdateType>"
                                    "<Version></Version>"),
                              false, 0, L""},
                    ReplyCase{"VersionNotDotted",
                              Reply("<NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>increment</UpdateType>"
                                    "<Version>1.2 beta</Version>"),
                              false, 0, L""},
                    ReplyCase{"OtherRoot",
                              "<Other><NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>full</UpdateType>"
                              "</Other>",
                              false, 0, L""},
                    ReplyCase{"HtmlErrorPage", "<html><body><h1>404 Not Found</h1></body></html>", false, 0, L""},
                    ReplyCase{"NotXml", "not found", false, 0, L""}, ReplyCase{"Empty", "", false, 0, L""}),
    [](const testing::TestParamInfo<ReplyCase>& info) { return std::string(info.param.name); });

// The doubled backslash is a literal backslash followed by n, and it must come back unchanged
// rather than as a newline.
TEST(ReplyParsing, ChineseReleaseNotesArriveAsSent)
{
    CUpdateInfo info;
    info.LoadReply(Reply("<NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>increment</UpdateType>"
                         "<Version>1.3</Version><Describe>1.修复上传失败\\n2.优化界面 (测试)</Describe>"));
    EXPECT_EQ(info.GetDescribe(), L"1.修复上传失败\\n2.优化界面 (测试)");
}

// The literal is split after \xff so that the b is not read as a further hex digit of that escape;
// the invalid byte must not stop the offer.
TEST(ReplyParsing, MalformedUtf8InTheNotesBecomesReplacementCharacters)
{
    CUpdateInfo info;
    info.LoadReply(Reply("<NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>full</UpdateType>"
                         "<Version>1.3</Version><Describe>a\xff"
                         "b</Describe>"));
    EXPECT_TRUE(info.NeedToBeUpdated);
    EXPECT_EQ(info.GetDescribe(), L"a\uFFFDb");
}

// "v2" is not dotted, so every field returns to its default, including ForceMode, SilentMode, the
// notes and the URL that were read.
TEST(ReplyParsing, AnOfferWithoutAVersionClearsEveryField)
{
    CUpdateInfo info;
    info.LoadReply(Reply("<NeedToBeUpdated>yes</NeedToBeUpdated><ForceMode>yes</ForceMode><SilentMode>yes</SilentMode>"
                         "<UpdateType>full</UpdateType><Version>v2</Version><Describe>notes</Describe>"
                         "<DownLoadUrl>http://127.0.0.1:8081/setup</DownLoadUrl>"));
    EXPECT_FALSE(info.NeedToBeUpdated);
    EXPECT_FALSE(info.ForceMode);
    EXPECT_FALSE(info.SilentMode);
    EXPECT_EQ(info.UpdateType, 0);
    EXPECT_EQ(info.GetVersion(), L"");
    EXPECT_EQ(info.GetDescribe(), L"");
    EXPECT_EQ(info.GetDownLoadUrl(), L"");
}

// Parts are limited to nine digits (a ten-digit part is refused), and fullwidth digits are
// refused. The loop grows the string 1, 3, 5 … up to 1023 characters, which is accepted; one more
// character is refused.
TEST(DottedVersion, NumbersJoinedBySingleDots)
{
    for (const wchar_t* good : {L"1.1.0.147", L"2.0", L"0.0.0.0", L"123456789.1"})
        EXPECT_TRUE(IsDottedVersion(good)) << WideToUtf8(good);
    // As long as the command line can carry.
    std::wstring longest = L"1";
    while (longest.size() < 1023)
        longest += L".1";
    EXPECT_EQ(longest.size(), 1023u);
    EXPECT_TRUE(IsDottedVersion(longest));
    for (const std::wstring& bad :
         {std::wstring(L""), std::wstring(L"2"), std::wstring(L"1..2"), std::wstring(L".1.2"), std::wstring(L"1.2."),
          std::wstring(L" 1.2"), std::wstring(L"1.2 "), std::wstring(L"1.2b"), std::wstring(L"v1.2"),
          std::wstring(L"1,2"), std::wstring(L"1234567890.1"), std::wstring(L"１.２"), longest + L"1"})
        EXPECT_FALSE(IsDottedVersion(bad)) << WideToUtf8(bad);
}

// The version is appended as given, without escaping: "a&b" stays "a&b".
// ECG_VERSION_SERVER_ADDRESS is a build-time macro string.
TEST(CheckVersionUrl, AppendsTheVersionUnchanged)
{
    EXPECT_EQ(MakeCheckVersionUrl("1.1.0.147"),
              std::string("http://") + ECG_VERSION_SERVER_ADDRESS + ":8081/appMvc/checkPatchVersion?version=1.1.0.147");
    EXPECT_EQ(MakeCheckVersionUrl("a&b"),
              std::string("http://") + ECG_VERSION_SERVER_ADDRESS + ":8081/appMvc/checkPatchVersion?version=a&b");
}

// On acceptance the callback returns size times count: 2 × 3 = 6 bytes of "cdefgh" are appended to
// "ab". With a null buffer it still reports 4 bytes taken.
TEST(VersionReplyWriteCallback, TakesEveryBlock)
{
    std::string buffer = "ab";
    char data[] = "cdefgh";
    EXPECT_EQ(VersionReplyWriteCallback(data, 2, 3, &buffer), 6u);
    EXPECT_EQ(buffer, "abcdefgh");
    EXPECT_EQ(VersionReplyWriteCallback(data, 1, 4, nullptr), 4u);
}

// The buffer starts 4 bytes short of kMaxVersionReplyBytes. Four bytes reach the limit exactly and
// are accepted; one more returns 0 and leaves the buffer at the limit.
TEST(VersionReplyWriteCallback, RefusesTheBlockThatPassesTheLimit)
{
    std::string buffer(kMaxVersionReplyBytes - 4, 'x');
    char data[] = "abcdefgh";
    EXPECT_EQ(VersionReplyWriteCallback(data, 1, 4, &buffer), 4u);
    EXPECT_EQ(buffer.size(), kMaxVersionReplyBytes);
    EXPECT_EQ(VersionReplyWriteCallback(data, 1, 1, &buffer), 0u);
    EXPECT_EQ(buffer.size(), kMaxVersionReplyBytes);
}

// None of these lines supplies a usable version, so 1 is expected and no offer is recorded.
TEST(CheckUpdateVersion, LineWithoutVersionSendsNothing)
{
    // No server runs here: a request would give 2.
    for (const wchar_t* text : {L"", L"-s", L"-v", L"-v -x", L"\"-v1\""}) {
        std::wstring line = text;
        CUpdateInfo info;
        EXPECT_EQ(CheckUpdateVersion(line, info), 1) << WideToUtf8(text);
        EXPECT_FALSE(info.NeedToBeUpdated);
    }
}

// The path sits in the "update" folder beside the module: type 1 gives update.zip, while 2 and a
// default-constructed object give setup. The folder is removed first so that the is_directory
// check proves the call created it. The path is kept per object, so changing UpdateType later does
// not change it.
TEST(DownloadPath, NamesThePackageByItsKindAndMakesTheFolder)
{
    const std::wstring folder = GetModulePath(false) + L"update";
    fs::remove_all(WideToUtf8(folder));

    CUpdateInfo increment;
    increment.UpdateType = 1;
    EXPECT_EQ(increment.GetDownloadPath(), folder + L"/update.zip");
    EXPECT_TRUE(fs::is_directory(WideToUtf8(folder)));

    CUpdateInfo full;
    full.UpdateType = 2;
    EXPECT_EQ(full.GetDownloadPath(), folder + L"/setup");
    // The path stays as first made.
    full.UpdateType = 1;
    EXPECT_EQ(full.GetDownloadPath(), folder + L"/setup");

    CUpdateInfo unknown;
    EXPECT_EQ(unknown.GetDownloadPath(), folder + L"/setup");
    fs::remove_all(WideToUtf8(folder));
}

}  // namespace
