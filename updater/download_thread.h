#pragma once
// The download thread: runs the download and tells the main window about it
// through its three messages only.

#include "ui/base/win_types.h"

// Messages to the main window. Progress (wParam: percent, 0..100) is sent, so
// the thread waits until the window has set its bar; the outcome is posted.
constexpr UINT UM_DOWNLOAD_PROGRESS = 1224;
constexpr UINT UM_DOWNLOAD_FAILED = 1225;
constexpr UINT UM_DOWNLOAD_DONE = 1226;

// The main window; set by the start-up before the window can start a download.
extern HWND g_hMainWnd;

// Body of the download thread: 0 after a completed download, -1 after a
// failure. The parameter is not used.
int DownloadThreadProc(void* param);

// Starts the download thread, which nobody waits for.
void StartDownloadThread();

// True from StartDownloadThread until the thread has posted its outcome.
bool DownloadThreadRunning();

// True from the moment the package has arrived until just before the outcome is
// posted: the program folder is being changed, and closing the window then
// waits for the outcome.
bool InstallRunning();

// True once the download found the installation already at or past the
// offered version: nothing was downloaded, the success panel starts the client.
bool NothingWasInstalled();
