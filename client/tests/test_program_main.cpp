// Runs the program tests on a private X server; the programs that the tests
// start inherit its DISPLAY.

#include "tools/testing/xvfb_display.h"

#include <gtest/gtest.h>

#include <cstdio>

int main(int argc, char** argv)
{
    const pid_t xvfb = ecg_test::StartXvfb();
    if (xvfb <= 0) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    ecg_test::StopXvfb(xvfb);
    return rc;
}
