// Each case sets the log up in a child process of its own (a death-test
// child), because a process decides its log file once. Children end with
// _exit, so whatever reaches the file was flushed line by line.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/client_log.h"
#include "common/main_log.h"
#include "common/path_helpers.h"
#include "common/text_codec.h"

namespace fs = std::filesystem;

namespace {

fs::path LogDir() { return fs::path(WideToUtf8(GetModulePath(false))) / "log"; }

std::string ReadFile(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

std::string NameForTime(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    char buf[64];
    std::strftime(buf, sizeof buf, "tolvan_log(%Y-%m-%d %H-%M-%S)", &local);
    return buf;
}

void WriteSampleLines()
{
    MAINLOG_INFO(L"宽文本 " << 42 << L" " << -7);
    MAINLOG_INFO("宽文本 " << std::string("42") << ' ' << std::string_view("-7"));
    MAINLOG_ERROR(L"错误 " << 1234567);
}

class ClientLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        fs::remove_all(LogDir());
    }
};

TEST_F(ClientLog, FirstStartCreatesFolderAndTimedFileWithFormattedLines)
{
    EXPECT_EXIT(
        {
            InitLog(L"");
            WriteSampleLines();
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");

    ASSERT_TRUE(fs::is_directory(LogDir()));
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(LogDir()))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(std::regex_match(files[0].filename().string(),
                                 std::regex(R"(tolvan_log\(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\)\.txt)")))
        << files[0];

    const auto lines = Lines(ReadFile(files[0]));
    ASSERT_EQ(lines.size(), 3u);
    const std::regex shape(R"(\[[^\]\[]+ [^\]\[]+\] \[(INFO|ERROR)\] (.*) )");
    std::smatch m[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(std::regex_match(lines[i], m[i], shape)) << lines[i];
    EXPECT_EQ(m[0][1], "INFO");
    EXPECT_EQ(m[0][2], "宽文本 42 -7");
    EXPECT_EQ(m[1][2], m[0][2]) << "narrow UTF-8 and wide text must log alike";
    EXPECT_EQ(m[2][1], "ERROR");
    EXPECT_EQ(m[2][2], "错误 1234567");
}

TEST_F(ClientLog, GivenNameIsEmptiedAndKeptForTheProcess)
{
    const fs::path given = fs::absolute("given_log.txt");
    std::ofstream(given) << "lines of an earlier run\nthat must go\n";
    EXPECT_EXIT(
        {
            InitLog(Utf8ToWide(given.string()));
            if (GetDefaultLogFileName(L"other.txt") != Utf8ToWide(given.string()) ||
                GetDefaultLogFileName(L"") != Utf8ToWide(given.string()))
                _exit(2);
            MAINLOG_INFO(L"only line");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    const auto lines = Lines(ReadFile(given));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with("] [INFO] only line ")) << lines[0];
    EXPECT_FALSE(fs::exists(LogDir())) << "a given name creates no log folder";
}

// An earlier run's file of the same name is emptied; one that a running
// client holds is left alone and the new start takes the next free name.
TEST_F(ClientLog, SameSecondNamesEmptyStaleFilesButSpareHeldOnes)
{
    // A plain fork: a re-executed child would run this set-up again, at
    // another second, over the files the parent holds.
    GTEST_FLAG_SET(death_test_style, "fast");
    fs::create_directories(LogDir());
    const std::time_t now = std::time(nullptr);
    std::vector<int> held;
    for (std::time_t t = now; t < now + 3; ++t) {
        const fs::path stale = LogDir() / (NameForTime(t) + ".txt");
        std::ofstream(stale) << "held by a running client\n";
        const int fd = ::open(stale.c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
        held.push_back(fd);
        std::ofstream(LogDir() / (NameForTime(t) + "-2.txt")) << "left by an earlier run\n";
    }
    EXPECT_EXIT(
        {
            InitLog(L"");
            MAINLOG_INFO(L"second start");
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    for (int fd : held)
        ::close(fd);

    int written = 0;
    for (std::time_t t = now; t < now + 3; ++t) {
        EXPECT_EQ(ReadFile(LogDir() / (NameForTime(t) + ".txt")), "held by a running client\n");
        const std::string second = ReadFile(LogDir() / (NameForTime(t) + "-2.txt"));
        if (second != "left by an earlier run\n") {
            EXPECT_TRUE(second.ends_with("] [INFO] second start \n")) << second;
            EXPECT_EQ(Lines(second).size(), 1u);
            ++written;
        }
    }
    EXPECT_EQ(written, 1);
}

}  // namespace
