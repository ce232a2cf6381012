// The version check and the download against real HTTP servers on
// 127.0.0.1:8081; this program runs inside a private network namespace.
#include "updater/download.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/path_helpers.h"
#include "common/text_codec.h"
#include "install/app_config.h"
#include "install/install_area.h"
#include "tools/testing/http_test_server.h"
#include "tools/testing/nginx_server.h"
#include "updater/tests/test_files.h"
#include "updater/unzip_package.h"
#include "updater/update_info.h"

namespace fs = std::filesystem;

namespace {

// Every server in this file listens on kPort, and every address offered to the updater is built
// from kBase. kBase spells the same port as a literal, so changing one of them means changing the
// other.
constexpr std::uint16_t kPort = 8081;
const std::string kBase = "http://127.0.0.1:8081";

using test_files::ReadFile;
using test_files::WriteFile;

// Seeding with the fixed 42 makes every call with the same size return the same bytes, so a
// failing case replays exactly. Each char keeps only the low 8 bits of a 32-bit draw.
std::string RandomBytes(std::size_t size)
{
    std::mt19937 gen(42);
    std::string bytes(size, '\0');
    for (auto& b : bytes)
        b = static_cast<char>(gen());
    return bytes;
}

// What a full installer starts with: an ELF header.
std::string InstallerBytes(std::size_t size)
{
    // The magic is written as two literals so that the \x escape stops after 7f. In one literal, E
    // and F would be read as more hex digits. The result is size + 4 bytes: InstallerBytes(4092)
    // is exactly 4096 bytes and InstallerBytes(4096) is 4100.
    return "\x7f"
           "ELF" +
           RandomBytes(size);
}

TestHttpReply RedirectTo(const std::string& location)
{
    TestHttpReply reply{302, ""};
    reply.location = location;
    return reply;
}

TestHttpReply Dripping(const std::string& body)
{
    TestHttpReply reply{200, body};
    // Spacing the body out by 100 ms keeps the reply slow enough for the Impatient limits to give
    // it up. This holds both for the download and for the version check.
    reply.dripEvery = std::chrono::milliseconds(100);
    return reply;
}

// Limits that give up on a dripping server within about a second.
NetLimits Impatient()
{
    NetLimits limits;
    // Only the low-speed window is shortened; every other field keeps the NetLimits defaults.
    limits.lowSpeedSeconds = 1;
    return limits;
}

std::string Offer(const std::string& type, const std::string& url, const std::string& version = "1.2.0.3")
{
    // The reply always ends in "</Tolvan>", 9 characters, which PaddedOffer cuts off and puts
    // back.
    return "<Tolvan><NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>" + type + "</UpdateType><Version>" + version +
           "</Version><DownLoadUrl>" + url + "</DownLoadUrl></Tolvan>";
}

// The download writes config.xml and the update folder next to the running test program. Every
// Download case therefore shares this folder, and SetUp and TearDown reset it.
const fs::path kProgramFolder = WideToUtf8(GetModulePath(false));
const fs::path kConfig = kProgramFolder / "config.xml";
// ExpectFailedWithoutTrace compares config.xml byte for byte against this text. A failed download
// must leave the file untouched, down to its tab and newlines.
const std::string kOldConfig = "<?xml version=\"1.0\"?>\n<config>\n\t<version>1.1.0.147</version>\n</config>\n";

// Makes a zip archive with Python's zipfile: body is the script's lines
// inside "with zipfile.ZipFile(...) as z:".
void MakeArchive(const fs::path& archive, const std::string& compression, const std::string& body)
{
    // The body lines need four spaces of indent to sit inside the with block. A body of "
    // pass\n" makes an archive with no entries. compression is a zipfile constant such as
    // ZIP_STORED or ZIP_DEFLATED.
    const std::string make = "python3 -c \"import zipfile\nwith zipfile.ZipFile('" + archive.string() + "', 'w', " +
                             compression + ") as z:\n" + body + "\"";
    // In a void helper, a failing ASSERT marks the test failed but returns only from MakeArchive.
    // The calling test goes on.
    ASSERT_EQ(std::system(make.c_str()), 0);
}

// What the window would see: the progress values, and the installed version
// at the moment each outcome arrived.
class RecordingReport : public DownloadReport {
public:
    // Percentages are kept in the order they arrive. The tests check that they never go down and
    // that the last one is 100.
    void Progress(int percent) override { progress.push_back(percent); }
    // What the probe file of the program folder held when the install began.
    void Installing() override { installing.push_back(ReadFile(kProgramFolder / "upd_probe.txt")); }
    void Failed() override { outcomes.push_back("failed " + InstalledVersion()); }
    void Done() override { outcomes.push_back("done " + InstalledVersion()); }

    // A new CAppConfig is built on each call, so config.xml is read anew every time.
    static std::string InstalledVersion() { return WideToUtf8(CAppConfig().GetVersion()); }

