// What the client sets up before main() and takes down after it: the logger
// "main_log" exists and the crash handler covers the whole process, a refused
// second instance included.
#include "client/crash/crash_handler.h"
#include "common/main_log.h"

namespace {

struct CStaticSetup {
    CStaticSetup()
    {
        MainLog();
        InstallCrashHandler();
    }
    ~CStaticSetup() { RestoreCrashHandler(); }
};

CStaticSetup s_staticSetup;

}  // namespace
