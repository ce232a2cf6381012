// One instance per program folder against another local user, with the real
// Tolvan on the test's Xvfb: what a user who may write the program folder
// plants at the lock file's name, a user who may only read it holding the
// lock file, an instance of another user holding the lock, and the local
// socket's name taken first by another user's listener.
// The program folders live under /tmp, so that the other user ("nobody")
// reaches them and the device library beside the program.

#include "program_run.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <stddef.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

namespace fs = std::filesystem;
using namespace client_test;

namespace {

constexpr char kBoxTitle[] = "温馨提示";
constexpr char kActivated[] = "single instance: a second start asks for this window, it comes to the front";
// Logged by the main window's set-up on a display without a tray: a sign
// that a main window was made.
constexpr char kMainWindowMade[] = "no system tray: the minimise button minimises instead of hiding";

int CountLines(const std::vector<std::string>& lines, const std::string& text)
{
    int n = 0;
    for (const std::string& l : lines)
        n += l.find(text) != std::string::npos;
    return n;
}

std::string ReadAll(const fs::path& p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Ends the process a test started (a listener of its own), when it still runs.
void Stop(pid_t pid)
{
    if (pid > 0 && WaitProgram(pid, 0) == -1) {
        kill(pid, SIGKILL);
        WaitProgram(pid, 5000);
    }
}

// In a forked child: becomes the other user for good.
void BecomeNobody(const passwd& nobody)
{
    if (setgroups(0, nullptr) != 0 || setgid(nobody.pw_gid) != 0 || setuid(nobody.pw_uid) != 0)
        _exit(90);
}

// How an account that may only read the program folder holds the lock file
// it opened for reading.
enum class Hold { SharedFlock, ExclusiveFlock, ReadLock };

// A local socket address in the abstract namespace, as Qt makes it: the name
// without a terminator.
socklen_t AbstractAddress(const std::string& name, sockaddr_un& addr)
{
    addr = sockaddr_un{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path + 1, name.data(), name.size());
    return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
}

class SingleInstance : public testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "starting the program as another user needs root";
        m_nobody = getpwnam("nobody");
        ASSERT_NE(m_nobody, nullptr);
        char tmpl[] = "/tmp/tolvan-single-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        m_base = tmpl;
        fs::permissions(m_base, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(m_base / "sys/class/tty");
        fs::create_directories(m_base / "dev");
        m_env = {{"LODRAVIN_SYSFS", (m_base / "sys").string()}, {"LODRAVIN_DEVDIR", (m_base / "dev").string()}};
    }
    void TearDown() override
    {
        for (pid_t pid : m_started)
            Stop(pid);
        // A failed test keeps its program folders and their logs.
        if (HasFailure())
            std::printf("program folders kept in %s\n", m_base.c_str());
        else if (!m_base.empty())
            fs::remove_all(m_base);
    }

    // A program folder that both users may write to, as a shared
    // installation would be.
    std::string Folder(const std::string& name)
    {
        const std::string dir = (m_base / name).string();
        MakeProgramFolder(dir, true);
        for (const char* sub : {"", "/log", "/BinData"}) {
            fs::create_directories(dir + sub);
            fs::permissions(dir + sub, fs::perms::all);
        }
        return dir;
    }
    std::vector<std::string> AsNobody() const
    {
        return {"setpriv", "--reuid=" + std::to_string(m_nobody->pw_uid), "--regid=" + std::to_string(m_nobody->pw_gid),
                "--clear-groups"};
    }
    pid_t Start(const std::string& dir, bool asNobody)
    {
        const pid_t pid = StartProgram(dir, m_env, asNobody ? AsNobody() : std::vector<std::string>());
        m_started.push_back(pid);
        return pid;
    }
    // The name of the first local socket that root's Tolvan of that folder
    // listens on: the first 24 hex digits of the SHA-1 of the folder's path
    // (with its "/"), and the user's id.
    static std::string KeyOfRoot(const std::string& dir)
    {
        const std::string sha1 = Shell("printf %s '" + dir + "/' | sha1sum");
        return "tolvan-" + sha1.substr(0, 24) + "-0";
    }
    // A listener of the other user on name that stores what it receives in
    // file.
    pid_t NobodyListens(const std::string& name, const fs::path& file)
    {
        return AsNobodyOnceReady([&](int ready) {
            const int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr;
            const socklen_t len = AbstractAddress(name, addr);
            if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(s, 8) != 0)
                _exit(91);
            (void)!write(ready, "l", 1);
            for (;;) {
                const int c = accept(s, nullptr, nullptr);
                if (c < 0)
                    continue;
                char buf[256];
                for (ssize_t n; (n = read(c, buf, sizeof buf)) > 0;) {
                    const int out = open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0666);
                    (void)!write(out, buf, static_cast<size_t>(n));
                    close(out);
                }
                close(c);
            }
        });
    }
    // The other user opens path for reading and holds it as hold says, until
    // the process is stopped.
    pid_t NobodyHolds(const fs::path& path, Hold hold)
    {
        return AsNobodyOnceReady([&](int ready) {
            const int fd = open(path.c_str(), O_RDONLY);
            struct flock lock {};
            lock.l_type = F_RDLCK;
            lock.l_whence = SEEK_SET;
            const bool held = fd >= 0 && (hold == Hold::SharedFlock      ? flock(fd, LOCK_SH | LOCK_NB) == 0
                                          : hold == Hold::ExclusiveFlock ? flock(fd, LOCK_EX | LOCK_NB) == 0
                                                                         : fcntl(fd, F_SETLK, &lock) == 0);
            if (!held)
                _exit(93);
            (void)!write(ready, "h", 1);
            for (;;)
                pause();
        });
    }
    // Runs body as the other user in a child process, which the test ends;
    // body writes a byte to ready once it is set up and never returns. The
    // child's process id once it is ready, else -1.
    pid_t AsNobodyOnceReady(const std::function<void(int ready)>& body)
    {
        int ready[2];
        if (pipe(ready) != 0)
            return -1;
        const pid_t pid = fork();
        if (pid == 0) {
            close(ready[0]);
            BecomeNobody(*m_nobody);
            body(ready[1]);
            _exit(94);
        }
        close(ready[1]);
        char c = 0;
        const bool isReady = read(ready[0], &c, 1) == 1;
        close(ready[0]);
        m_started.push_back(pid);
        return isReady ? pid : -1;
    }
    // The other user connects to name and asks for the front; true when the
    // listener then closed the connection.
    bool NobodyAsks(const std::string& name)
    {
        const pid_t pid = fork();
        if (pid == 0) {
            BecomeNobody(*m_nobody);
            const int s = socket(AF_UNIX, SOCK_STREAM, 0);
            sockaddr_un addr;
            const socklen_t len = AbstractAddress(name, addr);
            if (s < 0 || connect(s, reinterpret_cast<sockaddr*>(&addr), len) != 0)
                _exit(92);
            // The listener may drop the connection before this is sent.
            (void)!send(s, "activate\n", 9, MSG_NOSIGNAL);
            char buf[64];
            while (read(s, buf, sizeof buf) > 0) {}
            _exit(0);
        }
        return WaitProgram(pid, 20000) == 0;
    }

    const passwd* m_nobody = nullptr;
    fs::path m_base;
    std::map<std::string, std::string> m_env;
    std::vector<pid_t> m_started;
};

}  // namespace

