// Each case sets the log up in a child process of its own (a death-test
// child), because a process decides its log file once. Children end with
// _exit, so whatever reaches the file was flushed line by line.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/startup/client_log.h"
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

// The client's logs in the log folder, by name.
std::vector<std::string> ClientLogs()
{
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(LogDir())) {
        const std::string name = e.path().filename().string();
        static const std::regex kClientLog(R"(tolvan_log\(\d{4}-\d\d-\d\d \d\d-\d\d-\d\d\)(-\d+)?\.txt)");
        if (std::regex_match(name, kClientLog) && e.is_regular_file() && !e.is_symlink())
            names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// One start of the client's log set-up, writing lines of lineBytes in all,
// in a plain fork (the folder's state is the parent's to set between starts).
void StartOnce(size_t lineBytes)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    EXPECT_EXIT(
        {
            InitLog(L"");
            MAINLOG_INFO(std::wstring(lineBytes, L'x'));
            _exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}

void SetWritten(const fs::path& p, std::time_t t)
{
    const timespec times[2] = {{t, 0}, {t, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

struct BudgetCase {
    const char* name;
    size_t lineBytes;  // what each start writes
    int starts;
};

class LogBudget : public ::testing::TestWithParam<BudgetCase> {};

// Start after start, the folder keeps the most recently written client logs
// within the count and the size budget; a log that a running client holds
// stays whatever its age; nothing else in the folder is touched, not even
// what is named like a client log but is no plain file.
TEST_P(LogBudget, EarlierLogsAreKeptWithinTheBudgetAfterManyStarts)
{
    const BudgetCase c = GetParam();
    fs::remove_all(LogDir());
    fs::create_directories(LogDir());
    const fs::path elsewhere = fs::absolute("elsewhere.txt");
    std::ofstream(elsewhere) << "a file the log folder links to";
    std::ofstream(LogDir() / "PatchDll.log") << "the device library's log";
    fs::resize_file(LogDir() / "PatchDll.log", 64 << 20);
    fs::create_symlink(elsewhere, LogDir() / "tolvan_log(2001-01-01 00-00-00).txt");
    ASSERT_EQ(::mkfifo((LogDir() / "tolvan_log(2001-01-01 00-00-01).txt").c_str(), 0644), 0);
    fs::create_directory(LogDir() / "tolvan_log(2001-01-01 00-00-02).txt");
    std::ofstream(LogDir() / "tolvan_log(notes).txt") << "not a client log";
    const std::time_t old = 978307200;  // 2001-01-01
    for (const char* name : {"PatchDll.log", "tolvan_log(notes).txt"})
        SetWritten(LogDir() / name, old);
    const fs::path held = LogDir() / "tolvan_log(2001-01-02 00-00-00)-2.txt";
    std::ofstream(held) << "held by a running client\n";
    SetWritten(held, old);
    const int heldFd = ::open(held.c_str(), O_RDWR);
    ASSERT_EQ(::flock(heldFd, LOCK_EX | LOCK_NB), 0);

    // Each start's file is given a start time of its own, a minute after the
    // one before, as if the starts had come a minute apart.
    std::vector<std::string> earlier;
    for (int n = 0; n < c.starts; ++n) {
        const std::vector<std::string> before = ClientLogs();
        StartOnce(c.lineBytes);
        std::vector<std::string> made;
        for (const std::string& name : ClientLogs())
            if (std::find(before.begin(), before.end(), name) == before.end())
                made.push_back(name);
        ASSERT_EQ(made.size(), 1u) << "start " << n;
        char name[64];
        std::snprintf(name, sizeof name, "tolvan_log(2020-01-01 %02d-%02d-00).txt", n / 60, n % 60);
        fs::rename(LogDir() / made[0], LogDir() / name);
        SetWritten(LogDir() / name, 1577836800 + 60 * n);
        earlier.push_back(name);
    }
    const std::vector<std::string> before = ClientLogs();
    StartOnce(c.lineBytes);
    ::close(heldFd);

    const std::uintmax_t size = fs::file_size(LogDir() / earlier.back());
    ASSERT_GE(size, c.lineBytes);
    int keep = 0;
    while (keep + 1 < kLogKeepFiles && (keep + 1) * size <= kLogKeepBytes)
        ++keep;
    ASSERT_LT(keep, c.starts) << "the case must go over the budget";
    std::vector<std::string> expected(earlier.end() - keep, earlier.end());
    expected.push_back(held.filename().string());
    for (const std::string& name : ClientLogs())
        if (std::find(before.begin(), before.end(), name) == before.end())
            expected.push_back(name);  // this start's own
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(ClientLogs(), expected);

    EXPECT_EQ(fs::file_size(LogDir() / "PatchDll.log"), std::uintmax_t{64} << 20);
    EXPECT_TRUE(ReadFile(LogDir() / "PatchDll.log").starts_with("the device library's log"));
    EXPECT_TRUE(fs::is_symlink(LogDir() / "tolvan_log(2001-01-01 00-00-00).txt"));
    EXPECT_EQ(ReadFile(elsewhere), "a file the log folder links to");
    EXPECT_TRUE(fs::is_fifo(LogDir() / "tolvan_log(2001-01-01 00-00-01).txt"));
    EXPECT_TRUE(fs::is_directory(LogDir() / "tolvan_log(2001-01-01 00-00-02).txt"));
    EXPECT_EQ(ReadFile(LogDir() / "tolvan_log(notes).txt"), "not a client log");
    EXPECT_EQ(ReadFile(held), "held by a running client\n");
}

INSTANTIATE_TEST_SUITE_P(Budgets, LogBudget,
                         ::testing::Values(BudgetCase{"SizeBinds", (std::size_t{3} << 20) / 2, 30},
                                           BudgetCase{"CountBinds", 10000, kLogKeepFiles + 8}),
                         [](const auto& info) { return std::string(info.param.name); });

// What stands at the names a start would take is neither followed, nor
// emptied, nor waited on: the start writes to the next free name.
TEST_F(ClientLog, WhatStandsAtTheLogFilesNameIsLeftAlone)
{
    GTEST_FLAG_SET(death_test_style, "fast");
    const passwd* nobody = getpwnam("nobody");
    const fs::path recording = fs::absolute("recording.bin");
    const std::string kinds[] = {"link", "fifo", "second name of a recording", "file of another user"};
    for (const std::string& kind : kinds) {
        SCOPED_TRACE(kind);
        if (kind == "file of another user" && (geteuid() != 0 || nobody == nullptr))
            continue;  // making another user's file needs root
        fs::remove_all(LogDir());
        fs::create_directories(LogDir());
        std::ofstream(recording) << "a recording";
        const std::time_t now = std::time(nullptr);
        std::vector<fs::path> planted;
        for (std::time_t t = now; t < now + 3; ++t) {
            const fs::path at = LogDir() / (NameForTime(t) + ".txt");
            if (kind == "link") {
                fs::create_symlink(recording, at);
            } else if (kind == "fifo") {
                ASSERT_EQ(::mkfifo(at.c_str(), 0644), 0);
            } else if (kind == "second name of a recording") {
                fs::create_hard_link(recording, at);
            } else {
                std::ofstream(at) << "another user's";
                ASSERT_EQ(::chown(at.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
            }
            planted.push_back(at);
        }
        EXPECT_EXIT(
            {
                InitLog(L"");
                MAINLOG_INFO(L"the line");
                _exit(0);
            },
            ::testing::ExitedWithCode(0), "");

        EXPECT_EQ(ReadFile(recording), "a recording");
        int written = 0;
        for (const fs::path& at : planted) {
            const fs::file_status st = fs::symlink_status(at);
            if (kind == "link") {
                EXPECT_EQ(st.type(), fs::file_type::symlink);
            } else if (kind == "fifo") {
                EXPECT_EQ(st.type(), fs::file_type::fifo);
            } else if (kind == "file of another user") {
                EXPECT_EQ(ReadFile(at), "another user's");
            }
            const fs::path next = at.parent_path() / (at.stem().string() + "-2.txt");
            if (fs::exists(next)) {
                EXPECT_TRUE(ReadFile(next).ends_with("] [INFO] the line \n")) << ReadFile(next);
                ++written;
            }
        }
        EXPECT_EQ(written, 1);
    }
}

}  // namespace
