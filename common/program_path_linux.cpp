#include "common/program_path.h"

#include <sys/auxv.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Plain data, so that no constructor of this file can run after the capture
// and wipe it.
char s_programPath[PATH_MAX];
int s_captureError;

bool Capture(const char* link)
{
    char resolved[PATH_MAX];
    if (!link || !realpath(link, resolved))
        return false;
    std::strcpy(s_programPath, resolved);
    return true;
}

// Runs when the program (or the library holding this file) is loaded. The
// name the program was started by (AT_EXECFN) stands in where /proc is not
// mounted; a relative one is still resolved against the folder it was
// started in.
__attribute__((constructor(101))) void CaptureProgramPath()
{
    if (Capture("/proc/self/exe"))
        return;
    s_captureError = errno;
    if (Capture(reinterpret_cast<const char*>(getauxval(AT_EXECFN))))
        s_captureError = 0;
}

}  // namespace

std::string ProgramFilePath() { return s_programPath; }

void RequireProgramFolder()
{
    if (s_programPath[0] == '/')
        return;
    std::fprintf(stderr, "%s: the folder of this program cannot be found (%s); it does not run from anywhere else\n",
                 program_invocation_short_name, std::strerror(s_captureError ? s_captureError : ENOENT));
    std::fflush(stderr);
    std::_Exit(2);
}
