// Saves that fail on real file systems: a small tmpfs mounted over BinData/
// (in the test program's own mount namespace) that fills up or is read-only,
// and a save killed part-way. The recording is never lost: it waits in
// memory until a later attempt writes the whole file, byte for byte.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <vector>

#include "device/dll_log.h"
#include "device/lodravin.h"
#include "device/proto.h"
#include "device/rec_file.h"
#include "device/rescue_place.h"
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

// The waiting recording asked for again: it is saved, whole, and is the only
// recording.
void ExpectSavedOnRequest(const DeviceProfile& profile)
{
    EXPECT_EQ(PatchDll_StartReceive(), -1);
    WaitForSave();
    EXPECT_EQ(PatchDll_StopReceive(), 0);
    const auto files = harness::Recordings();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].filename().string().rfind(kPrefix, 0), 0u) << files[0];
    std::string why;
    EXPECT_TRUE(cradle::FileMatchesExpected(profile, files[0].string(), &why)) << why;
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
        ExpectSavedOnRequest(profile);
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

// The host closes the port or releases the library while a recording waits:
// each tries its save once more (the close on a save thread of its own).
TEST_F(SaveFailure, CloseAndReleaseTryTheWaitingSaveOnceMore)
{
    for (const bool release : {false, true}) {
        SCOPED_TRACE(release ? "release" : "close");
        harness::Fresh();
        Mount(0, "size=8m");
        DeviceProfile profile;
        Transfer(profile);
        ASSERT_EQ(PatchDll_StopReceive(), ENOSPC);
        Mount(MS_REMOUNT, "size=64m");
        if (release) {
            EXPECT_EQ(PatchDll_Release(), 0);
        } else {
            EXPECT_EQ(PatchDll_CloseComPort(), 0);
            WaitForSave();
            EXPECT_EQ(PatchDll_StopReceive(), 0);
        }
        const auto files = harness::Recordings();
        ASSERT_EQ(files.size(), 1u);
        EXPECT_TRUE(cradle::FileMatchesExpected(profile, files[0].string()));
        EXPECT_TRUE(PartFiles().empty());
        ::umount2(m_dir.c_str(), MNT_DETACH);
        m_mounted = false;
    }
}

// The recordings in this installation's rescue place, and what is left of
// a rescue.
std::vector<fs::path> Rescued()
{
    std::vector<fs::path> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(RescuePlace_Path(), ec))
        if (entry.path().extension() == ".bin" || entry.path().extension() == ".part")
            found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

// The path that the log's lines with this head give, joined (a long one
// goes on several lines).
std::string PathLogged(const std::string& log, const std::string& head)
{
    std::string path;
    for (size_t at = log.find(head); at != std::string::npos; at = log.find(head, at + 1)) {
        std::string piece = log.substr(at + head.size(), log.find('\n', at) - at - head.size());
        if (!piece.empty() && piece.back() == '\r')
            piece.pop_back();
        path += piece;
    }
    return path;
}

