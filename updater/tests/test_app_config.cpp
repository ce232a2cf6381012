/*
 * Exercises CAppConfig against real files in scratch folders. The version is read and rewritten,
 * everything else in config.xml is kept and re-indented with tabs, and a file that cannot be used
 * is moved aside to config.xml.bad, .bad1 and so on before a fresh file is written. Other tests
 * pin down what a rewrite keeps (permissions, owner, group, no leftover files). They also check
 * that a failed write leaves the file untouched, that UTF-16 input is written back as UTF-8, that
 * a link at the name is moved aside rather than followed, and that the default file lies in the
 * program folder.
 */
#include "install/app_config.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "common/path_helpers.h"
#include "common/text_codec.h"
#include "updater/tests/test_files.h"

namespace fs = std::filesystem;

namespace {

// Each test gets its own scratch folder with a config.xml path inside it; Write and Read work
// directly on the bytes of that file.
class ConfigFile : public testing::Test {
protected:
    void Write(const std::string& text) const { test_files::WriteFile(m_path, text); }
    std::string Read() const { return test_files::ReadFile(m_path); }

    test_files::ScratchDir m_dir{"app_config"};
    std::string m_path = (m_dir.Path() / "config.xml").string();
};

TEST_F(ConfigFile, NewVersionKeepsEverythingElseAndIndentsWithTabs)
{
    Write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
          "<!-- installed release -->\n"
          "<config lang=\"zh\">\n"
          "    <!-- keep me -->\n"
          "    <version>1.1.0.147</version>\n"
          "  <server port=\"8081\">内网</server>\n"
          "  <?marker here?>\n"
          "</config>\n");
    CAppConfig config(m_path);
    EXPECT_EQ(config.GetVersion(), L"1.1.0.147");
    EXPECT_EQ(config.SetVersion(L"1.2.0.3"), 0);
    // The input indentation is mixed; after SetVersion each child line starts with one tab, while
    // the comments, the processing instruction, the attributes and the non-ASCII text all survive.
    EXPECT_EQ(Read(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!-- installed release -->\n"
                      "<config lang=\"zh\">\n"
                      "\t<!-- keep me -->\n"
                      "\t<version>1.2.0.3</version>\n"
                      "\t<server port=\"8081\">内网</server>\n"
                      "\t<?marker here?>\n"
                      "</config>\n");
    // A fresh object reads the file again, so this checks what was written rather than what the
    // first object holds.
    EXPECT_EQ(CAppConfig(m_path).GetVersion(), L"1.2.0.3");
}

// Whatever stands at config.xml, the version ends up recorded; a file that
// cannot take it is kept aside, and each repair is said.
TEST_F(ConfigFile, EveryStartingPointEndsRecordingTheVersion)
{
    // This is the file expected after any repair that starts from nothing usable: a declaration,
    // the root and the version only.
    const std::string fresh = "<?xml version=\"1.0\"?>\n<config>\n\t<version>1.2.0.3</version>\n</config>\n";
    struct Case {
        const char* name;
        std::function<void(const std::string&)> make;
        std::string expected;
        // What config.xml.bad holds: these bytes, "empty file", "folder", "pipe"; "" for nothing kept.
        std::string aside;
        const char* said;
    } cases[] = {
        {"missing", [](const std::string&) {}, fresh, "", "config.xml is missing; a new one is written"},
        {"empty", [](const std::string& p) { test_files::WriteFile(p, ""); }, fresh, "empty file",
         "config.xml cannot be read; it is kept as"},
        {"malformed",
         [](const std::string& p) { test_files::WriteFile(p, "<config>\n  <version>1.1.0.147</version>\n  <server>"); },
         fresh, "<config>\n  <version>1.1.0.147</version>\n  <server>", "config.xml cannot be read; it is kept as"},
        {"other root",
         [](const std::string& p) { test_files::WriteFile(p, "<settings><version>1.0</version></settings>"); }, fresh,
         "<settings><version>1.0</version></settings>", "config.xml holds no <config> element"},
        {"folder", [](const std::string& p) { fs::create_directories(p); }, fresh, "folder",
         "config.xml cannot be read; it is kept as"},
        {"pipe", [](const std::string& p) { mkfifo(p.c_str(), 0644); }, fresh, "pipe",
         "config.xml cannot be read; it is kept as"},
        {"no version", [](const std::string& p) { test_files::WriteFile(p, "<config><other>1</other></config>"); },
         "<?xml version=\"1.0\"?>\n<config>\n\t<other>1</other>\n\t<version>1.2.0.3</version>\n</config>\n", "",
         "config.xml has no <version> element; one is made"},
        {"empty version", [](const std::string& p) { test_files::WriteFile(p, "<config><version/></config>"); }, fresh,
         "", "config.xml records version 1.2.0.3"},
        {"version holding an element",
         [](const std::string& p) { test_files::WriteFile(p, "<config><version><x/></version></config>"); }, fresh, "",
         "config.xml records version 1.2.0.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an emptied folder, so a .bad file left by the case before cannot
        // be taken for this one's.
        fs::remove_all(m_dir.Path());
        fs::create_directories(m_dir.Path());
        c.make(m_path);
        // Standard error is captured around SetVersion alone, the only call whose report each case
        // checks.
        testing::internal::CaptureStderr();
        EXPECT_EQ(CAppConfig(m_path).SetVersion(L"1.2.0.3"), 0);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_EQ(Read(), c.expected);
        EXPECT_EQ(CAppConfig(m_path).GetVersion(), L"1.2.0.3");
        const std::string bad = m_path + ".bad";
        // symlink_status sees even a dangling link, so "nothing kept" means there is no entry of
        // any kind at config.xml.bad.
        if (c.aside.empty())
            EXPECT_FALSE(fs::exists(fs::symlink_status(bad)));
        else if (c.aside == "folder")
            EXPECT_TRUE(fs::is_directory(bad));
        else if (c.aside == "empty file")
            EXPECT_EQ(fs::file_size(bad), 0u);
        else if (c.aside == "pipe")
            EXPECT_TRUE(fs::is_fifo(bad));
        else
            EXPECT_EQ(test_files::ReadFile(bad), c.aside);
    }
}

// A second damaged file does not take the first one's place aside.
TEST_F(ConfigFile, EachDamagedFileKeepsItsOwnName)
{
    // With three damaged files in a row, the first goes to .bad; that name is then taken, so the
    // next two go to .bad1 and .bad2 instead of replacing it.
    for (const std::string text : {"<a>", "<b>", "<c>"}) {
        Write(text);
        EXPECT_EQ(CAppConfig(m_path).SetVersion(L"2.0"), 0);
    }
    EXPECT_EQ(test_files::ReadFile(m_path + ".bad"), "<a>");
    EXPECT_EQ(test_files::ReadFile(m_path + ".bad1"), "<b>");
    EXPECT_EQ(test_files::ReadFile(m_path + ".bad2"), "<c>");
}

// A write that cannot be made fails and leaves config.xml as it was: the
// folder may be read but not written by the one who writes, a plain user
// (run as root, the write is made as the user nobody in a child process).
TEST(ConfigFileWrite, UnwritableFolderFailsAndLeavesTheFile)
{
    // This test makes its own folder rather than using the fixture's, because it changes the
    // folder's permissions and removes the folder at the end.
    std::string folder = "/tmp/app_config.XXXXXX";
    ASSERT_NE(mkdtemp(folder.data()), nullptr);
    const std::string path = folder + "/config.xml";
    const std::string text = "<config><version>1.0</version></config>";
    test_files::WriteFile(path, text);
    const auto readOnly = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                          fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
    // With read and execute but no write permission on the folder, the file can be read, but
    // nothing can be created or renamed beside it.
    fs::permissions(folder, readOnly);
    // 0: read the installed version and failed to write; 2: could not even
    // read it.
    const auto attempt = [&] {
        CAppConfig config(path);
        if (config.GetVersion() != L"1.0")
            return 2;
        return config.SetVersion(L"1.2.0.3") == -1 ? 0 : 1;
    };
    // Root ignores the folder's permissions, so as root the attempt runs in a forked child that
    // drops its supplementary groups, then its group id and finally its user id; exit code 3 means
    // that drop failed.
    if (geteuid() == 0) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 ||
                setresuid(65534, 65534, 65534) != 0)
                _exit(3);
            // _exit skips the forked copy's test-framework teardown and static destructors.
            _exit(attempt());
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status)) << status;
        EXPECT_EQ(WEXITSTATUS(status), 0);
    } else {
        EXPECT_EQ(attempt(), 0);
    }
    // Write permission is restored before the checks and the removal, since remove_all needs it to
    // delete the file.
    fs::permissions(folder, fs::perms::owner_all);
    EXPECT_EQ(test_files::ReadFile(path), text);
    // Only config.xml remains, so a failed write leaves neither a temporary file nor a .bad file
    // behind.
    EXPECT_EQ(test_files::Names(folder), std::vector<std::string>{"config.xml"});
    fs::remove_all(folder);
}

