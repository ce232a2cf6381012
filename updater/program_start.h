#pragma once
#include <string>
#include <vector>

// Starts the program at path detached from the updater, in a session of its
// own, with the given folder as its working folder; it is never waited for.
// Returns the new process's identifier, or 0 when it could not be started.
int StartProgramDetached(const std::wstring& path, const std::vector<std::wstring>& args,
                         const std::wstring& workingFolder);
