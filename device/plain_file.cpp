/*
 * Opens a file only when its name holds a regular file with one link and no symbolic link, and
 * turns each refusal's errno into a readable reason.
 */
#include "device/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int Plain_Open(const char* path, int flags, mode_t mode)
{
    // O_NONBLOCK keeps a named pipe or device from stalling the open; it is cleared again once the
    // descriptor proves to be a regular file.
    const int fd = ::open(path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0)
        return -1;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if (st.st_nlink != 1)
        error = EMLINK;
    else if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        // close may change errno, so the reason is put back after it.
        errno = error;
        return -1;
    }
    return fd;
}

const char* Plain_Reason(int error)
{
    switch (error) {
    case ELOOP:
        return "a symbolic link";
    case EINVAL:
        return "not a plain file";
    case EMLINK:
        return "a file with another hard link";
    default:
        return std::strerror(error);
    }
}
