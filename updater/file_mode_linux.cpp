/*
 * Adds an execute bit beside each read bit and keeps the rest of the mode; 0640 becomes 0750.
 */
#include "updater/file_mode.h"

#include <sys/stat.h>

bool MakeExecutable(const std::string& path)
{
    struct stat st {};
    if (stat(path.c_str(), &st) != 0)
        return false;
    const mode_t readBits = st.st_mode & (S_IRUSR | S_IRGRP | S_IROTH);
    return chmod(path.c_str(), (st.st_mode & 07777) | (readBits >> 2)) == 0;
}
