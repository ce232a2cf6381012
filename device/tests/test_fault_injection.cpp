// Faults that are rare in the field, injected from outside: the test program
// runs with a preloaded shim that makes malloc or pthread_create fail on
// demand, against the real library, a real pseudo-terminal and the cradle
// simulator. Whatever fails while a save starts or runs, the process lives,
// no wait spins for ever, and the recording waits in memory for the next
// attempt.

#include "device/tests/link_fixture.h"
#include "tools/testing/restart_main.h"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iterator>

using namespace link_test;

namespace {

const fs::path& ControlFile()
{
    static const fs::path file = ProgramDir() / "fault-control";
    return file;
}

class Faults : public LinkTest {
protected:
    void TearDown() override
    {
        Disarm();
        LinkTest::TearDown();
    }
    static void Arm(const std::string& line) { std::ofstream(ControlFile()) << line << "\n"; }
    static void Disarm() { fs::remove(ControlFile()); }

    // Docks the simulator's patch and starts its transfer.
    void StartTransfer(const std::string& sn)
    {
        StartSim({"--rate", "0", "--stay", "--sn", sn});
        OpenAndDock();
    }
    // The transfer has ended in a save, and the save has ended.
    static void WaitForSaveOutcome()
    {
        ASSERT_TRUE(WaitUntil([] { return PatchDll_GetState() >= 5 && PatchDll_StopReceive() != -1; }, 300s))
            << PatchDll_GetState();
    }
    static bool Logged(const std::string& line)
    {
        const auto lines = LogMessages();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
};

TEST_F(Faults, ASaveThatCannotStartOrRunWaitsAndIsSavedWhenItCan)
{
    struct Case {
        const char* what;
        const char* fault;         // armed for the transfer's save
        const char* faultOnRetry;  // armed for an attempt the host asks for, if any
        int error;
        const char* logged;
    };
    const Case cases[] = {
        {"no thread for the save", "pthread_create ldv-parse", "pthread_create", EAGAIN,
         "Save File Error : Resource temporarily unavailable"},
        {"no memory for the save thread", "malloc ldv-parse", nullptr, ENOMEM, "Save File Error : std::bad_alloc"},
        {"no memory on the save thread", "malloc ldv-save", "malloc ldv-save", ENOMEM,
         "Save File Error : std::bad_alloc"},
    };
    int run = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(ProgramDir() / "BinData");
        StartTransfer("FAULTSN00000000" + std::to_string(++run));
        Arm(c.fault);
        ASSERT_EQ(PatchDll_StartReceive(), 0);
        WaitForSaveOutcome();
        EXPECT_EQ(PatchDll_StopReceive(), c.error);
        EXPECT_EQ(PatchDll_GetState(), 5);
        EXPECT_TRUE(Recordings().empty());
        EXPECT_TRUE(Logged(c.logged));

        if (c.faultOnRetry) {
            // Asked again while it still fails: the same answer, the process
            // lives.
            Arm(c.faultOnRetry);
            EXPECT_EQ(PatchDll_StartReceive(), -1);
            WaitForSaveOutcome();
            EXPECT_EQ(PatchDll_StopReceive(), c.error);
            EXPECT_TRUE(Recordings().empty());
        }

        Disarm();
        EXPECT_EQ(PatchDll_StartReceive(), -1);
        WaitForSaveOutcome();
        EXPECT_EQ(PatchDll_StopReceive(), 0);
        const auto files = Recordings();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(SameFiles(files[0], m_sim.Ready("expected")));
        EXPECT_EQ(PatchDll_CloseComPort(), 0);
        EXPECT_EQ(PatchDll_Release(), 0);
        EXPECT_EQ(PatchDll_Init(), 0);
        m_sim.Terminate();
    }
}

// A held recording and no thread, no memory for any save thread: the host's
// end still returns, and its last attempt (on the host's own thread) saves it.
TEST_F(Faults, TheEndReturnsAndSavesWhatWaits)
{
    StartTransfer("FAULTSN000000009");
    Arm("pthread_create");
    ASSERT_EQ(PatchDll_StartReceive(), 0);
    WaitForSaveOutcome();
    ASSERT_EQ(PatchDll_StopReceive(), EAGAIN);
    EXPECT_EQ(PatchDll_CloseComPort(), 0);
    EXPECT_EQ(PatchDll_Release(), 0);
    Disarm();
    const auto files = Recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(SameFiles(files[0], m_sim.Ready("expected")));
    EXPECT_EQ(PatchDll_Init(), 0);
}

// The program file is moved away while the program runs (an update replaces
// it): recordings still go to BinData/ of the folder it was started from.
TEST_F(Faults, TheProgramFolderIsTheOneItStartedFrom)
{
    const fs::path self = fs::canonical("/proc/self/exe");
    const fs::path moved = m_dir / "moved" / self.filename();
    fs::create_directories(moved.parent_path());
    fs::rename(self, moved);
    struct Back {
        fs::path from, to;
        ~Back() { fs::rename(from, to); }
    } back{moved, self};
    ASSERT_EQ(fs::canonical("/proc/self/exe"), moved);

    StartTransfer("FAULTSN000000010");
    ASSERT_EQ(PatchDll_StartReceive(), 0);
    WaitForSaveOutcome();
    EXPECT_EQ(PatchDll_StopReceive(), 0);
    const auto files = Recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(SameFiles(files[0], m_sim.Ready("expected")));
    EXPECT_FALSE(fs::exists(moved.parent_path() / "BinData"));
    EXPECT_FALSE(fs::exists(moved.parent_path() / "log"));
}

// A program that cannot tell its own folder (its file removed before the
// library was loaded): nothing is written into the current folder instead; the
// save fails with its reason, the recording waits, and the release rescues
// it into the user's data folder, in the place of no installation.
TEST_F(Faults, WithoutTheProgramFolderNothingGoesToTheCurrentFolder)
{
    StartSim({"--rate", "0", "--stay", "--sn", "FAULTSN000000011"});
    const fs::path host = m_dir / "host" / "dlopen_host";
    const fs::path cwd = m_dir / "cwd";
    const fs::path data = m_dir / "xdg";
    fs::create_directories(host.parent_path());
    fs::create_directories(cwd);
    fs::copy_file(DLOPEN_HOST_PATH, host);
    const fs::path out = m_dir / "out.txt";
    const std::string command = "cd '" + cwd.string() + "' && XDG_DATA_HOME='" + data.string() + "' '" + host.string() +
                                "' read '" + m_sim.Ready("port") + "' --unlink-self > '" + out.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream in(out);
    const std::string printed((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(printed, "save " + std::to_string(ENOENT) + "\nreleased\n");
    EXPECT_TRUE(fs::is_empty(cwd));
    std::vector<fs::path> rescued;
    for (const auto& entry : fs::recursive_directory_iterator(data / "lodravin" / "rescued"))
        if (entry.path().extension() == ".bin")
            rescued.push_back(entry.path());
    ASSERT_EQ(rescued.size(), 1u);
    EXPECT_EQ(rescued[0].filename().string().rfind("FAULTSN000000011_", 0), 0u) << rescued[0];
    EXPECT_TRUE(SameFiles(rescued[0], m_sim.Ready("expected")));
}

}  // namespace

int main(int argc, char** argv)
{
    // The simulator and other programs the tests start run without the shim.
    if (!RunUnderFaultShim(FAULT_SHIM_PATH, ControlFile().string(), argc, argv))
        return 1;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