    std::vector<int> progress;
    std::vector<std::string> installing;
    std::vector<std::string> outcomes;
};

// Each case starts from the installed version 1.1.0.147, a web root of its
// own and no earlier download.
class Download : public testing::Test {
protected:
    // remove_all rather than remove, because DamagedConfigIsKeptAsideAndTheVersionRecorded may
    // leave a folder at config.xml. The update folder is cleared so that no earlier package is
    // found.
    void SetUp() override
    {
        fs::remove_all(kConfig);
        WriteFile(kConfig, kOldConfig);
        fs::remove_all(kProgramFolder / "update");
    }
    // Files of an increment land directly in the program folder shared by all cases. The names
    // listed in m_unpacked are removed here so that the next case starts clean.
    void TearDown() override
    {
        fs::remove_all(kProgramFolder / "update");
        fs::remove(kConfig);
        for (const auto& name : m_unpacked)
            fs::remove_all(kProgramFolder / name);
    }

    // The reply is parsed as the version check would parse it. The config factory emplaces a fresh
    // CAppConfig each time it is called, and the optional keeps it alive until Run returns.
    // Results seen below: 0 for an install, -1 for a failure, 1 when the offered version is
    // already installed.
    int Run(const std::string& reply, const NetLimits& limits = DownloadLimits())
    {
        CUpdateInfo info;
        info.LoadReply(reply);
        std::optional<CAppConfig> config;
        return RunDownload(
            info, m_report, [&]() -> CAppConfig& { return config.emplace(); }, limits);
    }

    // The names in the "update" folder; a download leaves no temporary file.
    static std::vector<std::string> UpdateFolder()
    {
        // A missing update folder gives an empty list, just as an empty folder does.
        std::vector<std::string> names;
        if (fs::exists(kProgramFolder / "update"))
            for (const auto& entry : fs::directory_iterator(kProgramFolder / "update"))
                names.push_back(entry.path().filename().string());
        return names;
    }

    // A failed download: reported once, the installed version kept, no
    // package file and no temporary file.
    void ExpectFailedWithoutTrace()
    {
        // Exactly one outcome is expected, and it must carry the old version.
        EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"failed 1.1.0.147"});
        EXPECT_EQ(ReadFile(kConfig), kOldConfig);
        EXPECT_EQ(UpdateFolder(), std::vector<std::string>{});
    }

    // m_www binds to the path of m_scratch, so m_scratch must stay declared first. Members are
    // built in declaration order, and swapping the two would bind to an object not yet
    // constructed.
    test_files::ScratchDir m_scratch{"download_www"};
    const fs::path& m_www = m_scratch.Path();
    RecordingReport m_report;
    std::vector<std::string> m_unpacked;
};

// An "update" folder that is a link to elsewhere takes nothing: the download
// fails and nothing is written where the link points.
TEST_F(Download, LinkAtTheDownloadFolderIsNotWrittenThrough)
{
    // The link target lies inside the web root, so the scratch folder removes it.
    const fs::path elsewhere = m_www / "elsewhere";
    fs::create_directories(elsewhere);
    // The program folder's update entry is made a link to a folder elsewhere.
    fs::create_directory_symlink(elsewhere, kProgramFolder / "update");
    TestHttpServer server(kPort);
    server.Route("/setup", {200, "#!/bin/sh\n"});
    testing::internal::CaptureStderr();
    // The server would serve a valid script installer, yet the result is -1 because of the link
    // alone.
    EXPECT_EQ(Run(Offer("full", kBase + "/setup")), -1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("is not a folder of the installation (a link?); nothing is downloaded"), std::string::npos)
        << said;
    EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"failed 1.1.0.147"});
    // The target folder is still empty, which shows nothing was written through the link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // fs::remove on a symlink takes away the link, not the folder it points to.
    fs::remove(kProgramFolder / "update");
}

TEST_F(Download, FullInstallerWithProgressAndTheNewVersionBeforeDone)
{
    // 3 MiB plus 4 bytes, served by NginxServer with its length announced, so progress is
    // reported.
    const std::string installer = InstallerBytes(3 * 1024 * 1024);
    WriteFile(m_www / "pkg" / "setup.bin", installer);
    NginxServer nginx(m_www, kPort);

    EXPECT_EQ(Run(Offer("full", kBase + "/pkg/setup.bin")), 0);
    EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"done 1.2.0.3"});
    ASSERT_FALSE(m_report.progress.empty());
    EXPECT_TRUE(std::is_sorted(m_report.progress.begin(), m_report.progress.end()));
    EXPECT_GE(m_report.progress.front(), 0);
    EXPECT_EQ(m_report.progress.back(), 100);

    // A full installer is stored as update/setup and made executable. update.zip is the
    // increment's file name, so its absence shows that the full type chose the other file.
    const fs::path setup = kProgramFolder / "update" / "setup";
    EXPECT_EQ(ReadFile(setup), installer);
    EXPECT_EQ(access(setup.c_str(), X_OK), 0);
    EXPECT_FALSE(fs::exists(kProgramFolder / "update" / "update.zip"));
    // Exactly one request: the download makes no second request.
    EXPECT_EQ(nginx.RequestLines(), std::vector<std::string>{"GET /pkg/setup.bin HTTP/1.1"});
}

