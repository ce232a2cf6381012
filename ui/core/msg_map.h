/*
 * Macros that write a host window's ProcessWindowMessage and _HandleEvent as a chain of if-tests.
 * BEGIN_MSG_MAP_EX opens a wrapper and a second function, ProcessWindowMessageEntries, whose body
 * the entry macros fill and END_MSG_MAP closes; EVENT_MAP_BEGIN opens _HandleEvent in the same
 * way, closed by EVENT_MAP_END or EVENT_MAP_END_CHAIN. They must be used in begin, entries, end
 * order inside a class that has these virtual functions and IsMsgHandled and SetMsgHandled, and
 * the first entry that matches and stays handled decides the result.
 */
#pragma once
// Message-map and event-map macros for host windows, in the framework's
// style. A message map is a ProcessWindowMessage that tries its entries in
// order; an entry that leaves the message handled ends the walk with TRUE.
// The handled flag of the window is saved on entry and restored on exit.

#include "ui/core/host_wnd.h"

// The handled flag is saved around the entries because a handler may send another message: the
// nested map sets the flag itself, and without the restore the outer entry's IsMsgHandled test
// would read the nested value. The (void) casts silence unused-parameter warnings in maps whose
// entries leave those arguments unused, and any map id other than 0 returns FALSE at once.
#define BEGIN_MSG_MAP_EX(theClass)                                                                                     \
public:                                                                                                                \
    BOOL ProcessWindowMessage(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,                    \
                              DWORD dwMsgMapID = 0) override                                                           \
    {                                                                                                                  \
        const BOOL savedHandled = IsMsgHandled();                                                                      \
        const BOOL ret = ProcessWindowMessageEntries(hWnd, uMsg, wParam, lParam, lResult, dwMsgMapID);                 \
        SetMsgHandled(savedHandled);                                                                                   \
        return ret;                                                                                                    \
    }                                                                                                                  \
    BOOL ProcessWindowMessageEntries(HWND hWnd, UINT uMsg, WPARAM wParam, LPARAM lParam, LRESULT& lResult,             \
                                     DWORD dwMsgMapID)                                                                 \
    {                                                                                                                  \
        (void)hWnd;                                                                                                    \
        (void)wParam;                                                                                                  \
        (void)lParam;                                                                                                  \
        (void)lResult;                                                                                                 \
        if (dwMsgMapID != 0)                                                                                           \
            return FALSE;

// Runs `body` for message `msg`; the entry counts as handled unless the body
// calls SetMsgHandled(FALSE).
#define MSG_MAP_ENTRY(msg, body)                                                                                       \
    if (uMsg == (msg)) {                                                                                               \
        SetMsgHandled(TRUE);                                                                                           \
        body;                                                                                                          \
        if (IsMsgHandled())                                                                                            \
            return TRUE;                                                                                               \
    }

// The handler gets lParam as void* and its return value becomes lResult.
#define MSG_WM_CREATE(func) MSG_MAP_ENTRY(WM_CREATE, lResult = (LRESULT)func(reinterpret_cast<void*>(lParam)))
// The handler gets wParam cast to HWND together with the raw lParam, and its return value becomes
// lResult.
#define MSG_WM_INITDIALOG(func)                                                                                        \
    MSG_MAP_ENTRY(WM_INITDIALOG, lResult = (LRESULT)func(reinterpret_cast<HWND>(wParam), lParam))
// The comma expression runs a handler with no return value and then sets the result to 0;
// WM_DESTROY below works the same way.
#define MSG_WM_CLOSE(func) MSG_MAP_ENTRY(WM_CLOSE, (func(), lResult = 0))
#define MSG_WM_DESTROY(func) MSG_MAP_ENTRY(WM_DESTROY, (func(), lResult = 0))
// Splits lParam as OnHostResized packs it with MAKELPARAM, width in the low word and height in the
// high word, and passes wParam as the size type.
#define MSG_WM_SIZE(func)                                                                                              \
    MSG_MAP_ENTRY(WM_SIZE, (func((UINT)wParam, GET_X_LPARAM(lParam), GET_Y_LPARAM(lParam)), lResult = 0))
// The timer id comes from wParam.
#define MSG_WM_TIMER(func) MSG_MAP_ENTRY(WM_TIMER, (func((uintptr_t)wParam), lResult = 0))
// wParam holds the notify code in its high word and the id in its low word, so the handler gets
// code, id and lParam as HWND in that order.
#define MSG_WM_COMMAND(func)                                                                                           \
    MSG_MAP_ENTRY(WM_COMMAND, (func((UINT)HIWORD(wParam), (int)LOWORD(wParam), (HWND)lParam), lResult = 0))
// The handler's return value becomes lResult.
#define MESSAGE_HANDLER_EX(msg, func) MSG_MAP_ENTRY(msg, lResult = func(uMsg, wParam, lParam))
// Both bounds are inclusive; the handled rules are those of MSG_MAP_ENTRY, written out here
// because the test is a range.
#define MESSAGE_RANGE_HANDLER_EX(msgFirst, msgLast, func)                                                              \
    if (uMsg >= (msgFirst) && uMsg <= (msgLast)) {                                                                     \
        SetMsgHandled(TRUE);                                                                                           \
        lResult = func(uMsg, wParam, lParam);                                                                          \
        if (IsMsgHandled())                                                                                            \
            return TRUE;                                                                                               \
    }
// The chained map gets the same arguments and saves and restores the flag itself; only a TRUE
// result ends this walk, and otherwise the next entries are tried.
#define CHAIN_MSG_MAP(theChainClass)                                                                                   \
    if (theChainClass::ProcessWindowMessage(hWnd, uMsg, wParam, lParam, lResult, dwMsgMapID))                          \
        return TRUE;
// Notifications of child windows: the layer's controls are no native
// windows, so there is nothing to reflect.
#define REFLECT_NOTIFICATIONS_EX()
// Falling off the end returns FALSE, which makes CSimpleWnd::HandleMessage fall back to
// DefWindowProc.
#define END_MSG_MAP()                                                                                                  \
    return FALSE;                                                                                                      \
    }

// Event maps: command events by the sender's name or id.
#define EVENT_MAP_BEGIN()                                                                                              \
public:                                                                                                                \
    BOOL _HandleEvent(SOUI::EventArgs* pEvt) override                                                                  \
    {
// The null test guards wcscmp; names compare exactly and case-sensitively, and the first matching
// entry wins.
#define EVENT_NAME_COMMAND(name, func)                                                                                 \
    if (pEvt->GetID() == SOUI::EVT_CMD && pEvt->nameFrom && wcscmp(pEvt->nameFrom, name) == 0) {                       \
        func();                                                                                                        \
        return TRUE;                                                                                                   \
    }
// A command from a null sender carries id 0, so an entry for id 0 also matches such commands.
#define EVENT_ID_COMMAND(id, func)                                                                                     \
    if (pEvt->GetID() == SOUI::EVT_CMD && pEvt->idFrom == (id)) {                                                      \
        func();                                                                                                        \
        return TRUE;                                                                                                   \
    }
// An event that matches no entry returns FALSE.
#define EVENT_MAP_END()                                                                                                \
    return FALSE;                                                                                                      \
    }
// Unmatched events go to the named class's _HandleEvent, for example SHostDialog's handling of
// IDOK and IDCANCEL.
#define EVENT_MAP_END_CHAIN(theChainClass)                                                                             \
    return theChainClass::_HandleEvent(pEvt);                                                                          \
    }
