/*
 * Runs each upload on a thread of its own and guards every message it posts with a generation
 * number. upload_file retires any earlier thread, records the request under m_lock, makes a new
 * generation the live one and starts UploadFileThreadProc. That thread runs
 * put_and_get_from_file_with_progress, which registers the transfer's controller as m_pLiveCtl so
 * that stop or a newer upload can cancel it. Progress and results go out through PostIfCurrent,
 * which posts only while the request's generation still equals m_nLiveGeneration, so a stopped or
 * replaced request stays silent. Retired threads are joined by ReapFinished once their done flag
 * is set, or all of them at destruction.
 */
#include "client/core/oss_update_file.h"

#include <apr_portable.h>
#include <apr_tables.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <system_error>

#include "client/core/client_messages.h"
#include "client/crash/crash_handler.h"
#include "client_settings.h"
#include "common/bounded_text.h"
#include "common/main_log.h"
#include "oss/aos_http_io.h"
#include "oss/aos_list.h"
#include "oss/aos_status.h"
#include "oss/oss_api.h"
#include "oss/oss_define.h"
#include "ui/base/message_bus.h"

namespace {

// Which request the upload-thread's progress calls belong to: the storage
// library's callback carries no context of its own.
struct ProgressContext {
    COSSUpdateFile* engine = nullptr;
    uint64_t generation = 0;
};
// Set by the upload thread just before the put and cleared right after it, so the static progress
// callback, running on that same thread, finds the engine and generation to post for; an empty
// context makes it post nothing.
thread_local ProgressContext t_progress;

// Sent as lParam with each progress message.
uint32_t CurrentThreadId() { return static_cast<uint32_t>(::syscall(SYS_gettid)); }

// Counted strings over bytes the caller keeps alive; nothing is copied.
aos_string_t Counted(const std::string& s)
{
    // len comes from size(), so the bytes need no terminating zero.
    aos_string_t a;
    a.len = static_cast<int>(s.size());
    a.data = const_cast<char*>(s.data());
    return a;
}

// Status fields are used only when present and not empty.
bool NonEmpty(const char* s) { return s != nullptr && *s != '\0'; }

}  // namespace

const char* const COSSUpdateFile::kEndpoint = ECG_OSS_ENDPOINT;
std::atomic<HWND> COSSUpdateFile::s_hNotifyWnd{nullptr};

COSSUpdateFile::COSSUpdateFile(std::string endpoint) : m_strEndpoint(std::move(endpoint))
{
    // The window handle is static and shared by every instance: a new engine clears it, so nothing
    // is posted until upload_file sets a window.
    s_hNotifyWnd = nullptr;
    // Without the HTTP layer no upload can run, so the process ends at once; std::_Exit runs no
    // destructors or atexit handlers.
    if (aos_http_io_initialize(nullptr, 0) != 0)
        std::_Exit(1);
}

COSSUpdateFile::~COSSUpdateFile()
{
    // stop cancels the live transfer and retires its thread; ReapFinished(true) then joins every
    // retired thread before the library is shut down, since those threads still use it.
    stop();
    ReapFinished(true);
    aos_http_io_deinitialize();
    m_bRunning = 0;
    m_bUploading = 0;
    m_strUrl.clear();
    m_strFilePath.clear();
    m_strObjectName.clear();
    m_strError.clear();
    m_nKeyLow = m_nKeyHigh = 0;
    m_dwThreadId = 0;
    s_hNotifyWnd = nullptr;
}

std::string COSSUpdateFile::get_file_name(const std::string& path)
{
    // For "a/b\\c.bin" the last separator is the backslash, giving "c.bin"; a path that ends in a
    // separator gives an empty name.
    const auto pos = path.find_last_of("\\/");
    return pos == std::string::npos ? path : path.substr(pos + 1);
}

int64_t COSSUpdateFile::ProgressPercent(int64_t consumed, int64_t total)
{
    // Example: 512 of 2048 bytes gives 25; a total of 0 gives 0 rather than a division by zero.
    if (total <= 0)
        return 0;
    // consumed * 100 cannot overflow for any file size the library can send.
    return consumed * 100 / total;
}

std::string COSSUpdateFile::GetObjectName() const
{
    // A copy is taken under m_lock because the upload thread may write these strings at the same
    // time.
    std::lock_guard<std::mutex> g(m_lock);
    return m_strObjectName;
}