TEST_F(Download, IncrementUnpacksOverTheProgramFolder)
{
    const fs::path src = m_www / "src";
    WriteFile(src / "upd_probe.txt", "new text");
    WriteFile(src / "upd_probe_dir" / "inner.txt", "inner");
    // Running zip inside src gives entries relative to it: upd_probe.txt and
    // upd_probe_dir/inner.txt.
    ASSERT_EQ(std::system(("cd " + src.string() + " && zip -q -r ../update.zip .").c_str()), 0);
    // Set before the download, so TearDown removes these names whatever the outcome.
    m_unpacked = {"upd_probe.txt", "upd_probe_dir"};
    // The old text is longer than the new one. Reading back exactly "new text" shows that the file
    // was replaced, not partly overwritten with old bytes left at its end.
    WriteFile(kProgramFolder / "upd_probe.txt", "old text that is longer");
    NginxServer nginx(m_www, kPort);

    EXPECT_EQ(Run(Offer("increment", kBase + "/update.zip", "1.1.1.0")), 0);
    EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"done 1.1.1.0"});
    // The window learns of the install before the program folder changes.
    EXPECT_EQ(m_report.installing, std::vector<std::string>{"old text that is longer"});
    EXPECT_EQ(ReadFile(kProgramFolder / "upd_probe.txt"), "new text");
    EXPECT_EQ(ReadFile(kProgramFolder / "upd_probe_dir" / "inner.txt"), "inner");
    // After unpacking, the archive stays as update/update.zip, with the same bytes that were
    // served.
    EXPECT_EQ(ReadFile(kProgramFolder / "update" / "update.zip"), ReadFile(m_www / "update.zip"));
}

// The server may take an update back: an offer below the installed version
// is installed like any other, and records its version.
TEST_F(Download, IncrementBelowTheInstalledVersionIsInstalled)
{
    const fs::path src = m_www / "src";
    WriteFile(src / "upd_probe.txt", "the earlier text");
    ASSERT_EQ(std::system(("cd " + src.string() + " && zip -q -r ../update.zip .").c_str()), 0);
    m_unpacked = {"upd_probe.txt"};
    WriteFile(kProgramFolder / "upd_probe.txt", "the text installed now");
    NginxServer nginx(m_www, kPort);

    EXPECT_EQ(Run(Offer("increment", kBase + "/update.zip", "1.0.0.9")), 0);
    EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"done 1.0.0.9"});
    EXPECT_EQ(ReadFile(kProgramFolder / "upd_probe.txt"), "the earlier text");
}

// A package without entries is a whole increment: nothing changes but the
// version it records, so the same update is not offered again.
TEST_F(Download, EmptyIncrementRecordsItsVersion)
{
    WriteFile(kProgramFolder / "upd_probe.txt", "installed");
    m_unpacked = {"upd_probe.txt"};
    // "    pass\n" leaves the with block empty, so the archive holds no entries.
    MakeArchive(m_www / "update.zip", "zipfile.ZIP_DEFLATED", "    pass\n");
    NginxServer nginx(m_www, kPort);

    EXPECT_EQ(Run(Offer("increment", kBase + "/update.zip", "1.1.1.0")), 0);
    EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"done 1.1.1.0"});
    EXPECT_EQ(ReadFile(kProgramFolder / "upd_probe.txt"), "installed");
    EXPECT_EQ(nginx.RequestLines(), std::vector<std::string>{"GET /update.zip HTTP/1.1"});
}

// An offer of the version installed already downloads nothing.
TEST_F(Download, OfferOfTheInstalledVersionDownloadsNothing)
{
    NginxServer nginx(m_www, kPort);
    testing::internal::CaptureStderr();
    // The offered version equals the installed one, so Run returns 1 rather than 0. It reports
    // Done with the unchanged version and sends no request.
    EXPECT_EQ(Run(Offer("increment", kBase + "/update.zip", "1.1.0.147")), 1);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("already holds version 1.1.0.147, the offered one: nothing is downloaded"), std::string::npos)
        << said;
    EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"done 1.1.0.147"});
    EXPECT_TRUE(nginx.RequestLines().empty());
}

TEST_F(Download, WithoutLengthNoProgressIsReported)
{
    TestHttpServer server(kPort);
    const std::string installer = InstallerBytes(512 * 1024);
    // The false third field, as in the DroppedWithoutLength case, serves the body with no
    // announced length. With no total, no percentage can be computed, so progress stays empty
    // while the download itself succeeds.
    server.Route("/setup", {200, installer, false});

    EXPECT_EQ(Run(Offer("full", kBase + "/setup")), 0);
    EXPECT_TRUE(m_report.progress.empty());
    EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"done 1.2.0.3"});
    EXPECT_EQ(ReadFile(kProgramFolder / "update" / "setup"), installer);
}

// name becomes the test name suffix, and type is the UpdateType text put into the offer.
struct FailureCase {
    const char* name;
    const char* type;
    TestHttpReply reply;
};

// Deriving from Download gives each failure case the same SetUp, TearDown and Run.
class DownloadFailure : public Download, public testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailure, KeepsTheOldVersion)
{
    TestHttpServer server(kPort);
    server.Route("/package", GetParam().reply);

    EXPECT_EQ(Run(Offer(GetParam().type, kBase + "/package")), -1);
    EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"failed 1.1.0.147"});
    EXPECT_EQ(ReadFile(kConfig), kOldConfig);
    // Only a complete archive that failed to unpack stays, as update.zip.
    const std::vector<std::string> left = UpdateFolder();
    // An increment whose body arrived whole but does not unpack, as in HtmlPageAsArchive, may
    // leave update.zip. A setup file must never stay.
    EXPECT_TRUE(left.empty() || left == std::vector<std::string>{"update.zip"});
    EXPECT_FALSE(fs::exists(kProgramFolder / "update" / "setup"));
}

