/*
 * Connects to the X display named by the environment, makes a 1×1 input-only window on the
 * connection's default screen and asks the server to give that window the tray selection. Owned()
 * is true only when the server then reports that window as the owner. The connection lives as long
 * as the object, and the selection is held until the destructor disconnects.
 */
#include "fake_tray.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace client_test {

struct FakeTray::Connection {
    xcb_connection_t* c = nullptr;
    ~Connection()
    {
        if (c)
            xcb_disconnect(c);
    }
};

FakeTray::FakeTray() : m_conn(std::make_unique<Connection>())
{
    int screenNumber = 0;
    m_conn->c = xcb_connect(nullptr, &screenNumber);
    if (xcb_connection_has_error(m_conn->c))
        return;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(m_conn->c));
    // Walks the screen list to the number xcb_connect reported; if there are fewer screens, the
    // iterator runs out and the constructor gives up.
    for (int i = 0; i < screenNumber && it.rem; ++i)
        xcb_screen_next(&it);
    if (!it.rem)
        return;
    const xcb_window_t window = xcb_generate_id(m_conn->c);
    xcb_create_window(m_conn->c, XCB_COPY_FROM_PARENT, window, it.data->root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const char name[] = "_NET_SYSTEM_TRAY_S0";
    xcb_intern_atom_reply_t* atom =
        xcb_intern_atom_reply(m_conn->c, xcb_intern_atom(m_conn->c, 0, std::strlen(name), name), nullptr);
    if (!atom)
        return;
    // This request has no reply, so the owner is read back to learn whether the window really took
    // the selection.
    xcb_set_selection_owner(m_conn->c, window, atom->atom, XCB_CURRENT_TIME);
    xcb_get_selection_owner_reply_t* owner =
        xcb_get_selection_owner_reply(m_conn->c, xcb_get_selection_owner(m_conn->c, atom->atom), nullptr);
    m_owned = owner && owner->owner == window;
    std::free(owner);
    std::free(atom);
}

FakeTray::~FakeTray() = default;

}  // namespace client_test