std::string COSSUpdateFile::GetError() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_strError;
}

std::string COSSUpdateFile::GetUrl() const
{
    std::lock_guard<std::mutex> g(m_lock);
    return m_strUrl;
}

void COSSUpdateFile::upload_file(const std::string& path, HWND hNotifyWnd, int nKeyLow, int nKeyHigh, int fd)
{
    MAINLOG_INFO(L"COSSUpdateFile::upload_file 创建上传线程 ");
    // An earlier thread that has ended is released here; one still running
    // belongs to a request that can no longer post.
    if (m_hThread.thread.joinable()) {
        {
            // Clearing the live generation under the lock makes every later PostIfCurrent of the
            // old thread fail, so it cannot post with the new request's keys.
            std::lock_guard<std::mutex> g(m_lock);
            CancelLiveTransfer();
            m_nLiveGeneration = 0;
        }
        // The old worker is moved aside, not joined, so this call never waits for a transfer to
        // wind down.
        m_retired.push_back(std::move(m_hThread));
        m_hThread = Worker();
    }
    // Joins only retired threads whose done flag is already set.
    ReapFinished(false);

    Request req;
    {
        std::lock_guard<std::mutex> g(m_lock);
        m_nKeyHigh = nKeyHigh;
        m_nKeyLow = nKeyLow;
        s_hNotifyWnd = hNotifyWnd;
        m_strFilePath = path;
        m_strObjectName = get_file_name(path);
        // Generations start at 1, so a live generation of 0 never matches any request.
        req.generation = ++m_nGeneration;
        m_nLiveGeneration = req.generation;
    }
    // The thread works on its own copies in req and never reads these members, which a later
    // upload_file may replace.
    req.path = m_strFilePath;
    req.object = m_strObjectName;
    req.keyLow = nKeyLow;
    req.keyHigh = nKeyHigh;
    req.fd = fd;
    // Shared by the thread, which sets it as its last step, and the Worker kept here, which
    // ReapFinished reads.
    req.done = std::make_shared<std::atomic<bool>>(false);

    // Set before the thread runs: it performs its upload only while this is 1.
    m_bRunning = 1;
    try {
        // Copied first because moving req into the thread's arguments empties req.done.
        auto done = req.done;
        m_hThread.thread = CrashCoveredThread(&COSSUpdateFile::UploadFileThreadProc, this, std::move(req));
        m_hThread.done = std::move(done);
    } catch (const std::system_error& e) {
        // Without a thread no message would ever close the request: report
        // it as failed so that it can be asked for again.
        m_bRunning = 0;
        // The descriptor is the engine's once passed in, so it is closed here when no thread will
        // take it.
        if (fd >= 0)
            ::close(fd);
        MAINLOG_INFO(L"COSSUpdateFile::upload_file 创建上传线程失败 " << e.what());
        std::lock_guard<std::mutex> g(m_lock);
        m_strError = std::string("code:ThreadError msg:") + e.what();
        // With the live generation cleared no later message can match; the failure is posted
        // directly since there is no thread to post it.
        m_nLiveGeneration = 0;
        ::PostMessageW(hNotifyWnd, UM_UPLOAD_FAILED, static_cast<WPARAM>(static_cast<uint32_t>(nKeyLow)),
                       static_cast<LPARAM>(static_cast<uint32_t>(nKeyHigh)));
    }
}

void COSSUpdateFile::stop()
{
    MAINLOG_INFO(L"COSSUpdateFile::stop() 停止上传线程 ");
    // A thread that has not yet reached its put skips it when this is 0.
    m_bRunning = 0;
    {
        std::lock_guard<std::mutex> g(m_lock);
        CancelLiveTransfer();
        m_nLiveGeneration = 0;
    }
    if (!m_hThread.thread.joinable())
        return;
    // The thread is not ended forcibly: told to stop, it can post nothing
    // more, and it is joined once it has finished (at the next upload or at
    // destruction).
    m_retired.push_back(std::move(m_hThread));
    m_hThread = Worker();
    ReapFinished(false);
}

void COSSUpdateFile::CancelLiveTransfer()
{
    // m_pLiveCtl is cleared either way, so a controller is cancelled from here at most once.
    if (m_pLiveCtl != nullptr)
        aos_http_controller_cancel(m_pLiveCtl);
    m_pLiveCtl = nullptr;
}

