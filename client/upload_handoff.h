#pragma once
// The main window's side of an upload: the list's request becomes an upload
// of the recording's file (a non-empty regular file directly inside
// BinData/, opened here and sent as opened); progress goes into the row;
// success stops the engine, stamps the row and the index, notifies the web
// service and tells the user; failure returns the row to "not uploaded".
// GUI thread only.

#include <functional>
#include <string>

#include "client/get_file.h"
#include "client/mc_adapter_file.h"
#include "client/oss_update_file.h"
#include "ui/win_types.h"

class CUploadHandoff {
public:
    // What the hand-off reaches outside the list, the index and the engine.
    struct Services {
        // The upload notification: host, path, query. Blocks until done (a
        // few seconds at most).
        std::function<void(const std::string&, const std::string&, const std::string&)> notify;
        // A modal message box with an OK button, owned by the main window.
        std::function<void(HWND, const std::wstring& text, const std::wstring& title)> messageBox;
        // The local time as "%Y-%m-%d %H:%M:%S".
        std::function<std::wstring()> now;
    };
    // The program's own: the notification server, the UI layer's message
    // box and the clock.
    static Services DefaultServices();

    // hWnd receives the engine's messages; adapter may be null (no list yet).
    CUploadHandoff(HWND hWnd, COSSUpdateFile& engine, CGetFile& index, CMcAdapterFile* adapter,
                   Services services = DefaultServices());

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

    HWND m_hWnd;
    COSSUpdateFile& m_ossUpdateFile;
    CGetFile& m_getFile;
    CMcAdapterFile* m_adapter;
    Services m_services;
};

// The recording key carried as two 32-bit halves.
int64_t RecordKey(int nKeyLow, int nKeyHigh);
