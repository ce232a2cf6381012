#ifndef OSS_OSS_DEFINE_H
#define OSS_OSS_DEFINE_H

#include <apr_pools.h>
#include <apr_tables.h>
#include <stdint.h>

#include "oss/aos_http_io.h"
#include "oss/aos_string.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef apr_pool_t aos_pool_t;
typedef apr_table_t aos_table_t;

/* Where and as whom requests go. endpoint is "http://host[:port]" or
 * "host[:port]". With is_cname 0 and a host name, an object is addressed as
 * http://<bucket>.<host>/<object>; with is_cname 1 as http://<host>/<object>;
 * with an IP address as host (which cannot carry a bucket label) as
 * http://<host>/<bucket>/<object>. */
typedef struct {
    aos_string_t endpoint;
    aos_string_t access_key_id;
    aos_string_t access_key_secret;
    int is_cname;
} oss_config_t;

typedef struct {
    oss_config_t* config;
    aos_http_controller_t* ctl;
    aos_pool_t* pool;
} oss_request_options_t;

/* Called as the request body goes out: bytes handed to the connection so
 * far and the body's full size. */
typedef void (*oss_progress_callback)(int64_t consumed_bytes, int64_t total_bytes);

/* Request options in pool, with no configuration and no controller yet. */
oss_request_options_t* oss_request_options_create(aos_pool_t* pool);

#ifdef __cplusplus
}
#endif

#endif