// The Dropped cases serve 1 MiB but stop after 300 KiB, once with the length announced and once
// without. A 304 fails even with a script body. The installers accepted elsewhere begin with the
// ELF header or "#!". Here an HTML page, an empty body and only the first three ELF bytes are each
// refused.
INSTANTIATE_TEST_SUITE_P(
    Replies, DownloadFailure,
    testing::Values(FailureCase{"DroppedConnection", "full", {200, RandomBytes(1024 * 1024), true, 300 * 1024}},
                    FailureCase{
                        "DroppedWithoutLength", "increment", {200, RandomBytes(1024 * 1024), false, 300 * 1024}},
                    FailureCase{"NotFound", "full", {404, "<html>not found</html>"}},
                    FailureCase{"ServerError", "increment", {500, "oops"}},
                    FailureCase{"RedirectWithoutATarget", "full", {302, ""}},
                    FailureCase{"NotModified", "full", {304, "#!/bin/sh\n"}},
                    FailureCase{"HtmlPageAsArchive", "increment", {200, "<html><body>maintenance</body></html>"}},
                    FailureCase{"HtmlPageAsInstaller", "full", {200, "<html><body>maintenance</body></html>"}},
                    FailureCase{"EmptyInstaller", "full", {200, ""}},
                    FailureCase{"ElfHeaderCutShort",
                                "full",
                                {200, "\x7f"
                                      "EL"}}),
    [](const testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(Download, NotFoundAtNginxKeepsTheOldVersion)
{
    NginxServer nginx(m_www, kPort);
    EXPECT_EQ(Run(Offer("full", kBase + "/pkg/missing")), -1);
    EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"failed 1.1.0.147"});
    // A 404 fails before Installing is ever called.
    EXPECT_TRUE(m_report.installing.empty());
    EXPECT_EQ(ReadFile(kConfig), kOldConfig);
}

TEST_F(Download, NoServerFails)
{
    // Nothing listens on kPort here, so the connection itself fails.
    EXPECT_EQ(Run(Offer("full", kBase + "/setup")), -1);
    EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"failed 1.1.0.147"});
}

TEST_F(Download, PackageFileThatCannotBeOpenedFailsWithoutARequest)
{
    TestHttpServer server(kPort);
    server.Route("/setup", {200, "installer"});
    // A folder sits where update/setup would be written. The package file cannot be opened, so the
    // download fails before it sends any request. The folder is also left empty.
    fs::create_directories(kProgramFolder / "update" / "setup");

    EXPECT_EQ(Run(Offer("full", kBase + "/setup")), -1);
    EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"failed 1.1.0.147"});
    EXPECT_TRUE(server.RequestLines().empty());
    EXPECT_TRUE(fs::is_empty(kProgramFolder / "update" / "setup"));
}

TEST_F(Download, ScriptInstallerIsTaken)
{
    TestHttpServer server(kPort);
    server.Route("/setup", {200, "#!/bin/sh\necho installing\n"});
    EXPECT_EQ(Run(Offer("full", kBase + "/setup")), 0);
    EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"done 1.2.0.3"});
    EXPECT_EQ(UpdateFolder(), std::vector<std::string>{"setup"});
    EXPECT_EQ(access((kProgramFolder / "update" / "setup").c_str(), X_OK), 0);
}

TEST_F(Download, FailureKeepsAnEarlierPackageWhole)
{
    WriteFile(kProgramFolder / "update" / "setup", "#!/bin/sh\nearlier\n");
    TestHttpServer server(kPort);
    // The new body breaks off after 300 KiB. The earlier setup is still whole afterwards, so the
    // new body was not written over it directly.
    server.Route("/setup", {200, InstallerBytes(1024 * 1024), true, 300 * 1024});
    EXPECT_EQ(Run(Offer("full", kBase + "/setup")), -1);
    EXPECT_EQ(UpdateFolder(), std::vector<std::string>{"setup"});
    EXPECT_EQ(ReadFile(kProgramFolder / "update" / "setup"), "#!/bin/sh\nearlier\n");
}

TEST_F(Download, FileAddressIsRefused)
{
    const fs::path secret = m_www / "secret";
    WriteFile(secret, "#!/bin/sh\nnot for the updater\n");
    // Only the address scheme refuses this: the file exists and holds a script that would
    // otherwise pass.
    EXPECT_EQ(Run(Offer("full", "file://" + secret.string())), -1);
    ExpectFailedWithoutTrace();
}

TEST_F(Download, RedirectToAFileAddressIsRefused)
{
    const fs::path secret = m_www / "secret";
    WriteFile(secret, "#!/bin/sh\nnot for the updater\n");
    TestHttpServer server(kPort);
    server.Route("/setup", RedirectTo("file://" + secret.string()));
    EXPECT_EQ(Run(Offer("full", kBase + "/setup")), -1);
    ExpectFailedWithoutTrace();
    // The single request shows that the redirect was read but not followed.
    EXPECT_EQ(server.RequestLines(), std::vector<std::string>{"GET /setup HTTP/1.1"});
}

