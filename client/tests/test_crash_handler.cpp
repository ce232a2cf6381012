// Crashes happen in death-test children; the parent then opens each dump with
// the real gdb and looks for the crashing stack and the other thread. Runs
// inside a private network namespace, where the time check's thread gets its
// answer from our own SNTP server on port 123.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "client/core/time_sync.h"
#include "client/crash/crash_handler.h"
#include "common/path_helpers.h"
#include "common/tests/calendar_time.h"
#include "common/text_codec.h"
#include "program_run.h"
#include "tools/raw_peers/sntp_responder.h"

namespace fs = std::filesystem;

namespace {

enum class Crash { NullWrite, Abort, DivideByZero, Trap, PastEndOfFile };

volatile int s_zero = 0;
volatile int s_sink = 0;

extern "C" __attribute__((noinline)) void IdleWorkerLoop()
{
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
}

__attribute__((noinline)) int CrashInner(Crash kind)
{
    switch (kind) {
    case Crash::NullWrite:
        *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(s_zero)) = 1;
        break;
    case Crash::Abort:
        abort();
    case Crash::DivideByZero: {
        int quotient;  // an idiv the optimiser cannot drop
        asm volatile("cltd; idivl %1" : "=a"(quotient) : "r"(s_zero), "a"(1) : "edx");
        return quotient;
    }
    case Crash::Trap:
        __builtin_trap();
    case Crash::PastEndOfFile: {
        const int fd = ::open("empty.bin", O_RDWR | O_CREAT | O_TRUNC, 0600);
        auto* p = static_cast<volatile char*>(::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
        return p[0];
    }
    }
    return 0;
}

__attribute__((noinline)) int RecurseWithoutEnd(int depth)
{
    if (s_zero == 1)  // never: only keeps the compiler from calling this a loop
        return 0;
    volatile char frame[256];
    frame[0] = static_cast<char>(depth);
    const int r = RecurseWithoutEnd(depth + 1);
    asm volatile("" ::: "memory");
    return r + frame[0];
}

__attribute__((noinline)) int CrashOuter(Crash kind)
{
    const int r = CrashInner(kind);
    asm volatile("" ::: "memory");  // keeps this frame: no tail call
    return r + 1;
}

// In a child about to crash: the handler installed, and no core of the kernel's.
void PrepareToCrash()
{
    const rlimit noKernelCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noKernelCore);
    InstallCrashHandler();
}

void CrashWithWorker(Crash kind)
{
    PrepareToCrash();
    std::thread(IdleWorkerLoop).detach();
    ::usleep(20000);  // lets the worker reach its wait (only for a richer dump)
    s_sink = CrashOuter(kind);
    _exit(0);
}

// The thread that crashes is not the one that installed the handler; the
// installing thread waits in IdleWorkerLoop.
void CrashOnWorker()
{
    PrepareToCrash();
    std::thread([] { s_sink = CrashOuter(Crash::NullWrite); }).detach();
    IdleWorkerLoop();
}

void OverflowTheStack()
{
    PrepareToCrash();
    s_sink = RecurseWithoutEnd(0);
}

void OverflowOnACoveredThread()
{
    PrepareToCrash();
    CrashCoveredThread([] { s_sink = RecurseWithoutEnd(0); }).detach();
    IdleWorkerLoop();
}

// A thread that the client did not start: it has no signal stack of its own.
void OverflowOnAPlainThread()
{
    PrepareToCrash();
    std::thread([] { s_sink = RecurseWithoutEnd(0); }).detach();
    IdleWorkerLoop();
}

// The time check's own thread overflows its stack while it reads the PC clock
// to compare it with the server's answer.
void OverflowOnTheTimeCheckThread()
{
    PrepareToCrash();
    const std::int64_t believable = CTimeSync::BuiltAt() + 86400;
    static SntpResponder server("127.0.0.1", {SntpResponder::Kind::Time, SntpResponder::NtpSeconds(believable), 0});
    static CTimeSync sync(
        {"127.0.0.1"},
        [] {
            s_sink = RecurseWithoutEnd(0);
            return std::time_t{0};
        },
        [](const std::tm&, int) { return false; });
    sync.Start(nullptr, 0);
    IdleWorkerLoop();
}