// A recording that BinData/ still cannot take when the library is released is
// written whole into the installation's rescue place, the logs say where, and
// the first start that finds room moves it into BinData/, where the host's
// scan lists it.
TEST_F(SaveFailure, AtTheEndItIsRescuedAndTheNextStartMovesItIn)
{
    struct Case {
        const char* what;
        bool readOnly;
        const char* waits;     // the reason a start without room logs
        bool movedByNextSave;  // else by the next start
    };
    const Case cases[] = {
        {"disk full, moved in when the next recording is saved", false, "No space left on device", true},
        {"read-only folder, moved in at the next start", true, "Read-only file system", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness::Fresh();
        fs::remove_all(RescuePlace_Path());
        Mount(0, "size=8m");
        if (c.readOnly)
            Mount(MS_REMOUNT | MS_RDONLY, "size=8m");
        DeviceProfile profile;
        Transfer(profile);
        ASSERT_NE(PatchDll_StopReceive(), 0);

        EXPECT_EQ(PatchDll_Release(), 0);
        const auto rescued = Rescued();
        ASSERT_EQ(rescued.size(), 1u);
        const std::string name = rescued[0].filename().string();
        EXPECT_EQ(name.rfind(kPrefix, 0), 0u) << name;
        EXPECT_TRUE(cradle::FileMatchesExpected(profile, rescued[0].string()));
        EXPECT_EQ((fs::status(RescuePlace_Path()).permissions() & fs::perms::all), fs::perms::owner_all);
        EXPECT_EQ((fs::status(rescued[0]).permissions() & fs::perms::all),
                  fs::perms::owner_read | fs::perms::owner_write);
        EXPECT_EQ(PathLogged(harness::ReadFile(Log_FilePath()), "Save File Rescued : "), rescued[0].string());
        // What the failed attempts wrote is gone; nothing is in BinData/.
        EXPECT_TRUE(fs::is_empty(m_dir));

        // A start while BinData/ still has no room: it waits, and says so
        // once a log is open.
        PatchDll_Init();
        EXPECT_TRUE(harness::Recordings().empty());
        EXPECT_EQ(Rescued(), rescued);
        EXPECT_TRUE(fs::is_empty(m_dir));
        harness::PortOpened();
        EXPECT_NE(LogText().find("Rescued File Waits : " + name + " : " + c.waits), std::string::npos);

        Mount(MS_REMOUNT, "size=96m");
        DeviceProfile other;
        other.deviceSn = "OTHER00000000003";
        other.seed = 7;
        if (c.movedByNextSave) {
            // The folder takes the next recording: the one waiting follows
            // before the host hears of the save.
            Transfer(other);
            ASSERT_EQ(PatchDll_StopReceive(), 0);
        } else {
            PatchDll_Release();
            PatchDll_Init();
        }
        const auto files = harness::Recordings();
        ASSERT_EQ(files.size(), c.movedByNextSave ? 2u : 1u);
        EXPECT_EQ(files[0].filename(), name);
        EXPECT_TRUE(cradle::FileMatchesExpected(profile, files[0].string()));
        if (c.movedByNextSave) {
            EXPECT_TRUE(cradle::FileMatchesExpected(other, files[1].string()));
        }
        EXPECT_TRUE(Rescued().empty());
        EXPECT_TRUE(PartFiles().empty());
        if (!c.movedByNextSave)
            harness::PortOpened();
        EXPECT_EQ(PathLogged(LogText(), "Rescued File Moved : "), files[0].string());
        // Port openings empty the library's log; the place's own log keeps
        // where the recording went.
        harness::PortOpened();
        const std::string kept = harness::ReadFile(RescuePlace_Path() + "recordings.log");
        EXPECT_EQ(PathLogged(kept, "Save File Rescued : "), rescued[0].string()) << kept;
        EXPECT_EQ(PathLogged(kept, "Rescued File Moved : "), files[0].string()) << kept;
        ::umount2(m_dir.c_str(), MNT_DETACH);
        m_mounted = false;
    }
}

// The process ends without a release (the host calls exit(), as Qt does when
// its display is lost): the exit makes the last attempt, and rescues what
// BinData/ cannot take.
TEST_F(SaveFailure, AnExitWithoutReleaseSavesOrRescuesIt)
{
    struct Case {
        const char* what;
        bool roomAtExit;
    };
    const Case cases[] = {{"still full", false}, {"room made", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness::Fresh();
        fs::remove_all(RescuePlace_Path());
        Mount(0, "size=8m");
        DeviceProfile profile;
        Transfer(profile);
        ASSERT_EQ(PatchDll_StopReceive(), ENOSPC);
        if (c.roomAtExit)
            Mount(MS_REMOUNT, "size=64m");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            std::exit(0);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        const auto where = c.roomAtExit ? harness::Recordings() : Rescued();
        ASSERT_EQ(where.size(), 1u);
        EXPECT_TRUE(cradle::FileMatchesExpected(profile, where[0].string()));
        EXPECT_TRUE(PartFiles().empty());
        if (c.roomAtExit) {
            EXPECT_TRUE(Rescued().empty());
        } else {
            EXPECT_TRUE(harness::Recordings().empty());
            EXPECT_EQ(PathLogged(harness::ReadFile(Log_FilePath()), "Save File Rescued : "), where[0].string());
        }
        // This process still holds its own copy; it is released here.
        Session().bRecordHeld.store(0);
        Rec_ForgetPart();
        ::umount2(m_dir.c_str(), MNT_DETACH);
        m_mounted = false;
    }
}

// Standard error into a file while the object lives.
class StderrCaught {
public:
    explicit StderrCaught(const fs::path& file) : m_file(file), m_saved(::dup(STDERR_FILENO))
    {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~StderrCaught() { Restore(); }
    std::string Text()
    {
        Restore();
        return harness::ReadFile(m_file);
    }

private:
    void Restore()
    {
        if (m_saved >= 0) {
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
        }
    }
    fs::path m_file;
    int m_saved;
};

// A start moves in from its rescue place only whole recordings of this user
// with one name; whatever else stands there under a recording's name is left
// as it is and said once in the life of the process. A partial rescue is
// removed.
TEST(RescuePlaceAtStart, OnlyWholeRecordingsOfThisUserWithOneNameMoveIn)
{
    harness::Fresh();
    fs::remove_all(RescuePlace_Path());
    RescuePlace place;
    std::string why;
    ASSERT_EQ(RescuePlace_Open(place, true, why), RescuePlaceOpen::Opened) << why;
    const fs::path dir = place.path;
    const fs::path outside = fs::path(harness::BinDataDir()).parent_path().parent_path() / "outside.bin";
    fs::remove(outside);
    std::ofstream(outside).close();
    fs::resize_file(outside, 32615174);
    enum Kind { WHOLE_V1, WHOLE_V2, SHORT, OTHER_USER, HARD_LINK, SYMLINK, FIFO, NOT_A_NAME, PART };
    struct Case {
        const char* name;
        Kind kind;
        const char* said;  // why it is left; empty: moved in, or removed
    };
    const Case cases[] = {
        {"SNA_V_U_203001010000.bin", WHOLE_V1, ""},
        {"SNB_V_U_203001010000.bin", WHOLE_V2, ""},
        {"SNC_V_U_203001010000.bin", SHORT, "1000 bytes, not a recording's length"},
        {"SND_V_U_203001010000.bin", OTHER_USER, "a file of another user"},
        {"SNE_V_U_203001010000.bin", HARD_LINK, "a file with another hard link"},
        {"SNF_V_U_203001010000.bin", SYMLINK, "a symbolic link"},
        {"SNG_V_U_203001010000.bin", FIFO, "not a plain file"},
        {"notes.txt", NOT_A_NAME, "not a recording's name"},
        {"SNH_V_U_203001010000.bin.part", PART, ""},
    };
    // A file of another user can be made by root alone.
    const auto made = [](const Case& c) { return c.kind != OTHER_USER || geteuid() == 0; };
    for (const Case& c : cases) {
        if (!made(c))
            continue;
        const fs::path file = dir / c.name;
        if (c.kind == SYMLINK) {
            fs::create_symlink(outside, file);
        } else if (c.kind == FIFO) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            std::ofstream(file).close();
            fs::resize_file(file, c.kind == WHOLE_V2 ? 32623150 : c.kind == SHORT ? 1000 : 32615174);
        }
        if (c.kind == HARD_LINK)
            fs::create_hard_link(file, dir / "another-name-of-it");
        if (c.kind == OTHER_USER) {
            ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
        }
    }

    StderrCaught first(fs::path(dir).parent_path().parent_path() / "first-start.txt");
    PatchDll_Release();
    PatchDll_Init();
    const std::string said = first.Text();
    std::vector<std::string> moved;
    for (const fs::path& f : harness::Recordings())
        moved.push_back(f.filename().string());
    EXPECT_EQ(moved, (std::vector<std::string>{cases[0].name, cases[1].name}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!made(c))
            continue;
        if (c.kind == PART) {
            EXPECT_FALSE(fs::exists(fs::symlink_status(dir / c.name)));
            EXPECT_NE(said.find("lodravin: Rescue Part Removed : " + (dir / c.name).string() + "\n"), std::string::npos)
                << said;
        } else if (*c.said != '\0') {
            EXPECT_TRUE(fs::exists(fs::symlink_status(dir / c.name)));
            const std::string line = "Rescued File Left : " + std::string(c.name) + " : " + c.said;
            EXPECT_NE(said.find("lodravin: " + line + "\n"), std::string::npos) << said;
            EXPECT_NE(harness::ReadFile(dir / "recordings.log").find(line + "\n"), std::string::npos);
        }
    }
    EXPECT_EQ(fs::file_size(dir / "SNC_V_U_203001010000.bin"), 1000u);
    EXPECT_EQ(fs::file_size(outside), 32615174u);

    // The next start of the same process says nothing of them again.
    StderrCaught second(fs::path(dir).parent_path().parent_path() / "second-start.txt");
    PatchDll_Release();
    PatchDll_Init();
    EXPECT_EQ(second.Text(), "");
    fs::remove_all(RescuePlace_Path());
    fs::remove(outside);
}

// BinData/ is missing and cannot be made: the reason it cannot is the
// error told, not that the folder is not there.
TEST_F(SaveFailure, AFolderThatCannotBeMadeTellsWhy)
{
    const std::string programDir = fs::path(m_dir).parent_path().parent_path().string();
    fs::remove_all(m_dir);
    ASSERT_EQ(::mount(programDir.c_str(), programDir.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, programDir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
        << std::strerror(errno);
    DeviceProfile profile;
    Transfer(profile);
    EXPECT_EQ(PatchDll_StopReceive(), EROFS);
    EXPECT_EQ(PatchDll_GetState(), 5);

    // The folder writable again: the next request saves the recording.
    ASSERT_EQ(::umount2(programDir.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    ExpectSavedOnRequest(profile);
}

// What stands where the waiting recording's temporary file was is not
// written through: the next attempt starts a file of its own.
TEST_F(SaveFailure, SomethingPutInThePartsPlaceIsLeftAlone)
{
    const fs::path outside = fs::path(m_dir).parent_path().parent_path() / "outside";
    enum Kind { SYMLINK, FIFO, HARD_LINK, PLAIN_FILE };
    struct Case {
        const char* what;
        Kind kind;
    };
    const Case cases[] = {
        {"symbolic link to a file outside", SYMLINK},
        {"named pipe", FIFO},
        // Empty, so that its bytes are a beginning of any recording.
        {"hard link to an empty file of someone else's", HARD_LINK},
        {"empty plain file", PLAIN_FILE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        harness::Fresh();
        Mount(0, "size=8m");
        DeviceProfile profile;
        Transfer(profile);
        ASSERT_EQ(PatchDll_StopReceive(), ENOSPC);
        const auto parts = PartFiles();
        ASSERT_EQ(parts.size(), 1u);
        fs::remove(parts[0]);
        const fs::path bait = fs::path(m_dir) / "someone-elses";
        if (c.kind == SYMLINK) {
            std::ofstream(outside).close();
            fs::create_symlink(outside, parts[0]);
        } else if (c.kind == FIFO) {
            ASSERT_EQ(::mkfifo(parts[0].c_str(), 0666), 0) << std::strerror(errno);
        } else if (c.kind == HARD_LINK) {
            std::ofstream(bait).close();
            fs::create_hard_link(bait, parts[0]);
        } else {
            std::ofstream(parts[0]).close();
        }

        Mount(MS_REMOUNT, "size=64m");
        ExpectSavedOnRequest(profile);
        const auto status = fs::symlink_status(parts[0]);
        EXPECT_EQ(status.type(), c.kind == SYMLINK ? fs::file_type::symlink
                                 : c.kind == FIFO  ? fs::file_type::fifo
                                                   : fs::file_type::regular);
        if (c.kind == SYMLINK) {
            EXPECT_EQ(fs::file_size(outside), 0u);
            fs::remove(outside);
        }
        if (c.kind == HARD_LINK) {
            EXPECT_EQ(fs::file_size(bait), 0u);
            EXPECT_EQ(fs::hard_link_count(bait), 2u);
        }
        if (c.kind == PLAIN_FILE) {
            EXPECT_EQ(fs::file_size(parts[0]), 0u);
        }
        ::umount2(m_dir.c_str(), MNT_DETACH);
        m_mounted = false;
    }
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
    // Both saves below are named for one minute, not the clock's.
    SaveJob& job = Session().Job;
    job.When = std::tm{};
    job.When.tm_year = 2030 - 1900;
    job.When.tm_mon = 0;
    job.When.tm_mday = 2;
    job.When.tm_hour = 3;
    job.When.tm_min = 4;
    job.bNamed = true;
    const std::string name = std::string(kPrefix) + "203001020304.bin";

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
    EXPECT_EQ(parts[0].filename(), name + ".part");
    EXPECT_EQ(fs::file_size(parts[0]), kLimit);
    EXPECT_TRUE(ExpectedPrefix(profile, parts[0]));
    const std::string left = harness::ReadFile(parts[0]);

    // Saved once more by this program, first stopped at the same size
    // (the limit's signal ignored: the write fails instead): a temporary
    // file of its own, the left one untouched.
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{kLimit, was.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    Session().nSaveThreads.fetch_add(1);
    Rec_SaveThreadProc();
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
    ::signal(SIGXFSZ, oldHandler);
    EXPECT_EQ(PatchDll_StopReceive(), EFBIG);
    const fs::path own = harness::BinDataDir() / (name + ".2.part");
    EXPECT_EQ(job.PartPath, own.string());
    EXPECT_EQ(PartFiles(), (std::vector<fs::path>{own, parts[0]}));
    EXPECT_TRUE(harness::ReadFile(parts[0]) == left);

    // The limit lifted: its own file is finished under the recording name.
    Session().nSaveThreads.fetch_add(1);
    Rec_SaveThreadProc();
    EXPECT_EQ(PatchDll_StopReceive(), 0);
    const auto files = harness::Recordings();
    EXPECT_EQ(files.size(), 2u);
    EXPECT_TRUE(cradle::FileMatchesExpected(profile, (harness::BinDataDir() / name).string()));
    EXPECT_EQ(PartFiles(), parts);
    EXPECT_TRUE(harness::ReadFile(parts[0]) == left);
    PatchDll_Release();
}

}  // namespace
