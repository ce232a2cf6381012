#ifndef OSS_AOS_STATUS_H
#define OSS_AOS_STATUS_H

#include <apr_pools.h>

/* The outcome of one request.
 *
 * code is the HTTP status of the service's reply when one arrived, or one of
 * the negative AOSE_ codes below when the request failed on this side
 * (transport, local file, checksum, cancellation). error_code, error_msg and req_id are
 * NUL-terminated texts in the request's pool, or null when absent:
 * for a service error they come from its XML error reply (Code, Message,
 * RequestId), for a local failure they name it ("HttpIoError",
 * "CrcInconsistentError", ...) and describe it. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    int code;
    char* error_code;
    char* error_msg;
    char* req_id;
} aos_status_t;

enum {
    AOSE_OK = 0,
    AOSE_OUT_MEMORY = -1000,
    AOSE_OVER_MEMORY = -999,       /* reply body larger than the controller allows */
    AOSE_FAILED_CONNECT = -998,    /* connection refused or unreachable */
    AOSE_REQUEST_CANCELLED = -997, /* the caller cancelled the request's controller */
    AOSE_INTERNAL_ERROR = -996,    /* any other transport failure */
    AOSE_REQUEST_TIMEOUT = -995,   /* connect time-out or low-speed limit */
    AOSE_INVALID_ARGUMENT = -994,
    AOSE_CONNECTION_FAILED = -992, /* connection dropped while sending or receiving */
    AOSE_NAME_LOOKUP_ERROR = -990,
    AOSE_OPEN_FILE_ERROR = -985,
    AOSE_FILE_READ_ERROR = -983,
    AOSE_CRC_INCONSISTENT_ERROR = -978 /* uploaded bytes and the service's CRC-64 differ */
};

/* 1 when the status is a 2xx reply of the service, else 0. */
int aos_status_is_ok(const aos_status_t* s);

/* A zeroed status allocated in pool. */
aos_status_t* aos_status_create(apr_pool_t* pool);

#ifdef __cplusplus
}
#endif

#endif
