#include "install/file_mode.h"

#include <sys/stat.h>

mode_t WithExecuteWhereReadable(mode_t mode) { return mode | ((mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2); }

bool MakeExecutable(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return false;
    return chmod(path.c_str(), WithExecuteWhereReadable(st.st_mode & 07777)) == 0;
}
