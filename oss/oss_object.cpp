// The object put: one signed HTTP PUT of a local file, streamed from disk.

#include <apr_file_io.h>
#include <apr_strings.h>
#include <apr_tables.h>
#include <apr_time.h>
#include <curl/curl.h>

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>

#include "oss/crc64.h"
#include "oss/oss_api.h"
#include "oss/oss_auth.h"
#include "oss/oss_xml.h"

namespace {

// Error code text for failures on the transport side: a transfer that could not be created, a
// reply over its limits, or any libcurl error.
constexpr const char* kHttpIoError = "HttpIoError";
// What is kept of a reply, whatever the controller allows: a put's reply
// carries at most a short XML error, and its headers are a few hundred bytes.
constexpr int64_t kReplyBodyLimit = 64 * 1024;
// Cap on the summed size of every header line libcurl passes in, the lines of interim replies
// included.
constexpr std::size_t kReplyHeadLimit = 64 * 1024;
// Error code text of every cancelled put, always paired with AOSE_REQUEST_CANCELLED in
// cancelled().
constexpr const char* kCancelled = "RequestCancelled";

// Gives an empty string for a null string, null data or a non-positive length, so callers need no
// checks; otherwise exactly len bytes, embedded zeros included.
std::string to_string(const aos_string_t* s)
{
    return s == nullptr || s->data == nullptr || s->len <= 0 ? std::string() : std::string(s->data, s->len);
}

// Copies the entries in stored order, duplicates kept; a null table gives no pairs, an entry with
// a null key is skipped and a null value becomes "". The order matters because object_uri writes
// params into the query as given.
oss::Pairs table_pairs(const apr_table_t* t)
{
    oss::Pairs out;
    if (t == nullptr)
        return out;
    const apr_array_header_t* arr = apr_table_elts(t);
    const auto* elts = reinterpret_cast<const apr_table_entry_t*>(arr->elts);
    for (int i = 0; i < arr->nelts; ++i)
        if (elts[i].key != nullptr)
            out.emplace_back(elts[i].key, elts[i].val ? elts[i].val : "");
    return out;
}

// Compares without regard to case, so a caller's "content-type" keeps the put from adding a second
// Content-Type.
bool has_header(const oss::Pairs& headers, const char* name)
{
    for (const auto& h : headers)
        if (strcasecmp(h.first.c_str(), name) == 0)
            return true;
    return false;
}

// Stores copies in pool, since msg is a temporary, and returns s so callers can end with return
// fail(...); req_id is left as it was.
aos_status_t* fail(apr_pool_t* pool, aos_status_t* s, int code, const char* error_code, const std::string& msg)
{
    s->code = code;
    s->error_code = apr_pstrdup(pool, error_code);
    s->error_msg = apr_pstrdup(pool, msg.c_str());
    return s;
}

// No exception crosses the C interface: whatever was thrown (in practice an
// allocation that failed) ends the put with the status of a failed allocation.
aos_status_t* thrown(aos_status_t* s) noexcept
{
    // Only the code is set; copying texts into the pool would allocate again.
    s->code = AOSE_OUT_MEMORY;
    return s;
}

// State shared by the three libcurl callbacks of one transfer, each given the same pointer: the
// upload side (file, sizes, running CRC, progress) and the reply side (headers, body, and flags
// saying why a callback stopped the transfer). put_file reads the flags after curl_easy_perform to
// choose the status.
struct Transfer {
    const aos_http_controller_t* ctl = nullptr;
    apr_file_t* file = nullptr;
    // Body size taken from the file before the transfer; it becomes Content-Length and caps what
    // read_body hands out.
    int64_t total = 0;
    int64_t consumed = 0;
    // CRC-64 over exactly the bytes handed to libcurl, fed chunk by chunk and compared with the
    // service's value after a successful reply.
    uint64_t crc = 0;
    oss_progress_callback progress = nullptr;
    bool read_failed = false;
    std::string read_error;

