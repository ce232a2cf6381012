#include "common/plain_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

int OpenPlainFileAt(int dirFd, const char* name, int flags, mode_t mode, unsigned checks)
{
    // Looked at first, so that a device at the name is not even opened (an
    // open alone can act on some); what is swapped in between is caught by
    // the look at the open file. An exclusive create opens nothing that is
    // there already.
    const bool exclusive = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    struct stat before {};
    if (!exclusive && ::fstatat(dirFd, name, &before, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(before.st_mode)) {
        errno = S_ISLNK(before.st_mode) ? ELOOP : EINVAL;
        return -1;
    }
    const int fd = ::openat(dirFd, name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, mode);
    if (fd < 0)
        return -1;
    struct stat st {};
    int error = 0;
    if (::fstat(fd, &st) != 0)
        error = errno;
    else if (!S_ISREG(st.st_mode))
        error = EINVAL;
    else if ((checks & kPlainOneLink) != 0 && st.st_nlink != 1)
        error = EMLINK;
    else if ((checks & kPlainOwnFile) != 0 && st.st_uid != ::geteuid())
        error = EPERM;
    else if ((flags & O_NONBLOCK) == 0 && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
        error = errno;
    if (error != 0) {
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

int OpenPlainFile(const char* path, int flags, mode_t mode, unsigned checks)
{
    return OpenPlainFileAt(AT_FDCWD, path, flags, mode, checks);
}

const char* PlainFileReason(int error)
{
    switch (error) {
    case ELOOP:
        return "a symbolic link";
    case EINVAL:
        return "not a plain file";
    case EMLINK:
        return "a file with another hard link";
    case EPERM:
        return "a file of another user";
    default:
        return std::strerror(error);
    }
}
