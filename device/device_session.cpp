#include "device/device_session.h"

#include <unistd.h>

#include "common/program_path.h"

namespace {

// On the heap and never destroyed, like the session: an exit-time save may
// run after the library's static objects are gone.
struct ProgramFolder {
    std::mutex lock;
    std::string dir;
};

ProgramFolder& Folder()
{
    static ProgramFolder* const folder = new ProgramFolder();
    return *folder;
}

// Taken before the host can replace or remove its program file (an update
// does): /proc/self/exe names the file as it is now, not as it was started.
__attribute__((constructor)) void TakeProgramDirAtLoad() { Dll_TakeProgramDir(); }

}  // namespace

LogFile::~LogFile()
{
    if (fd >= 0)
        ::close(fd);
}

void Dll_TakeProgramDir()
{
    ProgramFolder& f = Folder();
    std::lock_guard<std::mutex> lock(f.lock);
    if (!f.dir.empty())
        return;
    const std::string exe = ProgramFilePath();
    const auto slash = exe.rfind('/');
    if (slash != std::string::npos)
        f.dir = exe.substr(0, slash + 1);
}

std::string Dll_ProgramDir()
{
    ProgramFolder& f = Folder();
    std::lock_guard<std::mutex> lock(f.lock);
    return f.dir;
}

DeviceSession& Session()
{
    static DeviceSession* const session = new DeviceSession();
    return *session;
}