    apr_table_t* resp_headers = nullptr;
    std::size_t head_bytes = 0;
    bool head_too_large = false;
    std::string body;
    // The smaller of the controller's memory limit and kReplyBodyLimit, set by put_file.
    int64_t max_body = 0;
    bool body_too_large = false;
    bool body_failed = false;  // the reply body could not be kept
};

// libcurl read callback: fills buf with at most size*nitems bytes and never more than remain of
// total, so the body matches the announced length even if the file has grown. Example: total
// 10000, consumed 8192, buffer 16384 reads 1808 bytes; the next call finds 0 remaining and returns
// 0, which ends the body.
size_t read_body(char* buf, size_t size, size_t nitems, void* userdata)
{
    auto* t = static_cast<Transfer*>(userdata);
    // Checked on every chunk, so a cancellation also stops an upload that is still moving data.
    if (aos_http_controller_is_cancelled(t->ctl))
        return CURL_READFUNC_ABORT;
    apr_size_t n = size * nitems;
    if (static_cast<int64_t>(n) > t->total - t->consumed)
        n = static_cast<apr_size_t>(t->total - t->consumed);
    if (n == 0)
        return 0;
    // apr_file_read may read fewer bytes than asked; n becomes the count read, and only those
    // enter the CRC and the count.
    apr_status_t rv = apr_file_read(t->file, buf, &n);
    if (rv != APR_SUCCESS || n == 0) {
        // The file ended or failed before the size announced in Content-Length.
        char err[120];
        t->read_failed = true;
        t->read_error =
            rv == APR_EOF || n == 0 ? "file shorter than when the upload started" : apr_strerror(rv, err, sizeof err);
        // read_failed lets put_file report the file problem rather than libcurl's
        // aborted-by-callback error.
        return CURL_READFUNC_ABORT;
    }
    t->crc = oss::crc64_ecma(t->crc, buf, n);
    t->consumed += static_cast<int64_t>(n);
    if (t->progress != nullptr)
        t->progress(t->consumed, t->total);
    return n;
}

// libcurl calls this while the transfer runs, about once a second even when
// nothing moves, which is what lets a cancellation end a stalled request.
int check_cancelled(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    return aos_http_controller_is_cancelled(static_cast<Transfer*>(userdata)->ctl) ? 1 : 0;
}

aos_status_t* cancelled(apr_pool_t* pool, aos_status_t* s)
{
    return fail(pool, s, AOSE_REQUEST_CANCELLED, kCancelled, "the request was cancelled before it completed");
}

// libcurl write callback for the reply body: keeps bytes up to max_body. Returning less than n
// makes libcurl fail the transfer, and the flag tells put_file why. Example: max_body 65536, body
// 65000, a chunk of 1000 would reach 66000, so none of it is kept.
size_t write_body(char* data, size_t size, size_t nmemb, void* userdata)
{
    auto* t = static_cast<Transfer*>(userdata);
    size_t n = size * nmemb;
    if (static_cast<int64_t>(t->body.size() + n) > t->max_body) {
        t->body_too_large = true;
        return 0;
    }
    try {
        t->body.append(data, n);
    } catch (...) {
        t->body_failed = true;  // libcurl's frames are C: nothing may be thrown through them
        return 0;
    }
    return n;
}

// libcurl header callback, called once per line, status lines and the final empty line included.
// Counts bytes against kReplyHeadLimit, then stores each "name: value" line in resp_headers with
// leading blanks and trailing CR, LF and spaces trimmed; lines without a colon are passed over and
// repeated names are all kept.
size_t read_header(char* data, size_t size, size_t nitems, void* userdata)
{
    auto* t = static_cast<Transfer*>(userdata);
    size_t n = size * nitems;
    t->head_bytes += n;
    if (t->head_bytes > kReplyHeadLimit) {
        t->head_too_large = true;
        return 0;
    }
    std::string_view line(data, n);
    if (line.substr(0, 5) == "HTTP/") {
        apr_table_clear(t->resp_headers);  // an interim 1xx reply's headers do not count
        return n;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return n;
    std::string_view name = line.substr(0, colon);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
        value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    // Copies go into the pool the table was made in, so they live as long as the table handed back
    // to the caller.
    apr_pool_t* pool = apr_table_elts(t->resp_headers)->pool;
    // apr_table_addn keeps the pointers without copying them, hence the pool copies.
    apr_table_addn(t->resp_headers, apr_pstrmemdup(pool, name.data(), name.size()),
                   apr_pstrmemdup(pool, value.data(), value.size()));
    return n;
}

// Maps a libcurl failure to the nearest status code; any code not listed becomes
// AOSE_INTERNAL_ERROR.
int transport_code(CURLcode rc)
{
    switch (rc) {
    case CURLE_OUT_OF_MEMORY:
        return AOSE_OUT_MEMORY;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
        return AOSE_NAME_LOOKUP_ERROR;
    case CURLE_COULDNT_CONNECT:
        return AOSE_FAILED_CONNECT;
    case CURLE_OPERATION_TIMEDOUT:
        return AOSE_REQUEST_TIMEOUT;
    case CURLE_URL_MALFORMAT:
        return AOSE_INVALID_ARGUMENT;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
        return AOSE_CONNECTION_FAILED;
    default:
        return AOSE_INTERNAL_ERROR;
    }
}

// Owns the easy handle and header list of one put, so every early return of put_file frees both;
// curl_easy_init may give null, which the caller checks.
struct CurlHandle {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    ~CurlHandle()
    {
        curl_slist_free_all(headers);
        if (easy != nullptr)
            curl_easy_cleanup(easy);
    }
};

// Sends file, from its start to the size it has now; path names it in
// error texts.
aos_status_t* put_file(const oss_request_options_t* options, const aos_string_t* bucket_s, const aos_string_t* object_s,
                       apr_file_t* file, const std::string& path, aos_table_t* headers_t, aos_table_t* params_t,
                       oss_progress_callback progress, aos_table_t** resp_headers, aos_status_t* s)
{
    apr_pool_t* pool = options->pool;
    const oss_config_t* config = options->config;
    const aos_http_request_options_t* http = options->ctl->options;
    const std::string bucket = to_string(bucket_s), object = to_string(object_s);

    // Checked before any file or network work, so an already cancelled controller costs nothing.
    if (aos_http_controller_is_cancelled(options->ctl))
        return cancelled(pool, s);

    Transfer t;
    t.ctl = options->ctl;
    t.file = file;
    t.progress = progress;
    t.max_body = std::min<int64_t>(http->max_memory_size, kReplyBodyLimit);
    t.resp_headers = apr_table_make(pool, 16);

    apr_finfo_t info;
    apr_off_t start = 0;
    // The size is taken before seeking to the start, so a file its owner has already read from is
    // still sent whole; bytes appended later are not sent.
    apr_status_t rv = apr_file_info_get(&info, APR_FINFO_SIZE, t.file);
    if (rv == APR_SUCCESS)
        rv = apr_file_seek(t.file, APR_SET, &start);
    if (rv != APR_SUCCESS) {
        char err[120];
        return fail(pool, s, AOSE_OPEN_FILE_ERROR, "OpenFileFail",
                    "cannot read " + path + ": " + apr_strerror(rv, err, sizeof err));
    }
    t.total = info.size;

    // Content-Type and Date are added only when missing; both are part of the signed text, so they
    // must be settled before signing.
    oss::Pairs headers = table_pairs(headers_t);
    if (!has_header(headers, "Content-Type"))
        headers.emplace_back("Content-Type", oss::content_type_for(object));
    if (!has_header(headers, "Date")) {
        char date[APR_RFC822_DATE_LEN];
        apr_rfc822_date(date, apr_time_now());
        headers.emplace_back("Date", date);
    }
    const oss::Pairs params = table_pairs(params_t);
    const std::string to_sign = oss::string_to_sign("PUT", headers, oss::canonical_resource(bucket, object, params));
    // Authorization is appended after signing and is not itself signed; its value is "OSS <key
    // id>:<signature>".
    headers.emplace_back("Authorization", "OSS " + to_string(&config->access_key_id) + ":" +
                                              oss::sign(to_string(&config->access_key_secret), to_sign));

    CurlHandle curl;
    if (curl.easy == nullptr)
        return fail(pool, s, AOSE_INTERNAL_ERROR, kHttpIoError, "cannot create a transfer");
    for (const auto& [name, value] : headers) {
        std::string line = name + ": " + value;
        curl.headers = curl_slist_append(curl.headers, line.c_str());
    }
    // The body follows the headers at once; the service needs no 100-continue.
    curl.headers = curl_slist_append(curl.headers, "Expect:");

    // The same params go into the URL query in given order and into the signed resource filtered
    // and sorted.
    const std::string url =
        oss::object_uri(to_string(&config->endpoint), config->is_cname != 0, bucket, object, params).url;
    // Starts empty so that, when libcurl writes no text, the status falls back to
    // curl_easy_strerror.
    char errbuf[CURL_ERROR_SIZE] = "";
    CURL* h = curl.easy;
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    // Fixes Content-Length to the size taken above; read_body stops at it.
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(t.total));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, curl.headers);
    curl_easy_setopt(h, CURLOPT_READFUNCTION, read_body);
    curl_easy_setopt(h, CURLOPT_READDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, read_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    // Keeps libcurl from using signals for timeouts, which matters when several threads run
    // transfers.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Progress must be on, or the xferinfo callback that watches for cancellation is never called.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, check_cancelled);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    // A transfer below speed_limit bytes per second for speed_time seconds is ended as a timeout.
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, http->speed_limit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, http->speed_time);
    curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, http->dns_cache_timeout);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, http->connect_timeout);

    CURLcode rc = curl_easy_perform(h);
    // Whatever the cut-off exchange looked like to libcurl (an abort, a reset
    // by the service), a transfer that did not complete after a cancellation
    // was cancelled.
    if (rc != CURLE_OK && aos_http_controller_is_cancelled(t.ctl))
        return cancelled(pool, s);
    // The flags are checked before rc because each of them also made rc an error; the flag names
    // the real cause.
    if (t.read_failed)
        return fail(pool, s, AOSE_FILE_READ_ERROR, "ReadFileFail", "reading " + path + ": " + t.read_error);
    if (t.body_failed)
        return thrown(s);
    if (t.body_too_large)
        return fail(pool, s, AOSE_OVER_MEMORY, kHttpIoError, "reply body larger than allowed");
    if (t.head_too_large)
        return fail(pool, s, AOSE_OVER_MEMORY, kHttpIoError, "reply headers larger than allowed");
    if (rc != CURLE_OK)
        return fail(pool, s, transport_code(rc), kHttpIoError, *errbuf != '\0' ? errbuf : curl_easy_strerror(rc));

    // From here the exchange completed at the HTTP level: s->code is the HTTP code, and
    // aos_status_is_ok judges success from it.
    long http_code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &http_code);
    s->code = static_cast<int>(http_code);
    // The headers are handed back whether the service accepted the put or not.
    if (resp_headers != nullptr)
        *resp_headers = t.resp_headers;
    if (const char* id = apr_table_get(t.resp_headers, "x-oss-request-id"))
        s->req_id = apr_pstrdup(pool, id);

    // A refused put takes code, message and request id from the XML error when it parses;
    // otherwise only error_code is set and the HTTP code stays in s->code.
    if (!aos_status_is_ok(s)) {
        if (!oss::parse_error_reply(pool, t.body, s))
            s->error_code = apr_pstrdup(pool, "ServerError");
        return s;
    }
    const char* crc_text = apr_table_get(t.resp_headers, "x-oss-hash-crc64ecma");
    // Checked only on success, when the controller enables it and the service sent the header; the
    // value must be a whole decimal number equal to the CRC of the sent bytes. Empty, out-of-range
    // or trailing text counts as a mismatch.
    if (http->enable_crc != 0 && crc_text != nullptr) {
        char* end = nullptr;
        errno = 0;
        const uint64_t server_crc = std::strtoull(crc_text, &end, 10);
        if (errno != 0 || end == crc_text || *end != '\0' || server_crc != t.crc) {
            char msg[160];
            std::snprintf(msg, sizeof msg, "CRC-64 of the sent bytes is %" PRIu64 ", the service reports %s", t.crc,
                          crc_text);
            // The HTTP code is replaced, so a put the service stored still reports a failure.
            fail(pool, s, AOSE_CRC_INCONSISTENT_ERROR, "CrcInconsistentError", msg);
        }
    }
    return s;
}

}  // namespace

