#pragma once
#include <string>

// Real path of the running program file, read once when the program was
// loaded, before anything could rename or replace the file (after an update
// replaced it, /proc/self/exe names a deleted file). Empty when it could not
// be read then; RequireProgramFolder() makes a program stop in that case.
std::string ProgramFilePath();

// Ends the process with a line on standard error and exit code 2 when the
// program's own folder is unknown: no path may then be taken from the current
// folder or from an empty one. Returns only when the folder is known.
void RequireProgramFolder();