fs::path ProgramDir() { return fs::path(WideToUtf8(GetModulePath(false))); }

std::vector<fs::path> Dumps()
{
    std::vector<fs::path> found;
    for (const auto& e : fs::directory_iterator(ProgramDir()))
        if (e.path().extension() == ".dmp")
            found.push_back(e.path());
    return found;
}

std::string RunCommand(const std::string& command)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    char buf[4096];
    for (size_t n; p && (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        out.append(buf, n);
    if (p)
        ::pclose(p);
    return out;
}

TEST(CrashDumpPath, ExtensionReplacedOrTimeAppended)
{
    const std::tm t = At(2017, 12, 15, 11, 33, 55);
    const struct {
        const wchar_t* program;
        const wchar_t* dump;
    } cases[] = {
        {L"/opt/ecg/Tolvan", L"/opt/ecg/Tolvan(2017-12-15_11-33-55).dmp"},
        {L"/opt/ecg/Tolvan.exe", L"/opt/ecg/Tolvan(2017-12-15_11-33-55).dmp"},
        {L"/opt/ecg.v2/Tolvan", L"/opt/ecg.v2/Tolvan(2017-12-15_11-33-55).dmp"},
        {L"/opt/ecg/Tolvan.x", L"/opt/ecg/Tolvan.x(2017-12-15_11-33-55).dmp"},
        {L"/opt/ecg/Tolvan.", L"/opt/ecg/Tolvan.(2017-12-15_11-33-55).dmp"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MakeCrashDumpPath(c.program, t), c.dump) << WideToUtf8(c.program);
    EXPECT_EQ(MakeCrashDumpPath(L"/a/T", At(2003, 1, 2, 3, 4, 5)), L"/a/T(2003-01-02_03-04-05).dmp");
}

void MarkerHandler(int) {}

TEST(CrashHandler, RestorePutsBackThePreviousActions)
{
    const int signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
    struct sigaction original[5], marker{};
    marker.sa_handler = MarkerHandler;
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(::sigaction(signals[i], &marker, &original[i]), 0);

    InstallCrashHandler();
    EXPECT_FALSE(CrashDumpPath().empty());
    for (int s : signals) {
        struct sigaction now {};
        ::sigaction(s, nullptr, &now);
        EXPECT_TRUE(now.sa_flags & SA_ONSTACK) << s;
        EXPECT_NE(reinterpret_cast<void*>(now.sa_sigaction), reinterpret_cast<void*>(MarkerHandler));
    }
    RestoreCrashHandler();
    for (int i = 0; i < 5; ++i) {
        struct sigaction now {};
        ::sigaction(signals[i], nullptr, &now);
        EXPECT_EQ(reinterpret_cast<void*>(now.sa_handler), reinterpret_cast<void*>(MarkerHandler));
        ::sigaction(signals[i], &original[i], nullptr);
    }
}

struct CrashCase {
    Crash kind;
    int signo;
    const char* gdbSignal;
};

class CrashDump : public ::testing::TestWithParam<CrashCase> {};

// One crash per test: a death-test child runs its test from the start.
TEST_P(CrashDump, GdbOpensTheDumpAtTheCrashWithEveryThread)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const CrashCase c = GetParam();
    for (const auto& old : Dumps())
        fs::remove(old);
    EXPECT_EXIT(CrashWithWorker(c.kind), ::testing::KilledBySignal(c.signo), "");

    const auto dumps = Dumps();
    ASSERT_EQ(dumps.size(), 1u);
    const std::string name = dumps[0].filename().string();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"(client_crash_tests\(\d{4}-\d\d-\d\d_\d\d-\d\d-\d\d\)\.dmp)")))
        << name;
    EXPECT_EQ(fs::status(dumps[0]).permissions() & fs::perms::others_read, fs::perms::none);

    const std::string program = WideToUtf8(GetModulePath(true));
    const std::string gdb = RunCommand("gdb -nx -batch -ex bt -ex 'thread apply all bt' '" + program + "' '" +
                                       dumps[0].string() + "' 2>&1");
    EXPECT_NE(gdb.find("terminated with signal " + std::string(c.gdbSignal)), std::string::npos) << gdb;
    const size_t first = gdb.find("#0 ");
    const size_t inner = gdb.find("CrashInner");
    const size_t outer = gdb.find("CrashOuter");
    ASSERT_NE(inner, std::string::npos) << gdb;
    ASSERT_NE(outer, std::string::npos) << gdb;
    EXPECT_LT(first, inner);
    EXPECT_LT(inner, outer) << "the crashing thread's stack comes first, innermost first";
    EXPECT_NE(gdb.find("IdleWorkerLoop"), std::string::npos) << "the other thread\n" << gdb;
}