// Whatever stands at the lock file's name and cannot be used as a lock: the
// start tells why in a box and the log, makes no window, leaves what was
// planted alone and ends with 1 once the box is closed.
TEST_F(SingleInstance, ALockFileThatCannotBeUsedRefusesTheStartWithABox)
{
    struct Case {
        const char* name;
        std::string why;
        bool asNobody;
    };
    const Case cases[] = {
        {"fifo", "not a plain file", false},
        {"fifo-other-user", "not a plain file", true},
        {"link-to-missing-file", "a symbolic link", false},
        {"link-to-device", "a symbolic link", false},
        {"folder", "a folder", false},
        {"private-file-of-another-user", "a file of user 0 that this user may not write", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = Folder(c.name);
        const fs::path lock = dir + "/Tolvan.lock";
        const fs::path missing = m_base / (std::string(c.name) + "-elsewhere");
        const std::string kind = c.name;
        if (kind.starts_with("fifo"))
            ASSERT_EQ(mkfifo(lock.c_str(), 0644), 0);
        else if (kind == "link-to-missing-file")
            fs::create_symlink(missing, lock);
        else if (kind == "link-to-device")
            fs::create_symlink("/dev/null", lock);
        else if (kind == "folder")
            fs::create_directory(lock);
        else
            std::ofstream(lock) << "";  // root's, 0600 below
        if (kind.starts_with("private"))
            fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);

        const pid_t pid = Start(dir, c.asNobody);
        ASSERT_TRUE(WaitFor([&] { return Box(pid, kBoxTitle) != 0; }, 20000)) << "no box";
        EXPECT_EQ(Box(pid, "Tolvan"), 0u) << "a main window beside the box";
        ASSERT_TRUE(CloseBox(pid, kBoxTitle));
        EXPECT_EQ(WaitProgram(pid, 20000), 1);

        const std::vector<std::string> log = NewestLogLines(dir);
        EXPECT_EQ(CountLines(log, "single instance: " + lock.string() + " cannot be used (" + c.why + ")"), 1);
        EXPECT_EQ(CountLines(log, kMainWindowMade), 0) << "a main window was made";
        EXPECT_FALSE(fs::exists(missing)) << "the link was followed";
        const fs::file_status planted = fs::symlink_status(lock);
        EXPECT_EQ(planted.type(), kind.starts_with("fifo")   ? fs::file_type::fifo
                                  : kind.starts_with("link") ? fs::file_type::symlink
                                  : kind == "folder"         ? fs::file_type::directory
                                                             : fs::file_type::regular);
    }
}

