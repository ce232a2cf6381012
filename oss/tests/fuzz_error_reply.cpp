// Feeds arbitrary reply bodies to the error-reply parser.

#include <apr_general.h>

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "oss/oss_xml.h"

// Parses each input with a zeroed status in a fresh pool, destroyed afterwards so copies do not
// pile up across runs.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // APR starts once per process; if that fails, inputs are skipped.
    static const bool started = apr_initialize() == APR_SUCCESS;
    if (!started)
        return 0;
    apr_pool_t* pool = nullptr;
    if (apr_pool_create(&pool, nullptr) != APR_SUCCESS)
        return 0;
    aos_status_t s{};
    oss::parse_error_reply(pool, std::string_view(reinterpret_cast<const char*>(data), size), &s);
    apr_pool_destroy(pool);
    return 0;
}