// Runs crash in a death-test child that the signal ends, then gives what gdb
// shows of the one dump left beside the program ("" when there is none).
std::string CrashAndShowDump(void (*crash)(), int signo, const std::string& gdbCommands)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& old : Dumps())
        fs::remove(old);
    EXPECT_EXIT(crash(), ::testing::KilledBySignal(signo), "");
    const auto dumps = Dumps();
    EXPECT_EQ(dumps.size(), 1u);
    if (dumps.size() != 1)
        return {};
    return RunCommand("gdb -nx -batch " + gdbCommands + " '" + WideToUtf8(GetModulePath(true)) + "' '" +
                      dumps[0].string() + "' 2>&1");
}

// The handler runs on its own stack, so a thread that has used up its stack
// still leaves a dump.
TEST(CrashHandler, StackOverflowOnTheInstallingThreadLeavesADump)
{
    const std::string gdb = CrashAndShowDump(OverflowTheStack, SIGSEGV, "-ex 'bt 3'");
    EXPECT_NE(gdb.find("terminated with signal SIGSEGV"), std::string::npos) << gdb;
    EXPECT_NE(gdb.find("RecurseWithoutEnd (depth="), std::string::npos) << gdb;
}

// What gdb shows of the dump that a SIGSEGV on a thread other than the main
// one leaves: that thread, at crashFrame, comes first; the main thread waits
// in IdleWorkerLoop.
std::string DumpOfAnotherThread(void (*crash)(), const std::string& crashFrame, const std::string& gdbCommands)
{
    const std::string gdb = CrashAndShowDump(crash, SIGSEGV, gdbCommands);
    EXPECT_NE(gdb.find("terminated with signal SIGSEGV"), std::string::npos) << gdb;
    const size_t crashed = gdb.find(crashFrame);
    const size_t idle = gdb.find("IdleWorkerLoop");
    EXPECT_NE(crashed, std::string::npos) << gdb;
    EXPECT_NE(idle, std::string::npos) << "the waiting main thread\n" << gdb;
    EXPECT_LT(crashed, idle) << "the crashing thread comes first\n" << gdb;
    return gdb;
}

// An overflowing stack is tens of thousands of frames: gdb shows its ends.
constexpr const char* kOverflowFrames = "-ex 'bt 3' -ex 'bt -20' -ex 'thread apply all bt 12'";

// Every thread the client starts has a signal stack of its own.
TEST(CrashHandler, StackOverflowOnAThreadOfTheClientLeavesADump)
{
    DumpOfAnotherThread(OverflowOnACoveredThread, "RecurseWithoutEnd (depth=", kOverflowFrames);
}

TEST(CrashHandler, StackOverflowOnTheTimeCheckThreadLeavesADump)
{
    const std::string gdb =
        DumpOfAnotherThread(OverflowOnTheTimeCheckThread, "RecurseWithoutEnd (depth=", kOverflowFrames);
    EXPECT_NE(gdb.find("CTimeSync::Pass::ThreadProc"), std::string::npos) << gdb;
}

