#ifndef OSS_AOS_STRING_H
#define OSS_AOS_STRING_H

/* Counted strings of the storage layer: a length and a pointer to bytes the
 * caller owns. Nothing is copied and the bytes need no terminator. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int len;
    char* data;
} aos_string_t;

/* Points str at the NUL-terminated text s (no copy); a null s gives an empty string. */
void aos_str_set(aos_string_t* str, const char* s);

#ifdef __cplusplus
}
#endif

#endif
