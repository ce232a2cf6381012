#ifndef OSS_AOS_LIST_H
#define OSS_AOS_LIST_H

/* An intrusive, circular doubly-linked list head, as the layer's calls take
 * for reply bodies. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct aos_list_s {
    struct aos_list_s* next;
    struct aos_list_s* prev;
} aos_list_t;

/* Makes list an empty list (both links point at the head itself). */
static inline void aos_list_init(aos_list_t* list)
{
    list->next = list;
    list->prev = list;
}

#ifdef __cplusplus
}
#endif

#endif
