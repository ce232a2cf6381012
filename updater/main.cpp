/*
 * Joins argv into one wide command line and passes it to the window entry point.
 */
#include <string>

#include "updater/command_line.h"
#include "updater/updater_app.h"

int main(int argc, char* argv[])
{
    std::wstring line = JoinCommandLine(argc, argv);
    return wWinMain(nullptr, nullptr, line.data(), SW_SHOWNORMAL);
}
