/*
 * Runs a real nginx as a child process for tests. The constructor writes a configuration into a
 * fresh temporary folder that keeps the pid file, the logs and every temporary path inside it. It
 * then spawns nginx in the foreground and polls the port until it accepts connections. Stop, used
 * on a failed start and by the destructor, ends and reaps the child and removes the folder.
 * RequestLines reads request lines from the access log, after sending a marker request of its own
 * so that the log is known to be complete.
 */
#include "tools/testing/nginx_server.h"
#include "tools/testing/peer_program.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace {

bool Accepts(std::uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// A path as one argument of an nginx directive, whatever spaces or quotes
// it holds.
std::string Quoted(const fs::path& path)
{
    std::string out = "\"";
    for (const char c : path.string()) {
        // Backslash and double quote get a backslash before them: a path /tmp/a"b becomes
        // "/tmp/a\"b".
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

}  // namespace

NginxServer::NginxServer(const fs::path& root, std::uint16_t port) : m_port(port)
{
    std::string tmpl = (fs::temp_directory_path() / "nginx_XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the folder, so servers started
    // side by side do not share logs or pid files.
    m_dir = mkdtemp(tmpl.data());
    const fs::path& dir = m_dir;
    {
        std::ofstream conf(m_dir / "nginx.conf");
        // With daemon off, nginx stays the spawned process itself, so m_pid is the one to signal
        // and reap.
        conf << "daemon off;\n"
             << "user root;\n"
             << "worker_processes 1;\n"
             << "pid " << Quoted(dir / "nginx.pid") << ";\n"
             << "error_log " << Quoted(dir / "error.log") << ";\n"
             << "events {}\n"
             << "http {\n"
             << "  access_log " << Quoted(dir / "access.log") << ";\n"
             << "  client_body_temp_path " << Quoted(dir / "body") << ";\n"
             << "  proxy_temp_path " << Quoted(dir / "proxy") << ";\n"
             << "  fastcgi_temp_path " << Quoted(dir / "fastcgi") << ";\n"
             << "  uwsgi_temp_path " << Quoted(dir / "uwsgi") << ";\n"
             << "  scgi_temp_path " << Quoted(dir / "scgi") << ";\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << port << ";\n"
             << "    root " << Quoted(fs::absolute(root)) << ";\n"
             << "  }\n"
             << "}\n";
    }
    const std::string confPath = (m_dir / "nginx.conf").string();
    const char* argv[] = {"nginx", "-q", "-p", dir.c_str(), "-c", confPath.c_str(), nullptr};
    // PeerProgram gives either the unpacked program's path or the bare name, which posix_spawnp
    // then looks up in PATH.
    const std::string program = ecg_test::PeerProgram("nginx");
    if (posix_spawnp(&m_pid, program.c_str(), nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0) {
        fs::remove_all(m_dir);
        throw std::runtime_error("cannot start nginx");
    }
    // Up to 200 tries 25 ms apart, about 5 s. The loop stops early when the child has already
    // exited, as on a bad configuration; that waitpid also reaps it.
    for (int i = 0; i < 200; ++i) {
        if (Accepts(port))
            return;
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // The error log is read before Stop removes the folder, so the exception carries nginx's own
    // message.
    std::ifstream errors(m_dir / "error.log");
    const std::string text((std::istreambuf_iterator<char>(errors)), {});
    Stop();
    throw std::runtime_error("nginx did not start listening: " + text);
}

NginxServer::~NginxServer() { Stop(); }

void NginxServer::Stop()
{
    // With WNOHANG, waitpid returns 0 only while the child still runs. A child already reaped, for
    // instance in the constructor's loop, is not sent SIGTERM.
    if (m_pid > 0 && waitpid(m_pid, nullptr, WNOHANG) == 0) {
        kill(m_pid, SIGTERM);
        waitpid(m_pid, nullptr, 0);
    }
    m_pid = 0;
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    fs::remove_all(m_dir, ec);
}

std::vector<std::string> NginxServer::LoggedLines() const
{
    std::vector<std::string> lines;
    std::ifstream log(m_dir / "access.log");
    // Keeps the text between the first two double quotes of each entry, which in nginx's default
    // log format is the request line; entries without such a pair are skipped.
    for (std::string entry; std::getline(log, entry);) {
        const auto open = entry.find('"');
        const auto close = entry.find('"', open + 1);
        if (open != std::string::npos && close != std::string::npos)
            lines.push_back(entry.substr(open + 1, close - open - 1));
    }
    return lines;
}

std::vector<std::string> NginxServer::RequestLines()
{
    // nginx logs a request only after it has answered it, so a client can be
    // done before its line is written. A request of our own, sent after the
    // client is done and logged after it, marks where the log is complete.
    const std::string marker = "/.log-sync-" + std::to_string(++m_syncs);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(m_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string request = "GET " + marker + " HTTP/1.0\r\n\r\n";
        send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char sink[4096];
        // Drains the reply until nginx closes the HTTP/1.0 connection, so that the marker has been
        // answered before the log is read.
        while (recv(fd, sink, sizeof sink, 0) > 0) {}
    }
    close(fd);
    const std::string markerLine = "GET " + marker + " HTTP/1.0";
    // Rereads the log up to 400 times 5 ms apart, about 2 s.
    for (int i = 0; i < 400; ++i) {
        std::vector<std::string> lines = LoggedLines();
        if (std::find(lines.begin(), lines.end(), markerLine) != lines.end()) {
            // Removes the marker lines of this and every earlier call, so the caller sees only its
            // own requests.
            std::erase_if(lines,
                          [](const std::string& line) { return line.find(" /.log-sync-") != std::string::npos; });
            return lines;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("nginx did not log " + marker);
}
