#pragma once
// The updater keeps no log file: what it refuses, and why, goes to its standard
// error as lines "updater: <text>". The client, which runs the recovery of an
// interrupted update at its start, also has each such line echoed to its log.

#include <string>

void UpdaterLog(const std::string& text);

// Where each line's text goes besides standard error (null: nowhere).
void SetUpdaterLogEcho(void (*echo)(const std::string& text));