TEST_F(Download, RedirectToHttpIsFollowed)
{
    TestHttpServer server(kPort);
    server.Route("/setup", RedirectTo(kBase + "/real"));
    server.Route("/real", {200, "#!/bin/sh\n"});
    EXPECT_EQ(Run(Offer("full", kBase + "/setup")), 0);
    EXPECT_EQ(ReadFile(kProgramFolder / "update" / "setup"), "#!/bin/sh\n");
    // Both requests in this order: the redirect was followed over http.
    EXPECT_EQ(server.RequestLines(), (std::vector<std::string>{"GET /setup HTTP/1.1", "GET /real HTTP/1.1"}));
}

TEST_F(Download, DrippingServerIsGivenUp)
{
    TestHttpServer server(kPort);
    server.Route("/setup", Dripping(InstallerBytes(4096)));
    // 4100 bytes, each piece 100 ms apart; Impatient gives up within about a second.
    EXPECT_EQ(Run(Offer("full", kBase + "/setup"), Impatient()), -1);
    ExpectFailedWithoutTrace();
}

// The package is in place, but config.xml cannot take the new version: the
// failure is reported, or the same update would be offered for ever.
// A damaged config.xml, or a folder at its name, is kept aside and the new
// version recorded in a fresh file: the same update is not offered again.
TEST_F(Download, DamagedConfigIsKeptAsideAndTheVersionRecorded)
{
    // Two passes: first a folder at config.xml, then a file missing its closing </config>. Each
    // pass clears the recorded outcomes and any config.xml.bad left by the pass before.
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "a folder at config.xml" : "a damaged config.xml");
        m_report.outcomes.clear();
        fs::remove_all(kConfig);
        fs::remove_all(kConfig.string() + ".bad");
        if (folder)
            fs::create_directories(kConfig);
        else
            WriteFile(kConfig, "<config><version>1.1.0.147</version>");
        // A new server for each pass, destroyed at the end of its pass before the next one takes
        // kPort.
        TestHttpServer server(kPort);
        server.Route("/setup", {200, "#!/bin/sh\n"});
        testing::internal::CaptureStderr();
        EXPECT_EQ(Run(Offer("full", kBase + "/setup")), 0);
        const std::string said = testing::internal::GetCapturedStderr();
        ASSERT_EQ(m_report.outcomes.size(), 1u);
        // rfind with position 0 tests only that the outcome starts with "done". The version is
        // checked separately below through a fresh CAppConfig.
        EXPECT_EQ(m_report.outcomes.front().rfind("done", 0), 0u) << m_report.outcomes.front();
        EXPECT_NE(said.find("updater: config.xml cannot be read; it is kept as " + kConfig.string() + ".bad"),
                  std::string::npos)
            << said;
        EXPECT_EQ(WideToUtf8(CAppConfig().GetVersion()), "1.2.0.3");
        // .bad is a folder exactly in the pass that put a folder at config.xml; it is a file
        // otherwise.
        EXPECT_EQ(folder, fs::is_directory(kConfig.string() + ".bad"));
    }
    // TearDown removes config.xml with fs::remove and never touches config.xml.bad, so both are
    // cleared here.
    fs::remove_all(kConfig);
    fs::remove_all(kConfig.string() + ".bad");
}

// result is the return value Run must give for this reply.
struct SizeCase {
    const char* name;
    TestHttpReply reply;
    int result;
};

class DownloadSize : public Download, public testing::WithParamInterface<SizeCase> {};

// A body beyond the limit fails whether its length is announced or not; one
// that just fits is taken.
TEST_P(DownloadSize, IsHeldToTheLimit)
{
    NetLimits limits = DownloadLimits();
    // With a limit of 4096, InstallerBytes(4096) is 4100 bytes and fails. InstallerBytes(4092) is
    // exactly 4096 bytes and is taken, so a body equal to the limit passes.
    limits.maxBodyBytes = 4096;
    TestHttpServer server(kPort);
    server.Route("/setup", GetParam().reply);
    testing::internal::CaptureStderr();
    EXPECT_EQ(Run(Offer("full", kBase + "/setup"), limits), GetParam().result);
    const std::string said = testing::internal::GetCapturedStderr();
    if (GetParam().result == 0) {
        EXPECT_EQ(m_report.outcomes, std::vector<std::string>{"done 1.2.0.3"});
        EXPECT_EQ(ReadFile(kProgramFolder / "update" / "setup"), GetParam().reply.body);
    } else {
        ExpectFailedWithoutTrace();
        // The same message appears whether the length was announced or only counted during the
        // transfer.
        EXPECT_NE(said.find("the download failed: the package is larger than 4096 bytes"), std::string::npos) << said;
    }
}

