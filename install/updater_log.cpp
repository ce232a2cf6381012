#include "install/updater_log.h"

#include <cstdio>

void UpdaterLog(const std::string& text)
{
    const std::string line = "updater: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}
