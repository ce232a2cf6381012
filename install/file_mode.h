#pragma once
#include <sys/types.h>

// The mode with execute permission added wherever it has read permission
// (owner, group, others).
mode_t WithExecuteWhereReadable(mode_t mode);