// A thread that a library starts has none: its overflow leaves nothing.
TEST(CrashHandler, StackOverflowOnAThreadOfALibraryLeavesNoDump)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const auto& old : Dumps())
        fs::remove(old);
    EXPECT_EXIT(OverflowOnAPlainThread(), ::testing::KilledBySignal(SIGSEGV), "");
    EXPECT_TRUE(Dumps().empty());
}

TEST(CrashHandler, CrashOnAnotherThreadDescribesThatThread)
{
    DumpOfAnotherThread(CrashOnWorker, "CrashInner", "-ex bt -ex 'thread apply all bt'");
}

INSTANTIATE_TEST_SUITE_P(FatalSignals, CrashDump,
                         ::testing::Values(CrashCase{Crash::NullWrite, SIGSEGV, "SIGSEGV"},
                                           CrashCase{Crash::Abort, SIGABRT, "SIGABRT"},
                                           CrashCase{Crash::DivideByZero, SIGFPE, "SIGFPE"},
                                           CrashCase{Crash::Trap, SIGILL, "SIGILL"},
                                           CrashCase{Crash::PastEndOfFile, SIGBUS, "SIGBUS"}),
                         [](const auto& info) { return std::string(info.param.gdbSignal); });

// The real client, ended by SIGSEGV from outside (its handler cannot tell
// that from a fault of its own), in program folders on file systems of their
// own: this test program runs in a private mount namespace.
class ClientDumps : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "mounting the program folder's file system needs root";
        m_base = fs::current_path() / "client-dumps";
        Unmount();
        fs::remove_all(m_base);
        fs::create_directories(m_base);
    }
    void TearDown() override { Unmount(); }
    void Unmount()
    {
        for (const fs::path& p : m_mounts)
            ::umount2(p.c_str(), MNT_DETACH);
        m_mounts.clear();
    }
    // A program folder on a tmpfs of that size, mounted at its parent.
    std::string FolderOnTmpfs(const std::string& name, const std::string& size)
    {
        const fs::path mount = m_base / name;
        fs::create_directories(mount);
        EXPECT_EQ(::mount("tmpfs", mount.c_str(), "tmpfs", 0, ("size=" + size).c_str()), 0);
        m_mounts.push_back(mount);
        const fs::path dir = mount / "app";
        client_test::MakeProgramFolder(dir.string(), true);
        return dir.string();
    }
    // Starts the client in dir, ends it with SIGSEGV once its own log has
    // the start banner (the crash handler is in place before that), and gives
    // how it ended; what it wrote to stderr is appended to dir/../stderr.
    int CrashOnce(const std::string& dir)
    {
        client_test::WaitForNextSecond();  // a dump name of its own
        const std::string earlierLog = client_test::NewestLogFile(dir);
        const std::string err = (fs::path(dir).parent_path() / "stderr").string();
        const pid_t pid = client_test::StartProgram(dir, {{"QT_QPA_PLATFORM", "offscreen"}},
                                                    {"sh", "-c", "exec \"$0\" 2>>'" + err + "'"});
        EXPECT_GT(pid, 0);
        const bool started = client_test::WaitFor(
            [&] {
                const std::string log = client_test::NewestLogFile(dir);
                return log != earlierLog && client_test::LogLines(log).size() >= 6;
            },
            20000);
        EXPECT_TRUE(started) << "no start banner";
        ::kill(pid, started ? SIGSEGV : SIGKILL);
        return client_test::WaitProgram(pid, 120000);
    }
    static std::vector<std::string> DumpsIn(const std::string& dir)
    {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".dmp" && e.path().filename().string().starts_with("Tolvan("))
                names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    static std::string Head(const fs::path& p, size_t n)
    {
        std::ifstream in(p, std::ios::binary);
        std::string bytes(n, '\0');
        in.read(bytes.data(), static_cast<std::streamsize>(n));
        return bytes.substr(0, static_cast<size_t>(in.gcount()));
    }
    static std::uint64_t FreeBytes(const std::string& dir)
    {
        struct statvfs fs {};
        return ::statvfs(dir.c_str(), &fs) == 0 ? std::uint64_t{fs.f_bavail} * fs.f_frsize : 0;
    }

    fs::path m_base;
    std::vector<fs::path> m_mounts;
};

