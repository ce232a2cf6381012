#pragma once
// The device library's exported interface: plain C functions over one
// process-wide device connection. Every function returns 0 on success and -1
// on failure or for a value not yet available; getters with a buffer return
// the number of bytes copied.

#if defined(LODRAVIN_BUILDING)
#define LODRAVIN_API __attribute__((visibility("default")))
#else
#define LODRAVIN_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Copies the library's version text "V02.02" with its NUL; returns 7.
LODRAVIN_API int PatchDll_GetDllVersion(char* out);

#ifdef __cplusplus
}
#endif
