/*
 * Defines the main window handle declared in the header, null at start.
 */
#include "client/client_messages.h"

HWND g_hMainWnd = nullptr;
