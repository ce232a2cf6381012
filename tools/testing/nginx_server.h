#pragma once
// nginx (the program that scripts/setup unpacked, see peer_program.h) serving
// a folder of static files on 127.0.0.1:<port>, with an access log of every
// request line. Started by the constructor, stopped by the destructor; its
// configuration, logs and temporary files live in a folder of its own that is
// removed afterwards.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

class NginxServer {
public:
    // Serves the files under root. Throws std::runtime_error when nginx does not
    // start listening.
    NginxServer(const std::filesystem::path& root, std::uint16_t port);
    ~NginxServer();
    NginxServer(const NginxServer&) = delete;
    NginxServer& operator=(const NginxServer&) = delete;

    // The request lines of every request answered so far, e.g.
    // "GET /a?b=c HTTP/1.1".
    std::vector<std::string> RequestLines();

private:
    void Stop();
    std::vector<std::string> LoggedLines() const;

    std::filesystem::path m_dir;
    pid_t m_pid = 0;
    std::uint16_t m_port;
    int m_syncs = 0;
};
