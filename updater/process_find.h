#pragma once
#include <string>

// Identifier of the first running process whose executable file name (a bare
// name, no folder) equals name exactly, case-sensitively; 0 when none runs.
int FindProcessByName(const std::wstring& name);
