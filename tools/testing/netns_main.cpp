// Entry point for test programs whose servers need fixed ports (80, 8081, 123):
// the program starts itself again inside a private network namespace, where
// only a loopback interface exists, those ports are free and nothing can leave
// the machine. It also gets a private process namespace with its own /proc, so
// that a test looking for running processes by name sees only its own. Needs
// root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "restart_main.h"

int main(int argc, char** argv)
{
    constexpr const char* kInsideMarker = "ECG_TEST_IN_NETNS";
    if (!std::getenv(kInsideMarker))
        return RestartTestProgram({"unshare", "-n", "-p", "-f", "--kill-child", "--mount-proc", "sh", "-c",
                                   "ip link set lo up && exec \"$0\" \"$@\""},
                                  kInsideMarker, argc, argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
