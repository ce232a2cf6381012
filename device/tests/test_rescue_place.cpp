// Rescues and starts of installations, each a program folder of its own
// holding a copy of a small host of the real library, with the cradle
// simulator on a pseudo-terminal. The host reads one recording whose save
// fails (its BinData/ is a plain file) and ends as the client does, log
// switched off first: the recording is rescued into its installation's place
// under the user's data folder, or given up, and either is said.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/cradle/sim_process.h"
#include "tools/testing/shell_quote.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;
constexpr char kSn[] = "RESCUESN00000001";

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every line of text that starts with head, without it.
std::vector<std::string> After(const std::string& text, const std::string& head)
{
    std::vector<std::string> found;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1))
        found.push_back(text.substr(at + head.size(), text.find('\n', at) - at - head.size()));
    return found;
}

std::vector<fs::path> FilesUnder(const fs::path& dir, const std::string& extension)
{
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->path().extension() == extension)
            found.push_back(it->path());
    return found;
}

// The first line said on standard error with this head, without
// "lodravin: " and the head.
std::string Said(const std::string& err, const std::string& head)
{
    const auto lines = After(err, "lodravin: " + head);
    return lines.empty() ? std::string() : lines.front();
}

struct HostRun {
    int status = -1;
    std::string out;
    std::string err;
};

class Installations : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_root = fs::current_path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
        fs::remove_all(m_root);
        fs::create_directories(m_root);
    }
    void TearDown() override
    {
        m_sim.reset();
        if (!HasFailure())
            fs::remove_all(m_root);
    }

    // A program folder with a copy of the host; its BinData/ is a plain
    // file, so that every save fails.
    fs::path Program(const std::string& name)
    {
        const fs::path dir = m_root / name;
        fs::create_directories(dir);
        fs::copy_file(DLOPEN_HOST_PATH, dir / "dlopen_host", fs::copy_options::overwrite_existing);
        std::ofstream(dir / "BinData") << "not a folder";
        return dir;
    }

    // Runs the host of the program folder with the arguments; env replaces
    // the data folder's variables. wrapper, when given, is a shell command
    // line that runs the host itself: "$0" is the host, "$1" the port.
    HostRun Host(const fs::path& program, const std::string& args, const std::map<std::string, std::string>& env,
                 const std::string& wrapper = std::string())
    {
        static int runs = 0;
        const fs::path out = m_root / ("out." + std::to_string(++runs));
        const fs::path err = m_root / ("err." + std::to_string(runs));
        std::string command = "cd " + ShellQuote(program.string()) + " && env -u XDG_DATA_HOME";
        for (const auto& [key, value] : env)
            command += " " + key + "=" + ShellQuote(value);
        if (m_sim)
            command += " LODRAVIN_SYSFS=" + ShellQuote(m_sim->Ready("sysfs")) +
                       " LODRAVIN_DEVDIR=" + ShellQuote(m_sim->Ready("devdir"));
        const std::string host = ShellQuote((program / "dlopen_host").string());
        if (wrapper.empty())
            command += " " + host + " " + args;
        else
            command += " sh -c " + ShellQuote(wrapper) + " " + host + " " + ShellQuote(m_sim->Ready("port"));
        command += " > " + ShellQuote(out.string()) + " 2> " + ShellQuote(err.string());
        HostRun run;
        run.status = std::system(command.c_str());
        run.out = ReadAll(out);
        run.err = ReadAll(err);
        return run;
    }

    // A recording read by the program's host, whose save fails; the
    // simulator keeps the line until the next read.
    HostRun Read(const fs::path& program, const std::map<std::string, std::string>& env,
                 const std::string& more = std::string(), const std::string& wrapper = std::string())
    {
        m_sim = std::make_unique<cradle::SimProcess>();
        EXPECT_TRUE(m_sim->Start(CRADLE_SIM_PATH,
                                 {"--rate", "0", "--stay", "--sn", kSn, "--sysfs", (m_root / "sim").string()}));
        return Host(program, "read " + ShellQuote(m_sim->Ready("port")) + more, env, wrapper);
    }

    HostRun Start(const fs::path& program, const std::map<std::string, std::string>& env)
    {
        m_sim.reset();
        return Host(program, "start", env);
    }

    // The simulator's recording, kept from its last read.
    bool SameAsSent(const fs::path& file) { return ReadAll(file) == ReadAll(m_root / "sim" / "expected.bin"); }

    // The program's host read a recording whose save failed and ended.
    static void ExpectEnded(const HostRun& run)
    {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.out, "save " + std::to_string(ENOTDIR) + "\nreleased\n") << run.err;
    }

    fs::path m_root;
    std::unique_ptr<cradle::SimProcess> m_sim;
};

