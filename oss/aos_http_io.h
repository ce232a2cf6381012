#ifndef OSS_AOS_HTTP_IO_H
#define OSS_AOS_HTTP_IO_H

#include <apr_pools.h>
#include <stdint.h>

/* Process-wide start and end of the storage layer, and the per-request
 * transfer controller. */

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    long speed_limit;        /* bytes per second; slower for speed_time seconds fails */
    long speed_time;         /* seconds */
    long dns_cache_timeout;  /* seconds */
    long connect_timeout;    /* seconds */
    int64_t max_memory_size; /* largest reply body kept in memory, bytes */
    int enable_crc;          /* 1: check uploads against the service's CRC-64 */
} aos_http_request_options_t;

/* The defaults every controller starts with: 1024 B/s over 15 s, DNS cache
 * 60 s, connect time-out 10 s, 1 GiB of reply body, CRC check on. */
extern const aos_http_request_options_t aos_default_http_request_options;

typedef struct {
    /* Points at aos_default_http_request_options unless the caller sets
     * its own record, which must outlive the requests using it. */
    const aos_http_request_options_t* options;
    apr_pool_t* pool;
    int owner;
    /* Non-zero once aos_http_controller_cancel was called. Accessed only
     * through the two functions below, which make it safe to raise from any
     * thread while a request runs on another. */
    int cancelled;
} aos_http_controller_t;

/* Starts libcurl and APR for the process; 0 on success. Call once before any
 * request and before creating APR pools. Both arguments are accepted for
 * compatibility and not used. */
int aos_http_io_initialize(const char* user_agent_info, int flags);

/* Ends what aos_http_io_initialize started; no request may be running. */
void aos_http_io_deinitialize(void);

/* A controller in pool with the default request options. */
aos_http_controller_t* aos_http_controller_create(apr_pool_t* pool, int owner);

/* Asks the request running with ctl (or the next one started with it) to end
 * early; callable from any thread, and more than once. The request then stops
 * sending and receiving within about a second even when the connection is
 * stalled, and ends with AOSE_REQUEST_CANCELLED, error_code
 * "RequestCancelled", unless the service's complete reply had already
 * arrived. ctl must outlive the request: the caller keeps its pool. */
void aos_http_controller_cancel(aos_http_controller_t* ctl);

/* Non-zero once ctl has been cancelled. */
int aos_http_controller_is_cancelled(const aos_http_controller_t* ctl);

#ifdef __cplusplus
}
#endif

#endif
