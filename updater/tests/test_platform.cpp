/*
 * Tests the two process helpers against real processes: StartProgramDetached, for its folder,
 * arguments, session and the 0 it gives when the program is missing, and FindProcessByName, for
 * exact name matches. The Scratch fixture copies /bin/sleep under chosen names into a scratch
 * folder, starts each copy detached, and waits until /proc shows the copy as the process's
 * executable, so that a search right after sees it. TearDown kills and reaps every process the
 * fixture started.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "common/text_codec.h"
#include "updater/process_find.h"
#include "updater/program_start.h"
#include "updater/tests/test_files.h"

namespace fs = std::filesystem;

namespace {

class Scratch : public testing::Test {
protected:
    void TearDown() override
    {
        for (int pid : m_started) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }

    // A copy of sleep under the given name, started detached for a minute.
    int StartSleeperNamed(const std::string& name)
    {
        const fs::path copy = m_dir / name;
        fs::copy_file("/bin/sleep", copy);
        fs::permissions(copy, fs::perms::owner_all);
        // A pid of 0 or less means the start failed; it is returned as it is for the caller's
        // ASSERT and is not recorded.
        const int pid = StartProgramDetached(Utf8ToWide(copy.string()), {L"60"}, Utf8ToWide(m_dir.string()));
        if (pid > 0)
            m_started.push_back(pid);
        // The new process carries its own executable once exec has happened.
        for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe") != copy; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Gives the pid even if the wait of up to 200 × 5 ms = 1 s ran out.
        return pid;
    }

    test_files::ScratchDir m_scratch{"updater_platform"};
    // Declared after m_scratch, so the folder it refers to exists by the time the reference is
    // bound.
    const fs::path& m_dir = m_scratch.Path();
    std::vector<int> m_started;
};

using FindProcess = Scratch;

TEST_F(FindProcess, ComparesTheExecutableNameExactly)
{
    // The pid suffix keeps the name apart from processes of other runs; lower differs only in the
    // case of its first letter.
    const std::string name = "TolvanProbe" + std::to_string(getpid());
    std::string lower = name;
    lower[0] = 't';

    EXPECT_EQ(FindProcessByName(Utf8ToWide(name)), 0);
    const int lowerPid = StartSleeperNamed(lower);
    ASSERT_GT(lowerPid, 0);
    EXPECT_EQ(FindProcessByName(Utf8ToWide(name)), 0);
    EXPECT_EQ(FindProcessByName(Utf8ToWide(lower)), lowerPid);
    // A prefix of the name, with its last character dropped, does not match.
    EXPECT_EQ(FindProcessByName(Utf8ToWide(name.substr(0, name.size() - 1))), 0);

    const int pid = StartSleeperNamed(name);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(FindProcessByName(Utf8ToWide(name)), pid);
}

TEST_F(FindProcess, FindsAProcessNamedTolvan)
{
    ASSERT_GT(StartSleeperNamed("Tolvan"), 0);
    EXPECT_NE(FindProcessByName(L"Tolvan"), 0);
}

TEST_F(FindProcess, ProgramReplacedWhileRunningStillCounts)
{
    const std::string name = "TolvanGone" + std::to_string(getpid());
    const int pid = StartSleeperNamed(name);
    ASSERT_GT(pid, 0);
    // The executable file is deleted while the process runs, and the process is still found.
    fs::remove(m_dir / name);
    EXPECT_EQ(FindProcessByName(Utf8ToWide(name)), pid);
}

TEST_F(FindProcess, EndedProcessNotYetReapedDoesNotCount)
{
    // A script keeps its own name only as the process name; once it has ended
    // and waits to be reaped, nothing of it is running.
    const std::string name = "TolvanEnded" + std::to_string(getpid());
    const fs::path script = m_dir / name;
    std::ofstream(script) << "#!/bin/sh\nexit 0\n";
    fs::permissions(script, fs::perms::owner_all);
    const int pid = StartProgramDetached(Utf8ToWide(script.string()), {}, Utf8ToWide(m_dir.string()));
    ASSERT_GT(pid, 0);
    siginfo_t info{};
    // WNOWAIT waits for the exit but leaves the process unreaped, so it stays a zombie during the
    // search; waitpid reaps it afterwards.
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(FindProcessByName(Utf8ToWide(name)), 0);
    waitpid(pid, nullptr, 0);
}

using StartProgram = Scratch;

TEST_F(StartProgram, RunsDetachedInItsOwnSessionInTheGivenFolder)
{
    // A folder with a non-ASCII name, passed with a trailing "/", checks that both reach the
    // child's working directory.
    const fs::path folder = m_dir / "程序";
    fs::create_directories(folder);
    const fs::path script = folder / "probe";
    const fs::path report = m_dir / "report.txt";
    std::ofstream(script) << "#!/bin/sh\n"
                             "{ pwd; echo \"$@\"; ps -o sid= -p $$ | tr -d ' '; echo $$; } > "
                          << report << ".part && mv " << report << ".part " << report << "\n";
    fs::permissions(script, fs::perms::owner_all);

    const int pid =
        StartProgramDetached(Utf8ToWide(script.string()), {L"-s", L"a b"}, Utf8ToWide(folder.string()) + L"/");
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(report);
    std::string cwd, args, sid, self;
    std::getline(in, cwd);
    std::getline(in, args);
    std::getline(in, sid);
    std::getline(in, self);
    EXPECT_EQ(cwd, folder.string());
    EXPECT_EQ(args, "-s a b");
    // A session id equal to the script's own pid means the program leads a new session.
    EXPECT_EQ(sid, self);
    EXPECT_EQ(self, std::to_string(pid));
}

TEST_F(StartProgram, MissingProgramGivesZero)
{
    // A program that does not exist gives 0, not a pid.
    EXPECT_EQ(StartProgramDetached(Utf8ToWide((m_dir / "missing").string()), {}, Utf8ToWide(m_dir.string())), 0);
}

}  // namespace
