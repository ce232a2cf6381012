#include "tools/raw_peers/chrony_server.h"
#include "tools/testing/peer_program.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

extern char** environ;

namespace fs = std::filesystem;

namespace {

bool Answers()
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(123);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const timeval tv{0, 200000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::uint8_t request[48] = {0x0B};
    std::uint8_t reply[48];
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                    ::send(fd, request, sizeof request, 0) == sizeof request &&
                    ::recv(fd, reply, sizeof reply, 0) == sizeof reply;
    ::close(fd);
    return ok;
}

}  // namespace

ChronyServer::ChronyServer()
{
    std::string tmpl = (fs::temp_directory_path() / "chrony_XXXXXX").string();
    m_dir = ::mkdtemp(tmpl.data());
    const std::string dir = m_dir.string();
    std::ofstream(m_dir / "chrony.conf") << "local stratum 8\n"
                                         << "allow 127.0.0.1\n"
                                         << "bindaddress 127.0.0.1\n"
                                         << "port 123\n"
                                         << "cmdport 0\n"
                                         << "pidfile " << dir << "/chronyd.pid\n"
                                         << "driftfile " << dir << "/drift\n";
    const std::string conf = dir + "/chrony.conf";
    const char* argv[] = {"chronyd", "-d", "-x", "-f", conf.c_str(), "-u", "root", nullptr};
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 2, (dir + "/stderr.log").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    const std::string program = ecg_test::PeerProgram("chronyd");
    const int spawned = posix_spawnp(&m_pid, program.c_str(), &files, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&files);
    if (spawned != 0) {
        fs::remove_all(m_dir);
        throw std::runtime_error("cannot start chronyd");
    }
    for (int i = 0; i < 50; ++i) {
        if (Answers())
            return;
        if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
            m_pid = 0;
            break;
        }
        ::usleep(100000);  // a refused request fails at once; give chronyd time to bind
    }
    std::ifstream errors(m_dir / "stderr.log");
    const std::string text((std::istreambuf_iterator<char>(errors)), {});
    Stop();
    throw std::runtime_error("chronyd does not answer: " + text);
}

ChronyServer::~ChronyServer() { Stop(); }

void ChronyServer::Stop()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGTERM);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }
    std::error_code ec;
    fs::remove_all(m_dir, ec);
}