void COSSUpdateFile::ReapFinished(bool wait)
{
    for (auto it = m_retired.begin(); it != m_retired.end();) {
        // With wait true every retired thread is joined, blocking until it ends; otherwise only
        // those already flagged done.
        if (wait || it->done->load()) {
            it->thread.join();
            it = m_retired.erase(it);
        } else {
            ++it;
        }
    }
}

bool COSSUpdateFile::PostIfCurrent(uint64_t generation, UINT msg, WPARAM wp, LPARAM lp)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Checking the generation and posting under m_lock means stop cannot slip in between the two.
    if (generation != m_nLiveGeneration)
        return false;
    const HWND wnd = s_hNotifyWnd.load();
    if (wnd == nullptr)
        return false;
    return ::PostMessageW(wnd, msg, wp, lp) != FALSE;
}

void COSSUpdateFile::SetUploading(uint64_t generation, int value)
{
    std::lock_guard<std::mutex> g(m_lock);
    // Only the newest request writes m_bUploading, so a retired thread ending late cannot clear
    // the flag of its successor.
    if (generation == m_nGeneration)
        m_bUploading = value;
}

unsigned COSSUpdateFile::UploadFileThreadProc(COSSUpdateFile* self, Request req)
{
    MAINLOG_INFO(L"UploadFileThreadProc 上传线程开始 ");
    {
        std::lock_guard<std::mutex> g(self->m_lock);
        if (req.generation == self->m_nGeneration)
            self->m_dwThreadId = CurrentThreadId();
    }
    self->SetUploading(req.generation, 1);
    // When stop came first the put is skipped, but the descriptor is still closed and done still
    // set.
    if (self->m_bRunning != 0)
        self->put_and_get_from_file_with_progress(req);
    if (req.fd >= 0)
        ::close(req.fd);
    self->SetUploading(req.generation, 0);
    MAINLOG_INFO(L"UploadFileThreadProc 上传线程结束 ");
    // Set last, after every use of the engine's members, so that ReapFinished may join this
    // thread.
    req.done->store(true);
    return 0;
}

void COSSUpdateFile::init_request_options(oss_request_options_t* options)
{
    // The config and the controller live in options->pool and are freed when that pool is
    // destroyed.
    options->config = static_cast<oss_config_t*>(apr_pcalloc(options->pool, sizeof(oss_config_t)));
    aos_str_set(&options->config->endpoint, m_strEndpoint.c_str());
    aos_str_set(&options->config->access_key_id, ECG_OSS_ACCESS_KEY_ID);
    aos_str_set(&options->config->access_key_secret, ECG_OSS_ACCESS_KEY_SECRET);
    options->config->is_cname = 0;
    options->ctl = aos_http_controller_create(options->pool, 0);
}

