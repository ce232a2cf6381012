#pragma once
#include <string>

// Real path of the running program file, or empty when it cannot be read.
std::string ProgramFilePath();
