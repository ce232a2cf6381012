// Runs the UI tests on Qt's offscreen platform with one application object
// for the whole run, and the layout dialect's controls installed as the
// programs' start-up installs them.

#include <gtest/gtest.h>

#include <QApplication>

#include "ui/controls/layout_controls.h"

#include <cstdlib>

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    SOUI::UseLayoutControls();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