void COSSUpdateFile::put_and_get_from_file_with_progress(const Request& req)
{
    apr_pool_t* pool = nullptr;
    // Without a pool no request can be built, so the request is reported failed at once.
    if (apr_pool_create_ex(&pool, nullptr, nullptr, nullptr) != APR_SUCCESS) {
        PostIfCurrent(req.generation, UM_UPLOAD_FAILED, static_cast<WPARAM>(static_cast<uint32_t>(req.keyLow)),
                      static_cast<LPARAM>(static_cast<uint32_t>(req.keyHigh)));
        return;
    }
    oss_request_options_t* options = oss_request_options_create(pool);
    init_request_options(options);

    // bucketName and req must outlive the put, since Counted only points at their bytes.
    const std::string bucketName = ECG_OSS_BUCKET;
    aos_string_t bucket = Counted(bucketName);
    aos_string_t object = Counted(req.object);
    aos_string_t file = Counted(req.path);
    aos_table_t* respHeaders = nullptr;
    aos_list_t respBody;
    aos_list_init(&respBody);

    {
        // Pairs with CancelLiveTransfer: either stop sees this controller and cancels it, or this
        // thread sees the generation already cleared and cancels it itself.
        std::lock_guard<std::mutex> g(m_lock);
        if (req.generation == m_nLiveGeneration)
            m_pLiveCtl = options->ctl;
        else
            aos_http_controller_cancel(options->ctl);  // stopped before the put began
    }
    t_progress = {this, req.generation};
    aos_status_t* s = nullptr;
    apr_file_t* opened = nullptr;
    if (req.fd < 0) {
        s = oss_do_put_object_from_file(options, &bucket, &object, &file, nullptr, nullptr,
                                        &COSSUpdateFile::upload_progress_callback, &respHeaders, &respBody);
    } else {
        // The descriptor stays ours: APR registers no cleanup for it.
        int fd = req.fd;
        // APR wraps the existing descriptor without owning it; UploadFileThreadProc closes req.fd
        // after this returns.
        apr_os_file_put(&opened, &fd, APR_FOPEN_READ | APR_FOPEN_BINARY, pool);
        s = oss_do_put_object_from_open_file(options, &bucket, &object, opened, nullptr, nullptr,
                                             &COSSUpdateFile::upload_progress_callback, &respHeaders, &respBody);
    }
    t_progress = {};
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Cleared only if still this transfer's controller, since its pool is destroyed below and
        // a newer request may have registered its own.
        if (m_pLiveCtl == options->ctl)
            m_pLiveCtl = nullptr;
    }

    // code / 100 == 2 accepts 200 to 299; code > 0 keeps zero and negative codes out.
    if (s->code > 0 && s->code / 100 == 2) {
        std::fputs("put object from file succeeded\n", stdout);
        // The storage service normally reports the CRC-64 of what it stored;
        // without it the upload counts, as the storage SDK has it, unchecked.
        if (respHeaders == nullptr || apr_table_get(respHeaders, "x-oss-hash-crc64ecma") == nullptr)
            MAINLOG_INFO(L"put_and_get_from_file_with_progress 回复中没有x-oss-hash-crc64ecma, 无法校验上传的文件");
        handle_upload_success(req);
        apr_pool_destroy(pool);
        return;
    }
    MAINLOG_INFO(L"put_and_get_from_file_with_progresse failed");
    MAINLOG_INFO(L"put_and_get_from_file_with_progress 上传失败 code:" << s->code);
    // With error code E and message M the text is "code:E msg:M"; with only a message it begins "
    // msg:".
    std::string error;  // this failure's text only, never a mix with an earlier one
    if (NonEmpty(s->error_code)) {
        MAINLOG_INFO(L"error_code:" << BoundedText(s->error_code));
        error = std::string("code:") + s->error_code;
    }
    if (NonEmpty(s->error_msg)) {
        MAINLOG_INFO(L"error_msg:" << BoundedText(s->error_msg));
        error += std::string(" msg:") + s->error_msg;
    }
    if (NonEmpty(s->req_id))
        MAINLOG_INFO(L"req_id:" << BoundedText(s->req_id));
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Only the newest request's failure is kept for GetError.
        if (req.generation == m_nGeneration)
            m_strError = error;
    }
    apr_pool_destroy(pool);
    PostIfCurrent(req.generation, UM_UPLOAD_FAILED, static_cast<WPARAM>(static_cast<uint32_t>(req.keyLow)),
                  static_cast<LPARAM>(static_cast<uint32_t>(req.keyHigh)));
}

void COSSUpdateFile::handle_upload_success(const Request& req)
{
    {
        std::lock_guard<std::mutex> g(m_lock);
        // Example: object "r.bin" gives the URL prefix followed by "r.bin".
        if (req.generation == m_nGeneration)
            m_strUrl = ECG_OSS_PUBLIC_URL_PREFIX + req.object;
    }
    MAINLOG_INFO(L"handle_upload_success 上传成功 url:" << ECG_OSS_PUBLIC_URL_PREFIX << L", filename:" << req.object);
    PostIfCurrent(req.generation, UM_UPLOAD_SUCCESS, static_cast<WPARAM>(static_cast<uint32_t>(req.keyLow)),
                  static_cast<LPARAM>(static_cast<uint32_t>(req.keyHigh)));
}

void COSSUpdateFile::upload_progress_callback(int64_t consumed_bytes, int64_t total_bytes)
{
    // The percentage is printed on every call, even with no engine; only the post depends on the
    // context.
    const int64_t percent = ProgressPercent(consumed_bytes, total_bytes);
    std::printf("%%%" PRId64 "\n", percent);
    const ProgressContext ctx = t_progress;
    if (ctx.engine == nullptr || total_bytes <= 0)
        return;
    // wParam carries the percentage, lParam the upload thread's id.
    ctx.engine->PostIfCurrent(ctx.generation, UM_UPLOAD_PROGRESS, static_cast<WPARAM>(static_cast<uint32_t>(percent)),
                              static_cast<LPARAM>(CurrentThreadId()));
}