// C entry point: opens filename for reading in the options' pool and sends it. Returns null only
// when there is no pool; any other outcome, argument errors included, is a status in that pool.
// resp_body is not used.
extern "C" aos_status_t* oss_do_put_object_from_file(const oss_request_options_t* options, const aos_string_t* bucket,
                                                     const aos_string_t* object, const aos_string_t* filename,
                                                     aos_table_t* headers, aos_table_t* params,
                                                     oss_progress_callback progress_callback,
                                                     aos_table_t** resp_headers, aos_list_t* /*resp_body*/)
{
    if (options == nullptr || options->pool == nullptr)
        return nullptr;  // nowhere to put a status
    aos_status_t* s = aos_status_create(options->pool);
    if (options->config == nullptr || options->ctl == nullptr || options->ctl->options == nullptr ||
        bucket == nullptr || object == nullptr || filename == nullptr)
        return fail(options->pool, s, AOSE_INVALID_ARGUMENT, "InvalidArgument", "incomplete request options");
    try {
        const std::string path = to_string(filename);
        apr_file_t* file = nullptr;
        const apr_status_t rv =
            apr_file_open(&file, path.c_str(), APR_FOPEN_READ | APR_FOPEN_BINARY, APR_OS_DEFAULT, options->pool);
        if (rv != APR_SUCCESS) {
            char err[120];
            return fail(options->pool, s, AOSE_OPEN_FILE_ERROR, "OpenFileFail",
                        "cannot open " + path + ": " + apr_strerror(rv, err, sizeof err));
        }
        aos_status_t* result =
            put_file(options, bucket, object, file, path, headers, params, progress_callback, resp_headers, s);
        // Closed on every path on which put_file returns.
        apr_file_close(file);
        return result;
    } catch (...) {
        return thrown(s);
    }
}

// Like the one above for a file the caller opened and keeps: it is sent from its start, not
// closed, and left positioned where reading stopped; error texts name it "the open file".
extern "C" aos_status_t* oss_do_put_object_from_open_file(const oss_request_options_t* options,
                                                          const aos_string_t* bucket, const aos_string_t* object,
                                                          apr_file_t* file, aos_table_t* headers, aos_table_t* params,
                                                          oss_progress_callback progress_callback,
                                                          aos_table_t** resp_headers, aos_list_t* /*resp_body*/)
{
    if (options == nullptr || options->pool == nullptr)
        return nullptr;
    aos_status_t* s = aos_status_create(options->pool);
    if (options->config == nullptr || options->ctl == nullptr || options->ctl->options == nullptr ||
        bucket == nullptr || object == nullptr || file == nullptr)
        return fail(options->pool, s, AOSE_INVALID_ARGUMENT, "InvalidArgument", "incomplete request options");
    try {
        return put_file(options, bucket, object, file, "the open file", headers, params, progress_callback,
                        resp_headers, s);
    } catch (...) {
        return thrown(s);
    }
}