INSTANTIATE_TEST_SUITE_P(Bodies, DownloadSize,
                         testing::Values(SizeCase{"AnnouncedTooLarge", {200, InstallerBytes(4096)}, -1},
                                         SizeCase{"UnannouncedTooLarge", {200, InstallerBytes(4096), false}, -1},
                                         SizeCase{"UnannouncedJustFits", {200, InstallerBytes(4092), false}, 0},
                                         SizeCase{"AnnouncedJustFits", {200, InstallerBytes(4092)}, 0}),
                         [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

TEST(DownloadLimits, PackageIsHeldToTwoGibibytes)
{
    // The shift is done in curl_off_t: 2 << 30 in a 32-bit int would not fit. The limit is
    // 2147483648 bytes.
    EXPECT_EQ(DownloadLimits().maxBodyBytes, curl_off_t{2} << 30);
    EXPECT_EQ(VersionCheckLimits().maxBodyBytes, 0);
}

// Sorted because directory_iterator gives no fixed order.
std::vector<std::string> SortedNames(const fs::path& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A file system of 8 MiB: the package unpacks to far more than that.
TEST(SmallDisk, PackageLargerThanTheFreeSpaceInstallsNothing)
{
    test_files::ScratchDir disk("small_disk");
    // This program runs in a mount namespace of its own.
    ASSERT_EQ(mount("tmpfs", disk.Path().c_str(), "tmpfs", 0, "size=8m"), 0) << std::strerror(errno);
    const fs::path program = disk.Path() / "program";
    WriteFile(program / "Tolvan", RandomBytes(1024 * 1024));
    WriteFile(program / "liblodravin.so", RandomBytes(64 * 1024));
    const auto before = test_files::Snapshot(program);
    const fs::path archive = disk.Path() / "update.zip";
    // bytes(300 * 1024 * 1024) is 300 MiB of zeros. Deflated, it fits easily on the 8 MiB disk,
    // but unpacked it is far larger than the free space.
    MakeArchive(archive, "zipfile.ZIP_DEFLATED",
                "    z.writestr('liblodravin.so', b'new library')\n"
                "    z.writestr('Tolvan', bytes(300 * 1024 * 1024))\n");

    testing::internal::CaptureStderr();
    const bool installed = UnzipToFolder(Utf8ToWide(archive.string()), Utf8ToWide(program.string()));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(installed);
    EXPECT_NE(said.find("bytes unpacked, the disk has"), std::string::npos) << said;
    // The program folder is unchanged, and the disk holds only program and update.zip, so no
    // staging folder stays.
    EXPECT_EQ(test_files::Snapshot(program), before);
    EXPECT_EQ(SortedNames(disk.Path()), (std::vector<std::string>{"program", "update.zip"}));
    // MNT_DETACH unmounts even while something still uses the mount, so the scratch folder can be
    // removed.
    umount2(disk.Path().c_str(), MNT_DETACH);
}

// A file system with a single free inode: the staging folder in the install
// area can be made, its "files" folder cannot. No folder of the attempt stays.
TEST(FullInodeTable, StagingFoldersThatCannotBeFilledAreRemoved)
{
    test_files::ScratchDir disk("few_inodes");
    ASSERT_EQ(mount("tmpfs", disk.Path().c_str(), "tmpfs", 0, "size=8m,nr_inodes=64"), 0) << std::strerror(errno);
    const fs::path program = disk.Path() / "program";
    WriteFile(program / "Tolvan", "installed");
    // The install area and its lock, as every earlier install leaves them.
    ASSERT_TRUE(InstallLock(program.string(), true, 0).Held());
    fs::create_directories(disk.Path() / "filler");
    // Naming this variable fs does not hide the namespace alias for the fs::path below. A name
    // before :: is looked up only among namespaces and types.
    struct statvfs fs {};
    ASSERT_EQ(statvfs(disk.Path().c_str(), &fs), 0);
    ASSERT_GT(fs.f_ffree, 1u);
    // Writes f_ffree - 1 empty files, so one inode stays free. If f_ffree is 50, i runs from 0 to
    // 48 and makes 49 files. Writing i + 1 < f_ffree keeps the unsigned count from wrapping.
    for (unsigned long i = 0; i + 1 < fs.f_ffree; ++i)
        WriteFile(disk.Path() / "filler" / std::to_string(i), "");
    ASSERT_EQ(statvfs(disk.Path().c_str(), &fs), 0);
    ASSERT_EQ(fs.f_ffree, 1u);
    const auto before = test_files::Snapshot(program);
    // The archive goes into a scratch folder of its own, off the small disk, so it takes no inode
    // there.
    test_files::ScratchDir work("few_inodes_package");
    const fs::path archive = work.Path() / "update.zip";
    MakeArchive(archive, "zipfile.ZIP_STORED", "    z.writestr('Tolvan', b'new client')\n");

    testing::internal::CaptureStderr();
    const bool installed = UnzipToFolder(Utf8ToWide(archive.string()), Utf8ToWide(program.string()));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(installed);
    EXPECT_NE(said.find("no folder for the unpacking can be made"), std::string::npos) << said;
    EXPECT_EQ(test_files::Snapshot(program), before);
    // Only filler and program remain: the one staging folder that could be made was removed again.
    EXPECT_EQ(SortedNames(disk.Path()), (std::vector<std::string>{"filler", "program"}));
    umount2(disk.Path().c_str(), MNT_DETACH);
}

// A folder of the installation on a file system of its own: a package file
// cannot be renamed into it, which shows only once the files before it have
// been moved. They are put back.
TEST(MountedFolder, FailedMoveIsRolledBack)
{
    test_files::ScratchDir root("mounted_folder");
    const fs::path program = root.Path() / "program";
    fs::create_directories(program / "data");
    // A tmpfs over program/data puts that folder on another file system. A rename into it from
    // elsewhere fails, as rename does across mounts.
    ASSERT_EQ(mount("tmpfs", (program / "data").c_str(), "tmpfs", 0, "size=1m"), 0) << std::strerror(errno);
    WriteFile(program / "liblodravin.so", RandomBytes(64 * 1024));
    WriteFile(program / "data" / "kept.txt", "kept");
    const auto before = test_files::Snapshot(program);
    const fs::path archive = root.Path() / "update.zip";
    // The library is listed first, so that in archive order it comes before the entry that cannot
    // be moved.
    MakeArchive(archive, "zipfile.ZIP_STORED",
                "    z.writestr('liblodravin.so', b'new library')\n"
                "    z.writestr('data/new.txt', b'new')\n");

    testing::internal::CaptureStderr();
    const bool installed = UnzipToFolder(Utf8ToWide(archive.string()), Utf8ToWide(program.string()));
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(installed);
    EXPECT_NE(said.find("\"data/new.txt\" cannot be put in place"), std::string::npos) << said;
    EXPECT_NE(said.find("the update was rolled back"), std::string::npos) << said;
    // The snapshot equals the one taken before, so the moved library was put back.
    EXPECT_EQ(test_files::Snapshot(program), before);
    EXPECT_EQ(SortedNames(root.Path()), (std::vector<std::string>{"program", "update.zip"}));
    umount2((program / "data").c_str(), MNT_DETACH);
}

TEST(DownloadCallbacks, PercentIsTruncated)
{
    // Whole percent of the received part, truncated: 1 of 3 gives 33, 2 of 3 gives 66 and not 67,
    // 0 gives 0.
    EXPECT_EQ(DownloadPercent(3, 1), 33);
    EXPECT_EQ(DownloadPercent(3, 2), 66);
    EXPECT_EQ(DownloadPercent(3, 3), 100);
    EXPECT_EQ(DownloadPercent(3, 0), 0);

    RecordingReport report;
    // With a total of 0 nothing is recorded; 1 of 3 records 33. Each call returns 0, which lets
    // the transfer go on, as libcurl expects from a progress callback.
    EXPECT_EQ(DownloadProgressCallback(&report, 0, 10, 0, 0), 0);
    EXPECT_EQ(DownloadProgressCallback(&report, 3, 1, 0, 0), 0);
    EXPECT_EQ(report.progress, std::vector<int>{33});
}

// The version check and the updater program's leaving without a window.
class VersionCheck : public testing::Test {
protected:
    // NginxServer serves this file for the check request. The query string does not change which
    // file is served.
    void ServeReply(const std::string& reply) const { WriteFile(m_www / "appMvc" / "checkPatchVersion", reply); }

    // Runs the updater program with the arguments and without any display, so
    // that a window could not even be tried; returns its exit status.
    static int RunUpdater(const std::string& args)
    {
        // Removing DISPLAY, WAYLAND_DISPLAY and QT_QPA_PLATFORM leaves no display to open. The
        // program path comes from ECG_UPDATER_PROGRAM, in single quotes.
        const std::string cmd =
            "env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM '" + std::string(ECG_UPDATER_PROGRAM) + "' " + args;
        const int status = std::system(cmd.c_str());
        // A program ended by a signal gives -1, so a crash never passes as exit status 0.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    test_files::ScratchDir m_scratch{"check_www"};
    const fs::path& m_www = m_scratch.Path();
};

TEST_F(VersionCheck, AsksTheServerWithTheInstalledVersionAndParsesTheReply)
{
    ServeReply(Offer("increment", kBase + "/update.zip"));
    NginxServer nginx(m_www, kPort);
    std::wstring line = L"-s -v1.1.0.147 -x";
    CUpdateInfo info;
    EXPECT_EQ(CheckUpdateVersion(line, info), 0);
    // The -v token and its trailing blank are taken out of the line. Its value goes into the query
    // as version=1.1.0.147.
    EXPECT_EQ(line, L"-s -x");
    EXPECT_EQ(info.UpdateType, 1);
    EXPECT_EQ(nginx.RequestLines(),
              std::vector<std::string>{"GET /appMvc/checkPatchVersion?version=1.1.0.147 HTTP/1.1"});
}

TEST_F(VersionCheck, HttpErrorIsParsedAsAReplyWithoutOffer)
{
    // No reply file exists, so the check gets a 404. It still returns 0, with no offer.
    NginxServer nginx(m_www, kPort);
    std::wstring line = L"-v1.0";
    CUpdateInfo info;
    EXPECT_EQ(CheckUpdateVersion(line, info), 0);
    EXPECT_FALSE(info.NeedToBeUpdated);
}

TEST_F(VersionCheck, FailedRequestGivesTwo)
{
    std::wstring line = L"-v1.0";
    CUpdateInfo info;
    // With no server listening, the check returns 2.
    EXPECT_EQ(CheckUpdateVersion(line, info), 2);
}

// A 302 without a Location has nowhere to lead: the check ends at that
// answer, which offers nothing, and asks nothing more.
TEST_F(VersionCheck, RedirectWithoutATargetEndsTheCheckWithoutOffer)
{
    TestHttpServer server(kPort);
    // TestHttpServer routes match the path together with its query string.
    server.Route("/appMvc/checkPatchVersion?version=1.0", {302, ""});
    std::wstring line = L"-v1.0";
    CUpdateInfo info;
    EXPECT_EQ(CheckUpdateVersion(line, info), 0);
    EXPECT_FALSE(info.NeedToBeUpdated);
    EXPECT_EQ(server.RequestLines(), std::vector<std::string>{"GET /appMvc/checkPatchVersion?version=1.0 HTTP/1.1"});
}

TEST_F(VersionCheck, RedirectToHttpIsFollowed)
{
    TestHttpServer server(kPort);
    server.Route("/appMvc/checkPatchVersion?version=1.0", RedirectTo(kBase + "/offer"));
    server.Route("/offer", {200, Offer("full", kBase + "/setup")});
    std::wstring line = L"-v1.0";
    CUpdateInfo info;
    EXPECT_EQ(CheckUpdateVersion(line, info), 0);
    EXPECT_TRUE(info.NeedToBeUpdated);
    // A "full" offer parses to UpdateType 2.
    EXPECT_EQ(info.UpdateType, 2);
    EXPECT_EQ(server.RequestLines(),
              (std::vector<std::string>{"GET /appMvc/checkPatchVersion?version=1.0 HTTP/1.1", "GET /offer HTTP/1.1"}));
}

// Replies that would each offer an update, were they taken.
struct RefusedReplyCase {
    const char* name;
    TestHttpReply reply;
};

class RefusedReply : public VersionCheck, public testing::WithParamInterface<RefusedReplyCase> {};

TEST_P(RefusedReply, FailsTheCheckWithoutOffer)
{
    TestHttpServer server(kPort);
    server.Route("/appMvc/checkPatchVersion?version=1.0", GetParam().reply);
    std::wstring line = L"-v1.0";
    CUpdateInfo info;
    // Each refused reply returns 2 and leaves NeedToBeUpdated false. Impatient keeps the Dripping
    // case short.
    EXPECT_EQ(CheckUpdateVersion(line, info, Impatient()), 2);
    EXPECT_FALSE(info.NeedToBeUpdated);
}

std::string PaddedOffer(std::size_t padding)
{
    const std::string offer = Offer("full", kBase + "/setup");
    // Cuts off the closing "</Tolvan>" and puts an XML comment of padding x's before it. With 4 <<
    // 20 that is 4194304 characters, and the reply stays well formed, so only its size refuses it.
    return offer.substr(0, offer.size() - 9) + "<!--" + std::string(padding, 'x') + "--></Tolvan>";
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusedReply,
                         testing::Values(RefusedReplyCase{"RedirectToAFileAddress", RedirectTo("file:///etc/hostname")},
                                         RefusedReplyCase{"Dripping", Dripping(Offer("full", kBase + "/setup"))},
                                         RefusedReplyCase{"Oversized", {200, PaddedOffer(4 << 20)}}),
                         [](const testing::TestParamInfo<RefusedReplyCase>& info) {
                             return std::string(info.param.name);
                         });

struct ProgramCase {
    const char* name;
    std::string args;
    std::string reply;  // empty: no reply file
    // The number of requests NginxServer must log.
    std::size_t requests;
};

class UpdaterLeaves : public VersionCheck, public testing::WithParamInterface<ProgramCase> {};

TEST_P(UpdaterLeaves, WithExitCodeZeroWhenNothingIsOffered)
{
    const ProgramCase& c = GetParam();
    // An empty reply writes no file, so a request gets a 404.
    if (!c.reply.empty())
        ServeReply(c.reply);
    NginxServer nginx(m_www, kPort);
    // Every case must exit 0; the request count tells whether the program asked the server at all.
    EXPECT_EQ(RunUpdater(c.args), 0);
    EXPECT_EQ(nginx.RequestLines().size(), c.requests);
}

// NoArguments and NoVersion send nothing, since "-V1.0" and "a-v1" are not version tokens. Each of
// the other cases asks once and still exits 0, whether the reply is missing, offers no update, has
// an unknown type, lacks a valid version or is oversized.
INSTANTIATE_TEST_SUITE_P(
    Cases, UpdaterLeaves,
    testing::Values(ProgramCase{"NoArguments", "", "", 0}, ProgramCase{"NoVersion", "-s -V1.0 a-v1", "", 0},
                    ProgramCase{"NoUpdate", "-v1.1.0.147",
                                "<Tolvan><NeedToBeUpdated>no</NeedToBeUpdated><UpdateType>full</UpdateType></Tolvan>",
                                1},
                    ProgramCase{"UnknownType", "-v1.1.0.147",
                                "<Tolvan><NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>patch</UpdateType>"
                                "<Version>1.2.0.3</Version></Tolvan>",
                                1},
                    ProgramCase{"NotFound", "-v1.1.0.147", "", 1},
                    ProgramCase{"OfferWithoutVersion", "-v1.1.0.147",
                                "<Tolvan><NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>full</UpdateType>"
                                "<Describe>notes</Describe><DownLoadUrl>http://127.0.0.1:8081/setup</DownLoadUrl>"
                                "</Tolvan>",
                                1},
                    ProgramCase{"OfferWithMalformedVersion", "-v1.1.0.147",
                                "<Tolvan><NeedToBeUpdated>yes</NeedToBeUpdated><UpdateType>full</UpdateType>"
                                "<Version>new</Version></Tolvan>",
                                1},
                    ProgramCase{"OversizedOffer", "-v1.1.0.147", PaddedOffer(4 << 20), 1}),
    [](const testing::TestParamInfo<ProgramCase>& info) { return std::string(info.param.name); });

// With no server, CheckUpdateVersion gives 2, yet the program still exits 0.
TEST_F(VersionCheck, UpdaterWithoutServerLeavesWithExitCodeZero) { EXPECT_EQ(RunUpdater("-v1.0"), 0); }

}  // namespace
