/*
 * Opens a raw pseudo-terminal pair and lets a caller read the master side with a quiet-time limit
 * and close either end on its own. When openpty fails, both descriptors are -1, so Ok() reports
 * false and ReadMaster returns nothing.
 */
#include "tools/cradle/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace cradle {

PseudoTerminal::PseudoTerminal()
{
    termios tio{};
    cfmakeraw(&tio);
    // CREAD enables receiving and CLOCAL ignores modem control lines.
    tio.c_cflag |= CREAD | CLOCAL;
    cfsetspeed(&tio, B3000000);
    char name[128] = {};
    if (openpty(&m_master, &m_slave, name, &tio, nullptr) != 0) {
        m_master = m_slave = -1;
        return;
    }
    m_slavePath = name;
    fcntl(m_master, F_SETFL, fcntl(m_master, F_GETFL) | O_NONBLOCK);
    fcntl(m_master, F_SETFD, FD_CLOEXEC);
    fcntl(m_slave, F_SETFD, FD_CLOEXEC);
}

PseudoTerminal::~PseudoTerminal()
{
    CloseSlave();
    CloseMaster();
}

std::vector<uint8_t> PseudoTerminal::ReadMaster(size_t count, int quietMs)
{
    std::vector<uint8_t> got;
    uint8_t buf[4096];
    // A single read may take up to 4096 bytes, so the result can exceed count. A read of 0 or an
    // error such as EIO also ends it.
    while (m_master >= 0 && got.size() < count) {
        pollfd p{m_master, POLLIN, 0};
        if (poll(&p, 1, quietMs) <= 0)
            break;
        const ssize_t n = read(m_master, buf, sizeof buf);
        if (n <= 0)
            break;
        got.insert(got.end(), buf, buf + n);
    }
    return got;
}

void PseudoTerminal::CloseSlave()
{
    if (m_slave >= 0)
        close(m_slave);
    m_slave = -1;
}

void PseudoTerminal::CloseMaster()
{
    if (m_master >= 0)
        close(m_master);
    m_master = -1;
}

}  // namespace cradle
