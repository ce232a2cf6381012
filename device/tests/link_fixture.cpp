/*
 * Shared helpers and the fixture for the link tests: finding the program folder, reading the
 * library's log, listing recordings, comparing files, and counting this process's threads and CPU
 * time. LinkTest gives each test a fresh folder named after it, clears BinData and runs
 * PatchDll_Init in SetUp; TearDown closes the port, ends the simulator and removes the environment
 * variables that point the library at a fake device tree. StateRecorder polls PatchDll_GetState
 * from its own thread every 50 microseconds and keeps each distinct successive state under a mutex
 * that Note and States share.
 */
#include "device/tests/link_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

namespace link_test {

const fs::path& ProgramDir()
{
    // Resolved once, on first use, from the running executable's real path.
    static const fs::path dir = fs::canonical("/proc/self/exe").parent_path();
    return dir;
}

namespace {

// A recording that a test leaves unsaved is rescued into the test's own
// folder, never into the user's.
const bool g_privateDataHome = [] {
    ::setenv("XDG_DATA_HOME", (ProgramDir() / "xdg-data").c_str(), 1);
    return true;
}();

}  // namespace

std::vector<std::string> LogMessages()
{
    std::ifstream in(ProgramDir() / "log" / "PatchDll.log", std::ios::binary);
    std::vector<std::string> lines;
    std::string line;
    constexpr size_t kStamp = 23;  // "%Y-%m-%d %H:%M:%S" and four blanks
    while (std::getline(in, line)) {
        // Strips the carriage return of the log's CRLF endings, which getline leaves in place.
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
            line.pop_back();
        // A line no longer than the stamp is kept whole.
        lines.push_back(line.size() > kStamp ? line.substr(kStamp) : line);
    }
    return lines;
}

std::vector<std::string> FlushedLog()
{
    PatchDll_Release();
    PatchDll_Init();
    return LogMessages();
}

std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& prefix)
{
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l.compare(0, prefix.size(), prefix) == 0)
            out.push_back(l);
    return out;
}

std::vector<fs::path> Recordings()
{
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(ProgramDir() / "BinData", ec))
        if (entry.path().extension() == ".bin")
            files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    return files;
}

bool SameFiles(const fs::path& a, const fs::path& b)
{
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    // Different sizes return false before any byte is read.
    if (!fa || !fb || fs::file_size(a) != fs::file_size(b))
        return false;
    std::vector<char> ba(1 << 16), bb(1 << 16);
    while (fa && fb) {
        fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
        fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
        // Compares what each read actually got, so the last short block is checked at its own
        // length.
        if (fa.gcount() != fb.gcount() || std::memcmp(ba.data(), bb.data(), static_cast<size_t>(fa.gcount())) != 0)
            return false;
    }
    return true;
}

std::string Padded(const std::string& text, size_t width)
{
    std::string out = text.substr(0, width);
    // Cuts to width and pads with NULs, e.g. "AB" at width 4 gives "AB\0\0".
    out.resize(width, '\0');
    return out;
}

std::string Field(int (*getter)(char*))
{
    char buf[32] = {};
    const int n = getter(buf);
    // A negative count becomes the marker; otherwise exactly n bytes are kept, NULs included.
    return n < 0 ? std::string("<-1>") : std::string(buf, static_cast<size_t>(n));
}

double ProcessCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // User plus system time; summed microseconds may pass a second, which the division by 1e6
    // still handles.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

size_t ThreadCount()
{
    size_t n = 0;
    // Each entry of /proc/self/task is one thread of this process.
    for (auto it = fs::directory_iterator("/proc/self/task"); it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

bool ThreadsBackTo(size_t count)
{
    // A joined thread can stay listed for a moment after the join returns.
    return WaitUntil([count] { return ThreadCount() <= count; }, 2s);
}

void LinkTest::SetUp()
{
    // A folder in the working directory named after the current test, emptied and made again so
    // nothing of an earlier run remains.
    m_dir = fs::current_path() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
    fs::remove_all(m_dir);
    fs::create_directories(m_dir);
    // Recordings of earlier tests would otherwise show up in Recordings().
    fs::remove_all(ProgramDir() / "BinData");
    PatchDll_Init();
}

void LinkTest::TearDown()
{
    // gtest runs TearDown even after a fatal failure in the test body, so the port and simulator
    // are ended either way.
    PatchDll_CloseComPort();
    m_sim.Terminate();
    unsetenv("LODRAVIN_SYSFS");
    unsetenv("LODRAVIN_DEVDIR");
    fs::remove_all(m_dir);
}

void LinkTest::UseTree(const std::string& sysfs, const std::string& devdir)
{
    setenv("LODRAVIN_SYSFS", sysfs.c_str(), 1);
    setenv("LODRAVIN_DEVDIR", devdir.c_str(), 1);
}

void LinkTest::BridgeTo(cradle::FakeSysfs& tree, const cradle::PseudoTerminal& pty)
{
    tree.AddCradleBridge("ttyUSB0");
    tree.LinkDevice("ttyUSB0", pty.SlavePath());
    UseTree(tree.Root(), tree.DevDir());
}

void LinkTest::StartSim(std::vector<std::string> args, const std::string& sub)
{
    args.insert(args.end(), {"--sysfs", (m_dir / sub).string()});
    // A failed ASSERT here returns only from this helper, not from the test that called it.
    ASSERT_TRUE(m_sim.Start(CRADLE_SIM_PATH, args));
    UseTree(m_sim.Ready("sysfs"), m_sim.Ready("devdir"));
}

void LinkTest::OpenAndDock()
{
    ASSERT_EQ(PatchDll_OpenComPort(m_sim.Ready("port").c_str(), 3000000), 0);
    EXPECT_GE(PatchDll_GetState(), LODRAVIN_STATE_PORT_OPEN);
    // After opening, the state must reach info-ready within 20 s; on failure the last state is
    // printed.
    ASSERT_TRUE(WaitUntil([] { return PatchDll_GetState() == LODRAVIN_STATE_INFO_READY; }, 20s)) << PatchDll_GetState();
}

StateRecorder::StateRecorder()
    : m_thread([this] {
          // last filters repeated readings without taking the lock; the back() check also skips a
          // state that Note has already appended.
          int last = -1;
          const auto look = [&] {
              const int state = PatchDll_GetState();
              if (state != last) {
                  last = state;
                  std::lock_guard<std::mutex> lock(m_lock);
                  if (m_states.empty() || m_states.back() != state)
                      m_states.push_back(state);
              }
          };
          while (!m_stop.load()) {
              look();
              std::this_thread::sleep_for(50us);
          }
          // A caller stops once it has seen the state it waited for: on a
          // loaded machine this thread may not have looked since.
          look();
      })
{}

StateRecorder::~StateRecorder() { Stop(); }

void StateRecorder::Stop()
{
    m_stop.store(true);
    if (m_thread.joinable())
        m_thread.join();
}

void StateRecorder::Note(int state)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A state already recorded is not added twice.
    if (std::find(m_states.begin(), m_states.end(), state) != m_states.end())
        return;
    // Insert it before the first later state the recorder saw.
    auto at = std::find_if(m_states.begin(), m_states.end(), [state](int s) { return s > state; });
    m_states.insert(at, state);
}

std::vector<int> StateRecorder::States()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // A copy taken under the lock, so the caller can read it while the thread keeps recording.
    return m_states;
}

}  // namespace link_test
