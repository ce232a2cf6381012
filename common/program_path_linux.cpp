#include "common/program_path.h"

#include <climits>
#include <cstdlib>
#include <memory>

std::string ProgramFilePath()
{
    std::unique_ptr<char, decltype(&std::free)> real(realpath("/proc/self/exe", nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
}
