#include "tools/cradle/pty.h"

#include <fcntl.h>
#include <pty.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace cradle {

PseudoTerminal::PseudoTerminal()
{
    termios tio{};
    cfmakeraw(&tio);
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
