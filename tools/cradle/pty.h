#pragma once
// A pseudo-terminal whose master side plays the far end of a serial line.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace cradle {

class PseudoTerminal {
public:
    // Opens master and slave, both raw (no echo, no XON/XOFF, no line
    // editing), the master non-blocking. The slave stays open here until
    // CloseSlave() so that the master never sees a hang-up while the port's
    // user closes and reopens it.
    PseudoTerminal();
    ~PseudoTerminal();
    PseudoTerminal(const PseudoTerminal&) = delete;
    PseudoTerminal& operator=(const PseudoTerminal&) = delete;

    bool Ok() const { return m_master >= 0; }
    int Master() const { return m_master; }
    // The simulator's own descriptor of the slave side, which keeps the line
    // up between a host's closing and its next opening.
    int Slave() const { return m_slave; }
    const std::string& SlavePath() const { return m_slavePath; }

    // Reads from the master until count bytes arrived or nothing came for
    // quietMs; what arrived.
    std::vector<uint8_t> ReadMaster(size_t count, int quietMs = 3000);

    void CloseSlave();
    // Closing the master hangs the line up for whoever holds the slave.
    void CloseMaster();

private:
    int m_master = -1;
    int m_slave = -1;
    std::string m_slavePath;
};

}  // namespace cradle
