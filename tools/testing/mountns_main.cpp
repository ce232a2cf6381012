// Entry point for test programs that mount small file systems of their own
// (a tmpfs that fills up, one made read-only): the program starts itself
// again inside a private mount namespace, where its mounts are seen by no
// other process and vanish with it. Needs root; without it the program runs
// as it is and the tests that need a mount skip themselves.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "restart_main.h"

int main(int argc, char** argv)
{
    constexpr const char* kInsideMarker = "ECG_TEST_IN_MOUNTNS";
    if (!std::getenv(kInsideMarker) && geteuid() == 0)
        return RestartTestProgram({"unshare", "-m", "--propagation", "private"}, kInsideMarker, argc, argv);
    testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
}
