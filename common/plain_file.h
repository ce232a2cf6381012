#pragma once
// Opening a file by a name that others may also write to (a program folder
// shared by a group, a world-writable parent): nothing at the name is
// followed or waited on, and the file is kept only when it is what the
// caller takes it for.

#include <sys/types.h>

// What the file must be besides a regular file reached without a link.
enum PlainFileCheck : unsigned {
    kPlainAny = 0,
    kPlainOneLink = 1u << 0,  // no other hard link to it
    kPlainOwnFile = 1u << 1,  // owned by this process's effective user
};

// Opens name (relative to the folder dirFd, or AT_FDCWD) with flags (O_CREAT
// and a mode allowed) without following a symbolic link in its last part,
// without opening what is already known not to be a regular file, without
// blocking on the open (a named pipe, a device) and without taking a
// controlling terminal, and keeps it only when it is a regular file that
// passes the checks. The descriptor is close-on-exec and blocking. -1 with
// errno: ELOOP for a symbolic link, EINVAL for anything but a regular file,
// EMLINK for a file with another hard link, EPERM for another user's file;
// any other errno is the open's own.
int OpenPlainFileAt(int dirFd, const char* name, int flags, mode_t mode = 0, unsigned checks = kPlainOneLink);
int OpenPlainFile(const char* path, int flags, mode_t mode = 0, unsigned checks = kPlainOneLink);

// Why OpenPlainFile refused: the text for its errno.
const char* PlainFileReason(int error);
