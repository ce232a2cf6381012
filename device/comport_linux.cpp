#include "device/comport_os.h"

#include "device/device_session.h"

// The Linux port (sysfs presence check, termios set-up, read and write
// threads) is not built yet: no cradle bridge is ever reported, so every
// opening fails with "ComPort Error:CheckComPortDevice return FALSE" and no
// worker thread runs.

int CheckComPortDevice(const char*) { return 0; }

int ComPort_OpenPort(const char*, int) { return 0; }

int ComPort_ClosePort()
{
    Session().bComRunning.store(0);
    return 1;
}
