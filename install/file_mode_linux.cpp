/*
 * Each read bit shifted right by two is its execute bit, so 0644 gives 0755.
 */
#include "install/file_mode.h"

#include <sys/stat.h>

mode_t WithExecuteWhereReadable(mode_t mode) { return mode | ((mode & (S_IRUSR | S_IRGRP | S_IROTH)) >> 2); }
