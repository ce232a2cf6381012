/*
 * Watches the default X display for window-manager requests sent to the root window. The
 * constructor opens its own xcb connection, walks to the default screen, interns WM_CHANGE_STATE
 * and selects structure and substructure events on the root; m_ok becomes true only when every
 * step succeeds. WaitForIconify then drains queued events and sleeps in poll on the connection's
 * descriptor until a matching client message arrives or time runs out, so messages received since
 * construction count.
 */
#include "wm_requests.h"

#include <poll.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

namespace client_test {

struct WindowManagerRequests::Connection {
    xcb_connection_t* c = nullptr;
    xcb_atom_t changeState = XCB_ATOM_NONE;
    // xcb_connect returns a connection object even when connecting fails, and that object must
    // still be disconnected.
    ~Connection()
    {
        if (c)
            xcb_disconnect(c);
    }
};

WindowManagerRequests::WindowManagerRequests() : m_conn(std::make_unique<Connection>())
{
    int screenNumber = 0;
    xcb_connection_t* c = m_conn->c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(c))
        return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // The screen number comes from the display name; when the setup lists fewer screens, m_ok
    // stays false.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return;
    const char name[] = "WM_CHANGE_STATE";
    // only_if_exists is 0, so the atom is created when the server does not yet have it.
    xcb_intern_atom_reply_t* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    if (!atom)
        return;
    m_conn->changeState = atom->atom;
    std::free(atom);
    // Such requests are sent with the structure or substructure masks; any
    // number of clients may select these on the root window.
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    // A checked request, so a refused selection is seen here rather than as a later asynchronous
    // error.
    xcb_generic_error_t* error =
        xcb_request_check(c, xcb_change_window_attributes_checked(c, it.data->root, XCB_CW_EVENT_MASK, &mask));
    m_ok = error == nullptr;
    std::free(error);
}

WindowManagerRequests::~WindowManagerRequests() = default;

bool WindowManagerRequests::WaitForIconify(unsigned long window, int ms)
{
    constexpr uint32_t kIconicState = 3;
    if (!m_ok)
        return false;
    xcb_connection_t* c = m_conn->c;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (;;) {
        while (xcb_generic_event_t* e = xcb_poll_for_event(c)) {
            bool found = false;
            // The top bit marks an event sent by another client with SendEvent, which is how these
            // requests arrive, so it is masked off.
            if ((e->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
                const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(e);
                found = m->type == m_conn->changeState && m->window == window && m->format == 32 &&
                        m->data.data32[0] == kIconicState;
            }
            // Every event is freed, whether or not it matched.
            std::free(e);
            if (found)
                return true;
        }
        if (xcb_connection_has_error(c))
            return false;
        // The time left is recomputed on each round, so poll never sleeps past the deadline;
        // waking for an event that does not match only starts another round.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
        // The result of poll is ignored: a timeout or an interruption just leads to the next
        // round, which checks the deadline.
        poll(&p, 1, static_cast<int>(left));
    }
}

}  // namespace client_test