// The lock file as a start of an earlier version left it, readable by all,
// opened for reading by an account that may only read the program folder
// and held there: by flock, shared or exclusive (a descriptor for reading
// takes either), or by a read lock. The owner's start runs all the same,
// and the file it locks is one only it may open.
TEST_F(SingleInstance, AnAccountThatMayOnlyReadTheFolderCannotRefuseTheOwnersStart)
{
    const struct {
        const char* name;
        Hold hold;
    } cases[] = {
        {"shared-flock", Hold::SharedFlock}, {"exclusive-flock", Hold::ExclusiveFlock}, {"read-lock", Hold::ReadLock}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = Folder(c.name);
        fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
        const fs::path lock = dir + "/Tolvan.lock";
        std::ofstream(lock) << "";
        fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                  fs::perms::others_read);
        struct stat planted {};
        ASSERT_EQ(lstat(lock.c_str(), &planted), 0);
        const pid_t holder = NobodyHolds(lock, c.hold);
        ASSERT_GT(holder, 0) << "the other user could not hold the lock file";

        const pid_t pid = Start(dir, false);
        ASSERT_NE(WaitForWindow(pid, 20000), 0u) << "the owner's start did not run";
        struct stat now {};
        ASSERT_EQ(lstat(lock.c_str(), &now), 0);
        EXPECT_EQ(now.st_mode & 07777, 0600u);
        EXPECT_EQ(now.st_uid, 0u);
        // A read lock keeps any write lock off that file: another file
        // takes its place.
        EXPECT_EQ(now.st_ino != planted.st_ino, c.hold == Hold::ReadLock);
        EXPECT_EQ(CountLines(NewestLogLines(dir), "is read-locked by a process that is no instance"),
                  c.hold == Hold::ReadLock ? 1 : 0);
        kill(pid, SIGTERM);
        EXPECT_EQ(WaitProgram(pid, 20000), 0);
        Stop(holder);
    }
}

