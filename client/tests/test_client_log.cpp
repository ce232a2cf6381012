// Each case sets the log up in a child process of its own (a death-test
// child), because a process decides its log file once. Children end with
// _exit, so whatever reaches the file was flushed line by line.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QCoreApplication>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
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

// Whether text has the shape given: '#' stands for a digit, anything else
// for itself.
bool HasShape(const std::string& text, const std::string& shape)
{
    if (text.size() != shape.size())
        return false;
    for (size_t i = 0; i < text.size(); ++i)
        if (shape[i] == '#' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i])
            return false;
    return true;
}

struct LogLine {
    std::time_t time = -1;  // local date and time of the line
    std::string level;
    std::string message;
};

// Reads "[mm/dd/yy HH:MM:SS] [LEVEL] message ": the date and time as the C
// locale writes "%x %X", whatever the locale. False for any other shape.
bool ParseLine(const std::string& line, LogLine& out)
{
    const std::string stamp = line.substr(0, 21);
    if (!HasShape(stamp, "[##/##/## ##:##:##] [") || !line.ends_with(" "))
        return false;
    const size_t levelEnd = line.find("] ", 21);
    if (levelEnd == std::string::npos)
        return false;
    std::tm t{};
    t.tm_mon = std::stoi(line.substr(1, 2)) - 1;
    t.tm_mday = std::stoi(line.substr(4, 2));
    t.tm_year = 100 + std::stoi(line.substr(7, 2));
    t.tm_hour = std::stoi(line.substr(10, 2));
    t.tm_min = std::stoi(line.substr(13, 2));
    t.tm_sec = std::stoi(line.substr(16, 2));
    t.tm_isdst = -1;
    out.time = mktime(&t);
    out.level = line.substr(21, levelEnd - 21);
    out.message = line.substr(levelEnd + 2, line.size() - 1 - (levelEnd + 2));
    return out.level == "INFO" || out.level == "ERROR";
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
    EXPECT_TRUE(HasShape(files[0].filename().string(), "tolvan_log(####-##-## ##-##-##).txt")) << files[0];

    const auto lines = Lines(ReadFile(files[0]));
    ASSERT_EQ(lines.size(), 3u);
    LogLine m[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(ParseLine(lines[i], m[i])) << lines[i];
    EXPECT_EQ(m[0].level, "INFO");
    EXPECT_EQ(m[0].message, "宽文本 42 -7");
    EXPECT_EQ(m[1].message, m[0].message) << "narrow UTF-8 and wide text must log alike";
    EXPECT_EQ(m[2].level, "ERROR");
    EXPECT_EQ(m[2].message, "错误 1234567");
}

// Narrow text is UTF-8 in whatever form it comes.
TEST(LogLine, NarrowTextOfEveryKindIsReadAsUtf8)
{
    char buffer[16] = "缓冲";
    char* pointer = buffer;
    const char* constant = "常量";
    CLogLine line;
    line << buffer << L"|" << pointer << L"|" << constant << L"|" << std::string("串") << L"|"
         << std::string_view("视图") << L"|" << 'A' << L"|" << 42;
    EXPECT_EQ(line.Text(), L"缓冲|缓冲|常量|串|视图|A|42");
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

// Locales of our own, made from the system's locale sources into a folder
// beside the test (LOCPATH points there): the machine's locales are left alone.
fs::path PrivateLocales(const std::string& name)
{
    const fs::path dir = fs::absolute("locales");
    const fs::path made = dir / name;
    if (!fs::exists(made / "LC_TIME")) {
        fs::create_directories(dir);
        const std::string source = name.substr(0, name.find('.'));
        const std::string command = "localedef -i " + source + " -f UTF-8 '" + made.string() + "' >localedef.log 2>&1";
        [[maybe_unused]] const int status = std::system(command.c_str());  // warnings give 1
    }
    return dir;
}

// Sets the log up, then starts Qt, as the program does, and logs on; exits
// with 3 when the locale of the environment did not come into force.
void LogAcrossQtStart()
{
    InitLog(L"");
    MAINLOG_INFO(L"before Qt");
    static int argc = 1;
    static char name[] = "client_log_tests";
    static char* argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);
    // The user's locale must now be in force, with a date and time of its
    // own, or this case would show nothing.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char own[128] = {};
    char c[128] = {};
    std::strftime(own, sizeof own, "%x %X", &local);
    std::strftime(c, sizeof c, "%m/%d/%y %H:%M:%S", &local);
    if (std::string(own) == c)
        _exit(3);
    MAINLOG_INFO(L"after Qt " << own);
    MAINLOG_ERROR(L"错误");
    _exit(0);
}

class ClientLogLocale : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        fs::remove_all(LogDir());
    }
};

// Qt puts the user's locale in force when it starts, after the log is set
// up: the lines before and after it have the same fixed date and time.
TEST_P(ClientLogLocale, DateAndTimeKeepOneFormatWhateverTheLocale)
{
    const std::string locale = GetParam();
    const fs::path locales = PrivateLocales(locale);
    ASSERT_TRUE(fs::exists(locales / locale / "LC_TIME")) << ReadFile("localedef.log");
    setenv("LOCPATH", locales.c_str(), 1);
    setenv("LANG", locale.c_str(), 1);
    setenv("LC_ALL", locale.c_str(), 1);
    const std::time_t before = std::time(nullptr);
    EXPECT_EXIT(LogAcrossQtStart(), ::testing::ExitedWithCode(0), "");
    const std::time_t after = std::time(nullptr);
    unsetenv("LOCPATH");
    unsetenv("LANG");
    unsetenv("LC_ALL");

    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(LogDir()))
        files.push_back(e.path());
    ASSERT_EQ(files.size(), 1u);
    const auto lines = Lines(ReadFile(files[0]));
    ASSERT_EQ(lines.size(), 3u);
    const char* messages[] = {"before Qt", "after Qt ", "错误"};
    for (size_t i = 0; i < lines.size(); ++i) {
        LogLine m;
        ASSERT_TRUE(ParseLine(lines[i], m)) << lines[i];
        EXPECT_TRUE(m.message.starts_with(messages[i])) << lines[i];
        EXPECT_GE(m.time, before) << lines[i];
        EXPECT_LE(m.time, after) << lines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(Locales, ClientLogLocale, ::testing::Values("zh_CN.UTF-8", "en_US.UTF-8"),
                         [](const auto& info) { return std::string(info.param).substr(0, 5); });

}  // namespace
