#include "device/device_session.h"

DeviceSession& Session()
{
    static DeviceSession* const session = new DeviceSession();
    return *session;
}
