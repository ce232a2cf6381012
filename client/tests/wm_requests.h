#pragma once
// Listens on the test's X display for what programs ask of a window manager
// (there is none): a window that asks to be iconified sends that request to
// the root window, where any client may see it.

#include <memory>

namespace client_test {

class WindowManagerRequests {
public:
    WindowManagerRequests();
    ~WindowManagerRequests();
    WindowManagerRequests(const WindowManagerRequests&) = delete;
    WindowManagerRequests& operator=(const WindowManagerRequests&) = delete;
    // False when the display could not be watched.
    bool Ok() const { return m_ok; }
    // Waits up to ms for window to ask to be iconified (ICCCM
    // WM_CHANGE_STATE to IconicState) since this object was made.
    bool WaitForIconify(unsigned long window, int ms);

private:
    struct Connection;
    std::unique_ptr<Connection> m_conn;
    bool m_ok = false;
};

}  // namespace client_test
