#pragma once
// A stand-in for a desktop's system tray on the test's X display: it owns
// the selection "_NET_SYSTEM_TRAY_S0", so programs started while it lives
// find a tray and can add their icons (which it never shows).

#include <memory>

namespace client_test {

class FakeTray {
public:
    FakeTray();
    ~FakeTray();
    FakeTray(const FakeTray&) = delete;
    FakeTray& operator=(const FakeTray&) = delete;
    // False when the selection could not be taken.
    bool Owned() const { return m_owned; }

private:
    struct Connection;
    std::unique_ptr<Connection> m_conn;
    bool m_owned = false;
};

}  // namespace client_test
