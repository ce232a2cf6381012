#pragma once
// The client's own window messages and the main window's handle.

#include "ui/base/win_types.h"

constexpr UINT UM_UPLOAD_PROGRESS = 1144;    // wParam percent, lParam upload thread id
constexpr UINT UM_UPLOAD_SUCCESS = 1145;     // wParam/lParam: low/high half of the recording key
constexpr UINT UM_UPLOAD_FAILED = 1146;      // as UM_UPLOAD_SUCCESS
constexpr UINT UM_TIME_CHECK = 1154;         // wParam 0: the clock is off by more than 900 s; 1: setting it failed
constexpr UINT UM_ACTIVATE_INSTANCE = 1164;  // a second start asks the main window to the front
constexpr UINT UM_LIST_UPLOAD = 2024;        // as UM_UPLOAD_SUCCESS

// The main window, once it has initialised; null before.
extern HWND g_hMainWnd;