// Crash after crash, the folder holds the newest three of the client's
// dumps, each a core file; nothing else named like a dump is touched.
TEST_F(ClientDumps, TheNewestThreeAreKept)
{
    const std::string dir = FolderOnTmpfs("roomy", "2g");
    const fs::path elsewhere = m_base / "elsewhere.txt";
    std::ofstream(elsewhere) << "not a dump";
    fs::create_symlink(elsewhere, fs::path(dir) / "Tolvan(2001-01-01_00-00-00).dmp");
    std::ofstream(fs::path(dir) / "updater(2001-01-01_00-00-00).dmp") << "another program's";

    std::vector<std::string> written;
    for (int crash = 0; crash < kKeepCrashDumps + 2; ++crash) {
        ASSERT_EQ(CrashOnce(dir), 128 + SIGSEGV);
        std::vector<std::string> now = DumpsIn(dir);
        std::erase(now, "Tolvan(2001-01-01_00-00-00).dmp");
        ASSERT_FALSE(now.empty()) << "crash " << crash << " left no dump";
        written.push_back(now.back());  // named after its start, the latest
        const size_t expected = std::min<size_t>(written.size(), kKeepCrashDumps);
        ASSERT_EQ(now, std::vector<std::string>(written.end() - static_cast<long>(expected), written.end()));
    }
    for (const std::string& name : DumpsIn(dir)) {
        if (fs::is_symlink(fs::path(dir) / name))
            continue;
        const std::string head = Head(fs::path(dir) / name, 18);
        ASSERT_EQ(head.size(), 18u) << name;
        EXPECT_EQ(head.substr(0, 4), "\x7f"
                                     "ELF")
            << name;
        EXPECT_EQ(head[16], 4) << name << " is not a core file (ET_CORE)";
    }
    EXPECT_TRUE(fs::is_symlink(fs::path(dir) / "Tolvan(2001-01-01_00-00-00).dmp"));
    EXPECT_TRUE(fs::exists(fs::path(dir) / "updater(2001-01-01_00-00-00).dmp"));
    std::ifstream in(elsewhere);
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "not a dump");
}

// A dump that would leave less than the room of a recording and its margin
// is not written: the crash only says so on stderr. Once there is room,
// the next crash leaves its dump.
TEST_F(ClientDumps, NoneWhenItWouldLeaveTooLittleRoomForARecording)
{
    const std::string dir = FolderOnTmpfs("tight", "160m");
    // Room for a recording and its margin, and 16 MiB more: far less than
    // the client's dump.
    const std::uint64_t leave = kCrashDumpKeepFree + (std::uint64_t{16} << 20);
    const std::uint64_t free = FreeBytes(dir);
    ASSERT_GT(free, leave);
    const fs::path filler = fs::path(dir).parent_path() / "filler";
    {
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT, 0600);
        ASSERT_EQ(::posix_fallocate(fd, 0, static_cast<off_t>(free - leave)), 0);
        ::close(fd);
    }
    ASSERT_EQ(CrashOnce(dir), 128 + SIGSEGV);
    EXPECT_TRUE(DumpsIn(dir).empty());
    std::ifstream err(fs::path(dir).parent_path() / "stderr");
    std::string line, said;
    while (std::getline(err, line))
        if (line.starts_with("crash dump not written: "))
            said = line;
    EXPECT_NE(said.find(" and " + std::to_string(kCrashDumpKeepFree) + " must stay free for a recording, but " + dir +
                        "/ has "),
              std::string::npos)
        << said;
    EXPECT_GE(FreeBytes(dir) + (std::uint64_t{1} << 20), leave) << "something of the dump was left";

    fs::remove(filler);
    ASSERT_EQ(::mount("tmpfs", fs::path(dir).parent_path().c_str(), "tmpfs", MS_REMOUNT, "size=2g"), 0);
    ASSERT_EQ(CrashOnce(dir), 128 + SIGSEGV);
    EXPECT_EQ(DumpsIn(dir).size(), 1u);
}

}  // namespace
