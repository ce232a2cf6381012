#include "updater/app_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/path_helpers.h"
#include "common/text_codec.h"
#include "updater/tests/test_files.h"

namespace fs = std::filesystem;

namespace {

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
    EXPECT_EQ(Read(), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<!-- installed release -->\n"
                      "<config lang=\"zh\">\n"
                      "\t<!-- keep me -->\n"
                      "\t<version>1.2.0.3</version>\n"
                      "\t<server port=\"8081\">内网</server>\n"
                      "\t<?marker here?>\n"
                      "</config>\n");
    EXPECT_EQ(CAppConfig(m_path).GetVersion(), L"1.2.0.3");
}

TEST_F(ConfigFile, MissingFileBecomesADocumentWithoutVersion)
{
    CAppConfig config(m_path);
    EXPECT_EQ(config.GetVersion(), L"");
    EXPECT_EQ(config.SetVersion(L"1.2.0.3"), 0);
    ASSERT_TRUE(fs::exists(m_path));
    EXPECT_EQ(Read(), "<?xml version=\"1.0\"?>\n");
    EXPECT_EQ(CAppConfig(m_path).GetVersion(), L"");
}

TEST_F(ConfigFile, WithoutVersionTextNothingIsRecordedButTheFileIsRewritten)
{
    for (const std::string text : {"<config><version/></config>", "<config><other>1</other></config>",
                                   "<settings><version>1.0</version></settings>"}) {
        Write(text);
        CAppConfig config(m_path);
        config.SetVersion(L"9.9");
        const std::string after = Read();
        EXPECT_EQ(after.find("9.9"), std::string::npos) << after;
        EXPECT_EQ(after.rfind("<?xml version=\"1.0\"?>\n", 0), 0u) << after;
    }
}

TEST_F(ConfigFile, DamagedFileIsNotOverwritten)
{
    const std::string damaged = "<config>\n  <version>1.1.0.147</version>\n  <server>";
    Write(damaged);
    CAppConfig config(m_path);
    EXPECT_FALSE(config.Load());
    EXPECT_EQ(config.SetVersion(L"1.2.0.3"), -1);
    EXPECT_EQ(Read(), damaged);
}

TEST_F(ConfigFile, FolderAtTheNameFailsTheWrite)
{
    fs::create_directories(m_path);
    CAppConfig config(m_path);
    EXPECT_FALSE(config.Load());
    EXPECT_EQ(config.GetVersion(), L"");
    EXPECT_EQ(config.SetVersion(L"1.2.0.3"), -1);
    EXPECT_TRUE(fs::is_directory(m_path));
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(m_dir.Path()), {}), std::vector<fs::path>{fs::path(m_path)});
}

TEST_F(ConfigFile, Utf16FileIsReadAndWrittenBackAsUtf8)
{
    const std::u16string text = u"\xFEFF<config><version>1.0</version></config>";
    std::ofstream(m_path, std::ios::binary).write(reinterpret_cast<const char*>(text.data()), text.size() * 2);
    CAppConfig config(m_path);
    EXPECT_EQ(config.GetVersion(), L"1.0");
    config.SetVersion(L"2.0");
    EXPECT_EQ(Read(), "<?xml version=\"1.0\"?>\n<config>\n\t<version>2.0</version>\n</config>\n");
}

TEST_F(ConfigFile, LinkAtTheNameIsReplacedNotWrittenThrough)
{
    const fs::path target = m_dir.Path() / "elsewhere.xml";
    const std::string targetText = "<config><version>1.1.0.147</version></config>";
    test_files::WriteFile(target, targetText);
    fs::create_symlink(target, m_path);

    CAppConfig config(m_path);
    EXPECT_EQ(config.GetVersion(), L"1.1.0.147");
    config.SetVersion(L"1.2.0.3");
    EXPECT_EQ(test_files::ReadFile(target), targetText);
    EXPECT_FALSE(fs::is_symlink(m_path));
    EXPECT_EQ(CAppConfig(m_path).GetVersion(), L"1.2.0.3");
}

TEST_F(ConfigFile, RewriteKeepsThePermissionsAndLeavesNoOtherFile)
{
    Write("<config><version>1.1.0.147</version></config>");
    ASSERT_EQ(chmod(m_path.c_str(), 0640), 0);
    CAppConfig(m_path).SetVersion(L"1.2.0.3");
    struct stat st {};
    ASSERT_EQ(stat(m_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(m_dir.Path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"config.xml"});
}

// Run as root: the new file takes over the owner and group of the old one.
TEST_F(ConfigFile, RewriteKeepsTheOwnerAndGroup)
{
    Write("<config><version>1.1.0.147</version></config>");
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

TEST_F(ConfigFile, NamedPipeAtTheNameIsNotReadNorWritten)
{
    ASSERT_EQ(mkfifo(m_path.c_str(), 0644), 0);
    CAppConfig config(m_path);
    EXPECT_EQ(config.GetVersion(), L"");
    EXPECT_EQ(config.SetVersion(L"1.2.0.3"), -1);
    struct stat st {};
    ASSERT_EQ(lstat(m_path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST(ConfigLocation, DefaultFileLiesInTheProgramFolder)
{
    const std::string path = WideToUtf8(GetModulePath(false) + L"config.xml");
    std::ofstream(path) << "<config><version>3.1</version></config>";
    EXPECT_EQ(CAppConfig().GetVersion(), L"3.1");
    fs::remove(path);
}

}  // namespace
