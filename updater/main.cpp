#include "updater/command_line.h"
#include "updater/update_info.h"
#include "common/singleton.h"

int main(int argc, char* argv[])
{
    std::wstring line = JoinCommandLine(argc, argv);
    if (CheckUpdateVersion(line) != 0)
        return 0;
    const CUpdateInfo& info = COMMON::Singleton<CUpdateInfo>::GetInstance();
    // Nothing to offer: leave before any window.
    if (!info.NeedToBeUpdated || info.UpdateType == 0)
        return 0;
    return 0;
}
