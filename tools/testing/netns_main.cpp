// Entry point for test programs whose servers need fixed ports (80, 8081, 123):
// the program starts itself again inside a private network namespace, where
// only a loopback interface exists, those ports are free and nothing can leave
// the machine. It also gets a private process namespace with its own /proc, so
// that a test looking for running processes by name sees only its own. Needs
// root; without it every test skips and says why.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "restart_main.h"

namespace {

class NeedsRoot : public testing::Environment {
public:
    void SetUp() override
    {
        GTEST_SKIP() << "every test skipped: needs root to run inside a private network namespace (unshare -n) for "
                        "servers on fixed ports";
    }
};

}  // namespace

int main(int argc, char** argv)
{
    constexpr const char* kInsideMarker = "ECG_TEST_IN_NETNS";
    if (!std::getenv(kInsideMarker) && geteuid() == 0)
        return RestartTestProgram({"unshare", "-n", "-p", "-f", "--kill-child", "--mount-proc", "sh", "-c",
                                   "ip link set lo up && exec \"$0\" \"$@\""},
                                  kInsideMarker, argc, argv);
    testing::InitGoogleMock(&argc, argv);
    if (geteuid() != 0)
        testing::AddGlobalTestEnvironment(new NeedsRoot);
    return RUN_ALL_TESTS();
}