TEST_F(ConfigFile, Utf16FileIsReadAndWrittenBackAsUtf8)
{
    // The byte order mark begins a UTF-16 text; because the raw char16_t units are written, the
    // bytes follow the machine's byte order.
    const std::u16string text = u"\xFEFF<config><version>1.0</version></config>";
    std::ofstream(m_path, std::ios::binary).write(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    CAppConfig config(m_path);
    EXPECT_EQ(config.GetVersion(), L"1.0");
    config.SetVersion(L"2.0");
    EXPECT_EQ(Read(), "<?xml version=\"1.0\"?>\n<config>\n\t<version>2.0</version>\n</config>\n");
}

// A link at the name is neither read nor written through: it is kept aside
// like a file that cannot be read, and a new file records the version.
TEST_F(ConfigFile, LinkAtTheNameIsNeitherReadNorWrittenThrough)
{
    const fs::path target = m_dir.Path() / "elsewhere.xml";
    const std::string targetText = "<config><version>1.1.0.147</version></config>";
    test_files::WriteFile(target, targetText);
    fs::create_symlink(target, m_path);

    CAppConfig config(m_path);
    // The reader refuses the link and reports an empty version, even though the target holds
    // 1.1.0.147.
    EXPECT_EQ(config.GetVersion(), L"");
    testing::internal::CaptureStderr();
    EXPECT_EQ(config.SetVersion(L"1.2.0.3"), 0);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("config.xml cannot be read; it is kept as " + m_path + ".bad"), std::string::npos) << said;
    EXPECT_EQ(test_files::ReadFile(target), targetText);
    EXPECT_FALSE(fs::is_symlink(m_path));
    // The link itself is renamed aside and still points at the untouched target.
    EXPECT_EQ(fs::read_symlink(m_path + ".bad"), target);
    EXPECT_EQ(CAppConfig(m_path).GetVersion(), L"1.2.0.3");
}

