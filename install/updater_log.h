#pragma once
// The updater keeps no log file: what it refuses, and why, goes to its standard
// error as lines "updater: <text>".

#include <string>

void UpdaterLog(const std::string& text);
