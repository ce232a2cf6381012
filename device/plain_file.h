#pragma once
// Opening a file by a name that others may also write to (a shared program
// folder): nothing at the name is followed or waited on.

#include <sys/types.h>

// Opens path with flags (O_CREAT and a mode allowed) without following a
// symbolic link in its last part and without blocking on the open (a named
// pipe or a device), and keeps it only when it is a regular file with no
// other name. The descriptor is close-on-exec and blocking. -1 with errno:
// ELOOP for a symbolic link, EINVAL for anything but a regular file, EMLINK
// for a file that has another hard link.
int Plain_Open(const char* path, int flags, mode_t mode = 0);

// Why Plain_Open refused: the text for its errno.
const char* Plain_Reason(int error);
