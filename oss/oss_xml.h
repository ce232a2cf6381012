#ifndef OSS_OSS_XML_H
#define OSS_OSS_XML_H

#include <apr_pools.h>

#include <string_view>

#include "oss/aos_status.h"

namespace oss {

// Reads the service's error reply
// <Error><Code>..</Code><Message>..</Message><RequestId>..</RequestId></Error>
// into s->error_code, s->error_msg and s->req_id (copies in pool; a missing
// or empty element leaves its field as it was). False when body is not XML
// with an Error element; s is then unchanged.
bool parse_error_reply(apr_pool_t* pool, std::string_view body, aos_status_t* s);

}  // namespace oss

#endif