TEST_F(ConfigFile, RewriteKeepsThePermissionsAndLeavesNoOtherFile)
{
    Write("<config><version>1.1.0.147</version></config>");
    // 0640 differs from the usual creation mode, so a rewrite through a new file that did not copy
    // the mode would show up here.
    ASSERT_EQ(chmod(m_path.c_str(), 0640), 0);
    CAppConfig(m_path).SetVersion(L"1.2.0.3");
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::vector<std::string> names;
    // Listing the folder catches any temporary file the rewrite left behind.
    for (const auto& entry : fs::directory_iterator(m_dir.Path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"config.xml"});
}

// Run as root: the new file takes over the owner and group of the old one.
TEST_F(ConfigFile, RewriteKeepsTheOwnerAndGroup)
{
    Write("<config><version>1.1.0.147</version></config>");
    // The chown to 65534 needs root; when not run as root, the ASSERT stops the test here.
    ASSERT_EQ(chown(m_path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(m_path.c_str(), 0664), 0);
    CAppConfig(m_path).SetVersion(L"1.2.0.3");
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0664u);
    EXPECT_EQ(CAppConfig(m_path).GetVersion(), L"1.2.0.3");
}

TEST(ConfigLocation, DefaultFileLiesInTheProgramFolder)
{
    // The default constructor is expected to read config.xml in the folder that
    // GetModulePath(false) gives; the file is removed afterwards.
    const std::string path = WideToUtf8(GetModulePath(false) + L"config.xml");
    std::ofstream(path) << "<config><version>3.1</version></config>";
    EXPECT_EQ(CAppConfig().GetVersion(), L"3.1");
    fs::remove(path);
}

}  // namespace
