#pragma once
// The main window's side of an upload, apart from its widgets: the list's
// request becomes an upload
// of the recording's file (a non-empty regular file directly inside
// BinData/, opened here and sent as opened); progress goes into the row;
// success stops the engine, stamps the row and the index, notifies the web
// service and tells the user; failure returns the row to "not uploaded".
// GUI thread only.

#include <cstdint>
#include <functional>
#include <string>

#include "client/core/get_file.h"
#include "client/core/oss_update_file.h"
#include "client/core/record.h"
#include "ui/base/win_types.h"

// The recordings list as the hand-off reads and changes it; the program's
// is the list view's adapter (CMcAdapterFile).
class IUploadList {
public:
    virtual ~IUploadList() = default;
    // Position of the row with this key, or -1. A key names one row (one
    // recording), never one minute.
    virtual int FindItemByKey(int64_t key) const = 0;
    // The record at a position found by FindItemByKey, and the two fields
    // the hand-off writes into it.
    virtual FILEINFO GetRecord(int position) const = 0;
    virtual void SetUpdateStatus(int position, const std::wstring& status) = 0;
    virtual void SetUpdateTime(int position, const std::wstring& time) = 0;
    // The row whose upload is requested and not finished; 0 for none.
    virtual void SetUploadKey(int64_t key) = 0;
    virtual int64_t GetUploadKey() const = 0;
    // Every row is drawn again.
    virtual void NotifyChanged() = 0;
    // The one row at position is drawn again.
    virtual void NotifyItemChanged(int position) = 0;
};

class CUploadHandoff {
public:
    // What the hand-off reaches outside the list, the index and the engine.
    struct Services {
        // The upload notification: host, path, query. Blocks until done (a
        // few seconds at most).
        std::function<void(const std::string&, const std::string&, const std::string&)> notify;
        // A modal message box with an OK button, owned by the main window;
        // the window side gives it (nothing is shown without one).
        std::function<void(HWND, const std::wstring& text, const std::wstring& title)> messageBox;
        // The local time as "%Y-%m-%d %H:%M:%S".
        std::function<std::wstring()> now;
    };
    // The program's own notification server and clock; no message box.
    static Services DefaultServices();

    // hWnd receives the engine's messages; list may be null (no list yet).
    CUploadHandoff(HWND hWnd, COSSUpdateFile& engine, CGetFile& index, IUploadList* list, Services services);

    // Routes UM_LIST_UPLOAD and the engine's three messages; false for others.
    bool HandleMessage(UINT msg, WPARAM wp, LPARAM lp);

    void SendDataToOSS(int nKeyLow, int nKeyHigh);
    void OnUploadProgress(int nPercent);
    void SendDataSuccess(int nKeyLow, int nKeyHigh);
    void SendDataFailed(int nKeyLow, int nKeyHigh);

    // The path the notification asks for.
    static constexpr const char* kNotifyPath = "/kestrinCloudMvc/kestrin/addFile2";

private:
    int FindRow(int64_t key) const;
    void NotifyList();
    void Tell(const std::wstring& text, const std::wstring& title);

    HWND m_hWnd;
    COSSUpdateFile& m_ossUpdateFile;
    CGetFile& m_getFile;
    IUploadList* m_adapter;
    Services m_services;
};

// A row's key carried as two 32-bit halves.
int64_t RecordKey(int nKeyLow, int nKeyHigh);