// One user, one data folder, two installations: a recording rescued by one
// goes back only into its own BinData/, at its own next start.
TEST_F(Installations, ARescueGoesBackOnlyToTheInstallationThatMadeIt)
{
    const fs::path a = Program("a");
    const fs::path b = Program("b");
    const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (m_root / "data").string()}};

    const HostRun read = Read(a, env);
    ExpectEnded(read);
    const fs::path rescued = Said(read.err, "Save File Rescued : ");
    ASSERT_EQ(FilesUnder(m_root / "data", ".bin"), std::vector<fs::path>{rescued}) << read.err;
    EXPECT_EQ(rescued.filename().string().rfind(std::string(kSn) + "_", 0), 0u) << rescued;
    EXPECT_TRUE(SameAsSent(rescued));
    const fs::path place = rescued.parent_path();
    EXPECT_EQ(place.parent_path(), m_root / "data" / "lodravin" / "rescued");
    EXPECT_EQ(fs::status(place).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(rescued).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(ReadAll(place / "program-folder"), fs::canonical(a).string() + "/\n");
    // Switched off before the end: the library's log has nothing of it.
    const std::string libraryLog = ReadAll(a / "log" / "PatchDll.log");
    EXPECT_EQ(libraryLog.find("Close ComPort"), std::string::npos) << libraryLog;
    EXPECT_EQ(libraryLog.find("Rescued"), std::string::npos) << libraryLog;

    // The other installation starts: it takes nothing, and makes no place.
    fs::remove(b / "BinData");
    const HostRun other = Start(b, env);
    EXPECT_EQ(other.status, 0) << other.err;
    EXPECT_EQ(other.err, "");
    EXPECT_TRUE(FilesUnder(b / "BinData", ".bin").empty());
    EXPECT_EQ(FilesUnder(m_root / "data", ".bin"), std::vector<fs::path>{rescued});
    EXPECT_EQ(std::distance(fs::directory_iterator(place.parent_path()), fs::directory_iterator()), 1);

    // Its own next start, with room: moved in, and said where it went.
    fs::remove(a / "BinData");
    const HostRun own = Start(a, env);
    EXPECT_EQ(own.status, 0) << own.err;
    const fs::path moved = a / "BinData" / rescued.filename();
    EXPECT_EQ(fs::path(Said(own.err, "Rescued File Moved : ")), fs::canonical(a) / "BinData" / rescued.filename());
    EXPECT_TRUE(SameAsSent(moved));
    EXPECT_TRUE(FilesUnder(m_root / "data", ".bin").empty());
    // The place's own log keeps both ends of the road.
    const std::string kept = ReadAll(place / "recordings.log");
    EXPECT_EQ(After(kept, "Save File Rescued : "), std::vector<std::string>{rescued.string()}) << kept;
    EXPECT_EQ(After(kept, "Rescued File Moved : "),
              std::vector<std::string>{(fs::canonical(a) / "BinData" / rescued.filename()).string()})
        << kept;
}

// Every file and folder under dir, with its owner and size.
std::vector<std::string> Tree(const fs::path& dir)
{
    std::vector<std::string> found;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st {};
        ::lstat(it->path().c_str(), &st);
        found.push_back(it->path().string() + " " + std::to_string(st.st_uid) + " " + std::to_string(st.st_size));
    }
    std::sort(found.begin(), found.end());
    return found;
}

