// Runs the screenshot tests on a private X server: starts Xvfb on a free
// display (it tells the display number through -displayfd), points Qt's
// xcb platform at it, and stops it at the end.

#include "tools/testing/xvfb_display.h"

#include <gtest/gtest.h>

#include <QApplication>

#include "ui/controls/layout_controls.h"

#include <cstdio>

int main(int argc, char** argv)
{
    const pid_t xvfb = ecg_test::StartXvfb();
    if (xvfb <= 0) {
        std::fprintf(stderr, "Xvfb could not be started\n");
        return 1;
    }
    int rc;
    {
        QApplication app(argc, argv);
        SOUI::UseLayoutControls();
        testing::InitGoogleTest(&argc, argv);
        rc = RUN_ALL_TESTS();
    }
    ecg_test::StopXvfb(xvfb);
    return rc;
}
