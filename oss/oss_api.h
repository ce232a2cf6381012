#ifndef OSS_OSS_API_H
#define OSS_OSS_API_H

#include <apr_file_io.h>

#include "oss/aos_list.h"
#include "oss/aos_status.h"
#include "oss/oss_define.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Puts the local file filename into bucket as object with one signed HTTP
 * PUT; never retries. The file is streamed from disk and progress_callback
 * (may be null) follows the bytes as they go out.
 *
 * headers (may be null) are sent as given and signed; without a
 * Content-Type the type follows the object name's extension. params (may be
 * null) go into the query. With the controller's CRC check on, a 2xx reply
 * whose x-oss-hash-crc64ecma differs from the sent bytes' CRC-64 becomes
 * AOSE_CRC_INCONSISTENT_ERROR. *resp_headers (may be null) receives the
 * reply's headers when a reply arrived. resp_body (may be null) is not
 * filled: a put's reply carries no body but an error, which goes into the
 * status. Of a reply at most 64 KiB of headers and 64 KiB of body are read
 * (less when the controller allows less); a longer one fails with
 * AOSE_OVER_MEMORY.
 *
 * Returns a status from options->pool. */
aos_status_t* oss_do_put_object_from_file(const oss_request_options_t* options, const aos_string_t* bucket,
                                          const aos_string_t* object, const aos_string_t* filename,
                                          aos_table_t* headers, aos_table_t* params,
                                          oss_progress_callback progress_callback, aos_table_t** resp_headers,
                                          aos_list_t* resp_body);

/* As oss_do_put_object_from_file, for a file the caller has opened (and
 * closes afterwards): sends it from its start to the size it has when the
 * put begins, so what was checked when it was opened is what goes out. */
aos_status_t* oss_do_put_object_from_open_file(const oss_request_options_t* options, const aos_string_t* bucket,
                                               const aos_string_t* object, apr_file_t* file, aos_table_t* headers,
                                               aos_table_t* params, oss_progress_callback progress_callback,
                                               aos_table_t** resp_headers, aos_list_t* resp_body);

#ifdef __cplusplus
}
#endif

#endif
