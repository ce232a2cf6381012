// What the client sets up before main() and takes down after it: the logger
// "main_log" exists and the crash handler covers the whole process, a refused
// second instance included; a write that cannot be done fails instead of
// ending the process.
#include "client/crash/crash_handler.h"
#include "common/main_log.h"

#include <signal.h>

namespace {

struct CStaticSetup {
    CStaticSetup()
    {
        // A pipe whose reader has gone (standard output, say) and a file-size
        // limit: the write fails with EPIPE or EFBIG, which its caller
        // handles; a recording that cannot be saved waits for the next try.
        ::signal(SIGPIPE, SIG_IGN);
        ::signal(SIGXFSZ, SIG_IGN);
        MainLog();
        InstallCrashHandler();
    }
    ~CStaticSetup() { RestoreCrashHandler(); }
};

CStaticSetup s_staticSetup;

}  // namespace