// The data folder lies where other users write too (a folder of mode 1777),
// and another user made a level of the rescue place first: the rescue
// writes nothing there, a start takes nothing from there, and the loss is
// said.
TEST_F(Installations, APlaceThatAnotherUserMadeIsNeitherWrittenNorTaken)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to act as the user nobody";
    const fs::path a = Program("a");
    // Where this installation's place would be, learnt from a rescue of its
    // own.
    const HostRun first = Read(a, {{"XDG_DATA_HOME", (m_root / "learn").string()}});
    ExpectEnded(first);
    const std::string placeName = fs::path(Said(first.err, "Save File Rescued : ")).parent_path().filename();
    ASSERT_FALSE(placeName.empty()) << first.err;

    struct Case {
        const char* what;
        const char* data;         // the data folder, in the shared folder
        const char* byUser;       // made there first by this user
        const char* byNobody;     // then by nobody; $P is the place's name, $N a recording's, $A the program folder
        const char* byUserAfter;  // then by this user
        const char* why;          // said of the place
    };
    const Case cases[] = {
        {"the data folder is another user's", "theirs", "", "mkdir -m 0777 theirs", "", "a folder of another user"},
        {"lodravin/ is another user's", ".", "", "mkdir -m 0777 lodravin", "", "a folder of another user"},
        {"lodravin/ is a link to another user's folder", ".", "",
         "mkdir -p theirs/rescued/$P && truncate -s 32615174 theirs/rescued/$P/$N && ln -s theirs lodravin", "",
         "a symbolic link"},
        {"the place is another user's, named for this program folder, with a recording in it", ".",
         "mkdir -m 0711 lodravin && mkdir -m 1777 lodravin/rescued",
         "mkdir lodravin/rescued/$P && echo \"$A\" > lodravin/rescued/$P/program-folder && "
         "truncate -s 32615174 lodravin/rescued/$P/$N",
         "chmod 0700 lodravin lodravin/rescued", "a folder of another user"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Under /tmp, which the user nobody can reach whatever the test's
        // own folder is.
        std::string shared = "/tmp/lodravin-shared.XXXXXX";
        ASSERT_NE(::mkdtemp(shared.data()), nullptr);
        struct Removed {
            fs::path path;
            ~Removed() { fs::remove_all(path); }
        } removed{shared};
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        const std::string names = "umask 0 && cd " + ShellQuote(shared) + " && P=" + placeName + " N=" + kSn +
                                  "_VND01_USR0042_203001020304.bin A=" + ShellQuote(fs::canonical(a).string() + "/") +
                                  " && ";
        const auto run = [&](const std::string& as, const char* step) {
            const std::string command = as + "sh -c " + ShellQuote(names + step);
            return *step == '\0' || std::system(command.c_str()) == 0;
        };
        ASSERT_TRUE(run("", c.byUser));
        const std::string nobody = std::to_string(kNobody);
        ASSERT_TRUE(run("setpriv --reuid=" + nobody + " --regid=" + nobody + " --clear-groups ", c.byNobody));
        ASSERT_TRUE(run("", c.byUserAfter));
        const std::vector<std::string> before = Tree(shared);
        const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (fs::path(shared) / c.data).string()}};

        std::ofstream(a / "BinData") << "not a folder";
        const HostRun read = Read(a, env);
        ExpectEnded(read);
        EXPECT_NE(Said(read.err, "Rescue Place Unusable : ").find(" : " + std::string(c.why)), std::string::npos)
            << read.err;
        EXPECT_EQ(Said(read.err, "Save File Given Up : ").rfind(std::string(kSn) + "_", 0), 0u) << read.err;
        EXPECT_EQ(Tree(shared), before);

        // A start with room takes nothing from there.
        fs::remove(a / "BinData");
        const HostRun start = Start(a, env);
        EXPECT_EQ(start.status, 0) << start.err;
        EXPECT_TRUE(FilesUnder(a / "BinData", ".bin").empty());
        EXPECT_EQ(Tree(shared), before);
        fs::remove_all(a / "BinData");
    }
}

