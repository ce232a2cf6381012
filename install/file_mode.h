#pragma once
#include <sys/types.h>

#include <string>

// The mode with execute permission added wherever it has read permission
// (owner, group, others).
mode_t WithExecuteWhereReadable(mode_t mode);

// Gives the file execute permission wherever it has read permission. False
// when the file's mode cannot be read or changed.
bool MakeExecutable(const std::string& path);
