// Saves that fail on real file systems: a small tmpfs mounted over BinData/
// (in the test program's own mount namespace) that fills up or is read-only,
// and a save killed part-way. The recording is never lost: it waits in
// memory until a later attempt writes the whole file, byte for byte.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "device/dll_log.h"
#include "device/lodravin.h"
#include "device/proto.h"
#include "device/rec_file.h"
#include "device/tests/device_harness.h"

namespace {

namespace fs = std::filesystem;
using cradle::DeviceProfile;
using cradle::TransferFrames;

const char kPrefix[] = "LD2412000001_VND01_USR0042_";

std::vector<fs::path> PartFiles()
{
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(harness::BinDataDir()))
        if (entry.path().extension() == ".part")
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

void WaitForSave()
{
    ASSERT_TRUE(harness::WaitFor([] { return PatchDll_StopReceive() != -1; }));
}

// A whole transfer of the profile's patch through the receive callback,
// ended by the check frame that starts the save; waits for the save.
void Transfer(const DeviceProfile& profile)
{
    harness::PortOpened();
    harness::Dock(profile);
    ASSERT_EQ(PatchDll_GetState(), 2);
    ASSERT_EQ(PatchDll_StartReceive(), 0);
    const TransferFrames frames(profile);
    harness::Stream(frames, 0, frames.Count() - 1);
    harness::Send([](uint8_t* f) { return cradle::BuildCheckFrame(f); });
    WaitForSave();
}

bool ExpectedPrefix(const DeviceProfile& profile, const fs::path& path)
{
    const std::string bytes = harness::ReadFile(path);
    std::string expected;
    cradle::StreamExpectedFile(profile, [&](const uint8_t* data, size_t n) {
        if (expected.size() < bytes.size())
            expected.append(reinterpret_cast<const char*>(data), n);
    });
    return bytes.size() <= expected.size() && expected.compare(0, bytes.size(), bytes) == 0;
}

std::string LogText()
{
    Log_Close();
    const std::string text = harness::ReadFile(Log_FilePath());
    Log_Open();  // empties it: each case reads only its own lines
    return text;
}

class SaveFailure : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!std::getenv("ECG_TEST_IN_MOUNTNS"))
            GTEST_SKIP() << "needs root for a private mount namespace";
        harness::Fresh();
        m_dir = harness::BinDataDir().string();
        fs::create_directories(m_dir);
    }
    void TearDown() override
    {
        PatchDll_Release();
        if (m_mounted)
            ::umount2(m_dir.c_str(), MNT_DETACH);
    }
    void Mount(unsigned long flags, const char* options)
    {
        fs::create_directories(m_dir);
        ASSERT_EQ(::mount("tmpfs", m_dir.c_str(), "tmpfs", flags, options), 0) << std::strerror(errno);
        m_mounted = true;
    }
    std::string m_dir;
    bool m_mounted = false;
};