// The lock held by a running instance of the other user, which this user's
// start cannot reach: the start says so in a box and the log and ends with
// 1; the running instance is not disturbed. Once it has died without any
// clean-up, this user's start runs, and the other user's is refused in turn.
TEST_F(SingleInstance, AnInstanceOfAnotherUserIsReportedAndADeadOneNeverBlocks)
{
    const std::string dir = Folder("app");
    const std::string unreachable = "single instance: Tolvan already runs from this program folder (" + dir +
                                    "/Tolvan.lock is locked) but cannot be reached";
    // Refused with a box while the other instance runs; the log of the
    // refused start.
    const auto refused = [&](bool asNobody) {
        WaitForNextSecond();  // a log file of its own
        const pid_t pid = Start(dir, asNobody);
        EXPECT_TRUE(WaitFor([&] { return Box(pid, kBoxTitle) != 0; }, 20000)) << "no box";
        EXPECT_EQ(Box(pid, "Tolvan"), 0u);
        EXPECT_TRUE(CloseBox(pid, kBoxTitle));
        EXPECT_EQ(WaitProgram(pid, 20000), 1);
        return NewestLogLines(dir);
    };

    const pid_t first = Start(dir, true);
    ASSERT_NE(WaitForWindow(first, 20000), 0u);
    const std::string firstLog = NewestLogFile(dir);
    std::vector<std::string> log = refused(false);
    EXPECT_EQ(CountLines(log, unreachable), 1);
    EXPECT_EQ(CountLines(log, kMainWindowMade), 0);
    EXPECT_EQ(WaitProgram(first, 0), -1) << "the other user's instance ended";
    EXPECT_EQ(CountLines(LogLines(firstLog), kActivated), 0);

    kill(first, SIGKILL);
    ASSERT_EQ(WaitProgram(first, 10000), 128 + SIGKILL);
    const pid_t runs = Start(dir, false);
    ASSERT_NE(WaitForWindow(runs, 20000), 0u) << "a start was blocked by another user's dead instance";
    log = refused(true);
    EXPECT_EQ(CountLines(log, unreachable), 1);
    EXPECT_EQ(WaitProgram(runs, 0), -1);
}

// Another user takes the socket name of root's instance before it starts.
// The instance listens on the next name; the other user's connection to it
// is dropped unheard; root's second start passes over the other user's
// listener and reaches the instance, which comes to the front once.
TEST_F(SingleInstance, ASocketNameTakenByAnotherUserNeverHearsActivate)
{
    const std::string dir = Folder("app");
    const std::string key = KeyOfRoot(dir);
    const fs::path heard = m_base / "heard-by-nobody";
    std::ofstream(heard) << "";
    fs::permissions(heard, fs::perms::all);
    ASSERT_GT(NobodyListens(key, heard), 0);

    const pid_t first = Start(dir, false);
    ASSERT_NE(WaitForWindow(first, 20000), 0u);
    const std::string firstLog = NewestLogFile(dir);
    EXPECT_EQ(CountLines(LogLines(firstLog),
                         "single instance: " + key + " is taken by another process, listening on " + key + "-2"),
              1);

    // The listener answers only its own user.
    ASSERT_TRUE(NobodyAsks(key + "-2")) << "the other user's connection was neither refused nor dropped";
    EXPECT_EQ(CountLines(LogLines(firstLog), kActivated), 0) << "the other user brought the window to the front";

    WaitForNextSecond();
    const pid_t second = Start(dir, false);
    EXPECT_EQ(WaitProgram(second, 20000), 0);
    EXPECT_TRUE(WaitFor([&] { return CountLines(LogLines(firstLog), kActivated) == 1; }, 10000))
        << "the first instance was not asked to the front";
    EXPECT_EQ(CountLines(NewestLogLines(dir), " is held by user " + std::to_string(m_nobody->pw_uid) +
                                                  ", not by this user's Tolvan; nothing is sent to it"),
              1);
    // What the other user's listener heard, once it has heard a probe sent
    // after the second start ended.
    const int probe = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr;
    const socklen_t len = AbstractAddress(key, addr);
    ASSERT_EQ(connect(probe, reinterpret_cast<sockaddr*>(&addr), len), 0);
    ASSERT_EQ(write(probe, "probe\n", 6), 6);
    close(probe);
    ASSERT_TRUE(WaitFor([&] { return ReadAll(heard).find("probe") != std::string::npos; }, 10000));
    EXPECT_EQ(ReadAll(heard), "probe\n") << "the other user's listener was told something";
    EXPECT_EQ(WaitProgram(first, 0), -1);
}
