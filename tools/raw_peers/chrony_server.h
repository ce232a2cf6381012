#pragma once
// chronyd (the program that scripts/setup unpacked, see
// tools/testing/peer_program.h) serving this machine's time on
// 127.0.0.1:123, never adjusting the clock (-x). Needs root and a private
// network namespace.

#include <sys/types.h>

#include <filesystem>

class ChronyServer {
public:
    // Returns once chronyd answers a request; throws std::runtime_error when
    // it does not within a few seconds.
    ChronyServer();
    ~ChronyServer();
    ChronyServer(const ChronyServer&) = delete;
    ChronyServer& operator=(const ChronyServer&) = delete;

private:
    void Stop();

    std::filesystem::path m_dir;
    pid_t m_pid = 0;
};