TEST_F(SaveFailure, TheRecordingWaitsUntilTheFolderTakesItWhole)
{
    struct Case {
        const char* what;
        const char* options;  // the small file system
        bool readOnly;
        int error;
        const char* logged;
        bool otherPatchMeanwhile;  // lifted, another docked and its frames sent
    };
    const Case cases[] = {
        {"disk full", "size=8m", false, ENOSPC, "Save File Error : No space left on device", true},
        {"read-only folder", "size=64m", true, EROFS, "Save File Error : Read-only file system", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness::Fresh();
        Mount(0, c.options);
        if (c.readOnly)
            Mount(MS_REMOUNT | MS_RDONLY, c.options);
        DeviceProfile profile;
        Transfer(profile);

        // The failure is told and the recording kept; of the file only
        // what fitted is there, under its temporary name.
        EXPECT_EQ(PatchDll_StopReceive(), c.error);
        EXPECT_EQ(PatchDll_GetState(), 5);
        EXPECT_TRUE(harness::Recordings().empty());
        const auto parts = PartFiles();
        if (c.readOnly) {
            EXPECT_TRUE(parts.empty());
        } else {
            ASSERT_EQ(parts.size(), 1u);
            EXPECT_GT(fs::file_size(parts[0]), 0u);
            EXPECT_TRUE(ExpectedPrefix(profile, parts[0]));
        }
        EXPECT_NE(LogText().find(c.logged), std::string::npos);

        if (c.otherPatchMeanwhile) {
            // Lifted; another patch docks and sends records and a check: none
            // of it reaches the waiting recording, nothing is acknowledged.
            const uint8_t off[] = {0x00};
            uint8_t frame[16];
            harness::FeedFrame(frame, cradle::BuildFrame(0x85, off, 1, frame));
            EXPECT_EQ(PatchDll_GetState(), 1);
            DeviceProfile other;
            other.deviceSn = "OTHER00000000002";
            other.seed = 5;
            harness::Dock(other);
            EXPECT_EQ(PatchDll_GetState(), 2);
            const TransferFrames frames(other);
            harness::Stream(frames, frames.FirstRecordFrame(), frames.FirstRecordFrame() + 3000);
            harness::TakeTx();
            harness::Send([](uint8_t* f) { return cradle::BuildCheckFrame(f); });
            EXPECT_TRUE(harness::TakeTx().empty());
            // Asked again while still full: fails again, the partial file
            // keeps its bytes, no transfer starts.
            const uintmax_t size = fs::file_size(parts.at(0));
            EXPECT_EQ(PatchDll_StartReceive(), -1);
            WaitForSave();
            EXPECT_EQ(PatchDll_StopReceive(), c.error);
            EXPECT_EQ(PatchDll_GetState(), 2);
            EXPECT_EQ(PartFiles(), parts);
            EXPECT_EQ(fs::file_size(parts[0]), size);
        }

        // Room made: the next request writes the whole file under its name.
        Mount(MS_REMOUNT, "size=64m");
        EXPECT_EQ(PatchDll_StartReceive(), -1);
        WaitForSave();
        EXPECT_EQ(PatchDll_StopReceive(), 0);
        const auto files = harness::Recordings();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].filename().string().rfind(kPrefix, 0), 0u) << files[0];
        std::string why;
        EXPECT_TRUE(cradle::FileMatchesExpected(profile, files[0].string(), &why)) << why;
        EXPECT_TRUE(PartFiles().empty());
        EXPECT_NE(LogText().find("Save File Successfully"), std::string::npos);
        // Still docked: the saved state; the other patch: a transfer starts.
        EXPECT_EQ(PatchDll_GetState(), c.otherPatchMeanwhile ? 2 : 6);
        if (c.otherPatchMeanwhile) {
            EXPECT_EQ(PatchDll_StartReceive(), 0);
        }
        ::umount2(m_dir.c_str(), MNT_DETACH);
        m_mounted = false;
    }
}

// The library is released while a recording waits: the release tries its
// save a last time.
TEST_F(SaveFailure, ReleaseTriesTheWaitingSaveOnceMore)
{
    Mount(0, "size=8m");
    DeviceProfile profile;
    Transfer(profile);
    ASSERT_EQ(PatchDll_StopReceive(), ENOSPC);
    Mount(MS_REMOUNT, "size=64m");
    EXPECT_EQ(PatchDll_Release(), 0);
    EXPECT_EQ(PatchDll_StopReceive(), 0);
    const auto files = harness::Recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(cradle::FileMatchesExpected(profile, files[0].string()));
}

// A program killed part-way through a save (here by the file size limit,
// whose signal ends it like a kill) leaves its temporary file; a later save
// of the same recording name never overwrites it.
TEST(KilledSave, ItsPartStaysUntouched)
{
    harness::Fresh();
    DeviceProfile profile;
    Transfer(profile);
    ASSERT_EQ(PatchDll_GetState(), 6);
    ASSERT_EQ(harness::Recordings().size(), 1u);

    constexpr rlim_t kLimit = 1 << 20;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The same recording saved again, on this thread only.
        Session().bLogEnabled.store(0);
        ::signal(SIGXFSZ, SIG_DFL);
        const rlimit limit{kLimit, kLimit};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Session().nSaveThreads.fetch_add(1);
        Rec_SaveThreadProc();
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    const auto parts = PartFiles();
    ASSERT_EQ(parts.size(), 1u);
    EXPECT_EQ(fs::file_size(parts[0]), kLimit);
    EXPECT_TRUE(ExpectedPrefix(profile, parts[0]));
    const std::string left = harness::ReadFile(parts[0]);

    // Saved once more by this program: a name of its own, the left file
    // untouched.
    Session().nSaveThreads.fetch_add(1);
    Rec_SaveThreadProc();
    EXPECT_EQ(PatchDll_StopReceive(), 0);
    EXPECT_EQ(harness::Recordings().size(), 2u);
    EXPECT_EQ(PartFiles(), parts);
    EXPECT_TRUE(harness::ReadFile(parts[0]) == left);
    PatchDll_Release();
}

}  // namespace
