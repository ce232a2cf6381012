// Process start and end, and the small records every request is made of.

#include <apr_general.h>
#include <apr_strings.h>
#include <curl/curl.h>

#include <cstring>

#include "oss/aos_status.h"
#include "oss/oss_define.h"

extern "C" {

const aos_http_request_options_t aos_default_http_request_options = {
    /* speed_limit */ 1024,
    /* speed_time */ 15,
    /* dns_cache_timeout */ 60,
    /* connect_timeout */ 10,
    /* max_memory_size */ 1024LL * 1024 * 1024,
    /* enable_crc */ 1,
};

int aos_http_io_initialize(const char* /*user_agent_info*/, int /*flags*/)
{
    // libcurl starts first; if APR then fails, curl is cleaned up again, so a failed call leaves
    // nothing started.
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK)
        return -1;
    if (apr_initialize() != APR_SUCCESS) {
        curl_global_cleanup();
        return -1;
    }
    return 0;
}

void aos_http_io_deinitialize(void)
{
    // Ends in the reverse order of aos_http_io_initialize.
    apr_terminate();
    curl_global_cleanup();
}

aos_http_controller_t* aos_http_controller_create(apr_pool_t* pool, int owner)
{
    // apr_pcalloc zeroes the record, so cancelled starts at 0; the controller lives exactly as
    // long as pool.
    auto* ctl = static_cast<aos_http_controller_t*>(apr_pcalloc(pool, sizeof(aos_http_controller_t)));
    ctl->options = &aos_default_http_request_options;
    ctl->pool = pool;
    ctl->owner = owner;
    return ctl;
}

void aos_http_controller_cancel(aos_http_controller_t* ctl)
{
    // The release store pairs with the acquire load in aos_http_controller_is_cancelled.
    if (ctl != nullptr)
        __atomic_store_n(&ctl->cancelled, 1, __ATOMIC_RELEASE);
}

int aos_http_controller_is_cancelled(const aos_http_controller_t* ctl)
{
    return ctl != nullptr && __atomic_load_n(&ctl->cancelled, __ATOMIC_ACQUIRE) != 0;
}

oss_request_options_t* oss_request_options_create(aos_pool_t* pool)
{
    // Zeroed, so config and ctl stay null until the caller sets them.
    auto* options = static_cast<oss_request_options_t*>(apr_pcalloc(pool, sizeof(oss_request_options_t)));
    options->pool = pool;
    return options;
}

void aos_str_set(aos_string_t* str, const char* s)
{
    str->data = const_cast<char*>(s);
    str->len = s == nullptr ? 0 : static_cast<int>(std::strlen(s));
}

// code > 0 rules out 0 and the negative AOSE_ codes; for example 204 / 100 = 2 is ok, while 304 /
// 100 = 3 is not.
int aos_status_is_ok(const aos_status_t* s) { return s->code > 0 && s->code / 100 == 2; }

aos_status_t* aos_status_create(apr_pool_t* pool)
{
    return static_cast<aos_status_t*>(apr_pcalloc(pool, sizeof(aos_status_t)));
}

}  // extern "C"
