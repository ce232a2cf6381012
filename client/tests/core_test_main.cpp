// Runs tests of the client's logic with one Qt Core application object for
// the whole run: posted messages need its event loop, never a window.

#include <gtest/gtest.h>

#include <QCoreApplication>

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