// A rescue killed part-way (the file size limit's signal ends the program as
// a kill would) leaves its partial file; the installation's next start
// removes it and says so.
TEST_F(Installations, APartialRescueLeftByAKillIsRemovedAtTheNextStart)
{
    const fs::path a = Program("a");
    const std::map<std::string, std::string> env = {{"XDG_DATA_HOME", (m_root / "data").string()}};
    const HostRun killed = Read(a, env, " --file-limit 1048576");
    EXPECT_NE(killed.status, 0);
    EXPECT_EQ(killed.out, "save " + std::to_string(ENOTDIR) + "\n");
    const auto parts = FilesUnder(m_root / "data", ".part");
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(fs::file_size(parts[0]), 1048576u);
    EXPECT_TRUE(FilesUnder(m_root / "data", ".bin").empty());

    fs::remove(a / "BinData");
    const HostRun start = Start(a, env);
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_FALSE(fs::exists(fs::symlink_status(parts[0])));
    EXPECT_EQ(Said(start.err, "Rescue Part Removed : "), parts[0].string()) << start.err;
    EXPECT_EQ(After(ReadAll(parts[0].parent_path() / "recordings.log"), "Rescue Part Removed : "),
              std::vector<std::string>{parts[0].string()});
    EXPECT_TRUE(FilesUnder(a / "BinData", ".bin").empty());
}

// The rescue cannot be written: the recording is lost, and standard error
// says so though the library's log is switched off.
TEST_F(Installations, ARescueThatCannotBeWrittenIsSaidLost)
{
    const fs::path a = Program("a");
    const fs::path plain = m_root / "plain-file";
    std::ofstream(plain) << "a file";
    const fs::path data = m_root / "data";
    fs::create_directories(data / "lodravin");
    fs::permissions(data / "lodravin", fs::perms::owner_all);
    std::ofstream(data / "lodravin" / "rescued") << "a file";
    const fs::path open = m_root / "open";
    fs::create_directories(open / "lodravin" / "rescued");
    fs::permissions(open / "lodravin", fs::perms::owner_all);
    fs::permissions(open / "lodravin" / "rescued", fs::perms::all);
    // The disk is full: the data folder is a small file system in a mount
    // namespace of the host's own; the partial files it holds after the
    // host are listed beside it.
    const fs::path small = m_root / "small";
    const std::string fullDisk =
        "exec unshare -m --propagation private sh -c " +
        ShellQuote("mount -t tmpfs -o size=8m tmpfs \"$XDG_DATA_HOME\" && \"$0\" read \"$1\"; rc=$?; "
                   "find \"$XDG_DATA_HOME\" -name '*.part' > \"$XDG_DATA_HOME.parts\"; exit $rc") +
        " \"$0\" \"$1\"";
    struct Case {
        const char* what;
        std::map<std::string, std::string> env;
        bool fullDisk;
        std::string said;  // before the loss
    };
    const Case cases[] = {
        {"no usable home folder",
         {{"HOME", plain.string()}},
         false,
         "Rescue Place Unusable : " + plain.string() + "/.local/share : Not a directory"},
        {"rescued/ is a plain file",
         {{"XDG_DATA_HOME", data.string()}},
         false,
         "Rescue Place Unusable : " + data.string() + "/lodravin/rescued/ : not a folder"},
        {"rescued/ is open to other users",
         {{"XDG_DATA_HOME", open.string()}},
         false,
         "Rescue Place Unusable : " + open.string() + "/lodravin/rescued/ : open to other users (mode 0777)"},
        {"the disk is full",
         {{"XDG_DATA_HOME", small.string()}},
         true,
         "Save File Error : rescue : No space left on device"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.fullDisk && geteuid() != 0) {
            std::printf("%s: skipped, needs root for a mount namespace\n", c.what);
            continue;
        }
        fs::create_directories(small);
        const HostRun read = Read(a, c.env, std::string(), c.fullDisk ? fullDisk : std::string());
        ExpectEnded(read);
        EXPECT_NE(read.err.find("lodravin: " + c.said + "\n"), std::string::npos) << read.err;
        const std::string lost = Said(read.err, "Save File Given Up : ");
        EXPECT_EQ(lost.rfind(std::string(kSn) + "_", 0), 0u) << read.err;
        EXPECT_NE(lost.find(" : Not a directory"), std::string::npos) << lost;
        if (c.fullDisk) {
            EXPECT_EQ(ReadAll(m_root / "small.parts"), "");
        }
        EXPECT_TRUE(FilesUnder(data, ".bin").empty());
        EXPECT_TRUE(fs::is_empty(open / "lodravin" / "rescued"));
    }
}

}  // namespace
