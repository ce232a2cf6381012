#pragma once
#include <string>

// Gives the file execute permission wherever it has read permission (owner,
// group, others). False when the file's mode cannot be read or changed.
bool MakeExecutable(const std::string& path);
