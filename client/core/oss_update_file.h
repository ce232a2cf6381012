#pragma once
// Puts one recording file into the storage bucket on a thread of its own and
// reports to a window by posted messages: UM_UPLOAD_PROGRESS while the file
// is sent, then exactly one of UM_UPLOAD_SUCCESS and UM_UPLOAD_FAILED. One
// attempt per request; one request at a time (the callers ensure it).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ui/base/win_types.h"

#include "oss/oss_define.h"

class COSSUpdateFile {
public:
    // The compiled-in storage endpoint ("http://host[:port]").
    static const char* const kEndpoint;

    // Starts the storage library; the process ends with code 1 when it cannot.
    // endpoint: where requests go; the compiled-in value unless a test
    // points the engine at its own server.
    explicit COSSUpdateFile(std::string endpoint = kEndpoint);
    // Stops, waits for every upload thread to end (a stopped transfer ends
    // within about a second), ends the storage library.
    ~COSSUpdateFile();
    COSSUpdateFile(const COSSUpdateFile&) = delete;
    COSSUpdateFile& operator=(const COSSUpdateFile&) = delete;

    // path: UTF-8 local path. Returns at once; the messages go to hNotifyWnd
    // with the key halves as wParam and lParam of the result. fd, when not
    // -1, is path already opened for reading: that open file is what is sent
    // (path then only names the object), and the engine closes it.
    void upload_file(const std::string& path, HWND hNotifyWnd, int nKeyLow, int nKeyHigh, int fd = -1);

    // After stop no further message of the current request arrives and the
    // engine holds no thread. A transfer still under way is cancelled: its
    // thread logs the cancelled put and ends on its own without waiting for
    // the service; it is joined at the next upload or by the destructor.
    void stop();

    // The object name of the current (or last) upload.
    std::string GetObjectName() const;

    // "code:<error code> msg:<message>" of the last failed upload.
    std::string GetError() const;
    // Public URL of the last object put successfully.
    std::string GetUrl() const;

    // The part after the last '/' or '\\' (bytes, not characters); the whole
    // path when it holds neither.
    static std::string get_file_name(const std::string& path);

    // consumed * 100 / total, truncated; 0 for a total of 0 or less.
    static int64_t ProgressPercent(int64_t consumed, int64_t total);

private:
    struct Request {
        uint64_t generation;
        std::string path;
        std::string object;
        int keyLow;
        int keyHigh;
        int fd;  // the file to send, or -1 to open path
        std::shared_ptr<std::atomic<bool>> done;
    };
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    static unsigned UploadFileThreadProc(COSSUpdateFile* self, Request req);
    void put_and_get_from_file_with_progress(const Request& req);
    void handle_upload_success(const Request& req);
    static void upload_progress_callback(int64_t consumed_bytes, int64_t total_bytes);
    void init_request_options(oss_request_options_t* options);

    // Posts msg for req unless the request has been stopped or replaced.
    bool PostIfCurrent(uint64_t generation, UINT msg, WPARAM wp, LPARAM lp);
    void SetUploading(uint64_t generation, int value);
    void ReapFinished(bool wait);
    // Cancels the transfer of the request that may post, if one runs. m_lock held.
    void CancelLiveTransfer();

    std::atomic<int> m_bRunning{0};
    std::atomic<int> m_bUploading{0};
    int m_nKeyLow = 0;
    int m_nKeyHigh = 0;
    std::atomic<uint32_t> m_dwThreadId{0};
    std::string m_strUrl;
    std::string m_strFilePath;
    std::string m_strObjectName;
    std::string m_strError;
    Worker m_hThread;

    const std::string m_strEndpoint;
    mutable std::mutex m_lock;       // the strings the thread writes; who may post
    uint64_t m_nGeneration = 0;      // the current request
    uint64_t m_nLiveGeneration = 0;  // the request that may still post; 0 after stop
    // The controller of the live request's transfer while it runs; lives in
    // the upload thread's pool, which outlives this entry.
    aos_http_controller_t* m_pLiveCtl = nullptr;
    std::vector<Worker> m_retired;  // stopped threads still finishing

    static std::atomic<HWND> s_hNotifyWnd;
};
