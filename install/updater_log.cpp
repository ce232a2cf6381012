/*
 * Writes each message to standard error as "updater: " + text + newline, then hands the bare text
 * to the echo hook when one is set.
 */
#include "install/updater_log.h"

#include <cstdio>

namespace {

void (*s_echo)(const std::string&) = nullptr;

}  // namespace

void UpdaterLog(const std::string& text)
{
    const std::string line = "updater: " + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    if (s_echo)
        s_echo(text);
}

void SetUpdaterLogEcho(void (*echo)(const std::string& text)) { s_echo = echo; }
