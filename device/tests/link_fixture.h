#pragma once
// The device library as the client uses it, over a real pseudo-terminal,
// with the cradle simulator as a separate process: shared pieces of the
// link tests.

#include "device/lodravin.h"
#include "tools/cradle/fake_sysfs.h"
#include "tools/cradle/pty.h"
#include "tools/cradle/sim_process.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/testing/wait_until.h"

namespace link_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Folder of the test program, where the library writes log/ and BinData/.
const fs::path& ProgramDir();

// Messages of log/PatchDll.log, without their time stamps and line ends.
std::vector<std::string> LogMessages();
// The log keeps its records in a stream buffer until it is closed: a
// release closes it, and a new Init brings the library back.
std::vector<std::string> FlushedLog();
std::vector<std::string> Matching(const std::vector<std::string>& lines, const std::string& prefix);

template <typename Pred>
bool WaitUntil(Pred pred, std::chrono::milliseconds timeout = 60s)
{
    return ecg_test::WaitUntil(pred, timeout);
}

std::vector<fs::path> Recordings();  // *.bin in BinData/, sorted
bool SameFiles(const fs::path& a, const fs::path& b);
std::string Padded(const std::string& text, size_t width);
// The bytes an identity getter copies, or "<-1>".
std::string Field(int (*getter)(char*));
double ProcessCpuSeconds();
size_t ThreadCount();
// Waits until the process has no more than count threads; false when it
// keeps more (a worker that outlived its link).
bool ThreadsBackTo(size_t count);

// Line rate of the cradle: 3,000,000 baud at ten bits a byte.
inline constexpr int kLineRate = 300000;

class LinkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Starts the simulator with its fake tree (in the test's folder, under
    // sub) and points the library at it.
    void StartSim(std::vector<std::string> args, const std::string& sub = "sim");
    // Opens the simulator's port and waits for the device information.
    void OpenAndDock();
    // Points the library at a fake tree.
    void UseTree(const std::string& sysfs, const std::string& devdir);
    // Makes ttyUSB0 of the tree a cradle bridge on the pseudo-terminal and
    // points the library at the tree.
    void BridgeTo(cradle::FakeSysfs& tree, const cradle::PseudoTerminal& pty);

    fs::path m_dir;
    cradle::SimProcess m_sim;
};

// Follows the connection state from its own thread, keeping each change.
class StateRecorder {
public:
    StateRecorder();
    ~StateRecorder();
    void Stop();
    // The host's own reading right after a call that changed the state: a
    // state that the recorder was too slow to see is put in its place.
    void Note(int state);
    std::vector<int> States();

private:
    std::mutex m_lock;
    std::vector<int> m_states;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

}  // namespace link_test
