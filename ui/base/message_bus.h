#pragma once
// Window handles, posted and sent messages and timers. A handle names a
// registered message target; messages to a handle that is not (or no longer)
// registered reach nothing. Every target runs on the GUI thread. Needs only
// Qt Core: library `ui_messages`, which logic without windows may link.

#include "ui/base/win_types.h"

namespace SOUI {

class IMessageTarget {
public:
    virtual ~IMessageTarget() = default;
    // Runs one message on the GUI thread and gives its result.
    virtual LRESULT HandleMessage(UINT msg, WPARAM wp, LPARAM lp) = 0;
};

// GUI thread only. Handles are never reused within a process.
HWND RegisterMessageTarget(IMessageTarget* target);
void UnregisterMessageTarget(HWND hwnd);
IMessageTarget* MessageTargetFromHandle(HWND hwnd);

// True on the thread that runs the application's event loop.
bool IsGuiThread();

}  // namespace SOUI

// Queued; callable from any thread. FALSE when the handle names no window or
// no application exists yet.
BOOL PostMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
BOOL PostMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

// On the GUI thread the message runs at once; from another thread the caller
// waits until the GUI thread has run it. 0 for a handle that names no window.
LRESULT SendMessage(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
LRESULT SendMessageW(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);

BOOL IsWindow(HWND hwnd);

// GUI thread only. The window receives WM_TIMER with the id every period
// until KillTimer; setting an id again restarts it with the new period.
uintptr_t SetTimer(HWND hwnd, uintptr_t id, UINT elapseMs, void* unusedProc = nullptr);
BOOL KillTimer(HWND hwnd, uintptr_t id);
// GUI thread only. The period of the window's running timer with the id; 0
// when none runs. Lets a test fire a tick itself rather than wait for it.
UINT TimerPeriod(HWND hwnd, uintptr_t id);
