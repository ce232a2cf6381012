#include "client/single_instance.h"

#include "client/client_messages.h"

#include "common/main_log.h"
#include "ui/message_bus.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kRequestTimeoutMs = 2000;
constexpr int kRetryPauseMs = 100;

std::string ErrnoText(int error) { return std::strerror(error); }

// The lock file is readable by everyone so that a start of another user can
// test the lock too (flock works on a descriptor opened for reading). The
// folder may be writable by others: whatever was planted at the name other
// than a plain file (a FIFO would block the open for ever, a link could lead
// to a device) is refused, and why is left in why.
int OpenLockFile(const std::string& path, std::string& why)
{
    constexpr int kFlags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
    const bool writable = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM))
        fd = open(path.c_str(), O_RDONLY | kFlags);
    if (fd < 0) {
        // With O_NOFOLLOW, ELOOP means the name itself is a symbolic link.
        why = errno == ELOOP ? std::string("a symbolic link") : ErrnoText(errno);
        return -1;
    }
    struct stat st {};
    if (fstat(fd, &st) != 0) {
        why = ErrnoText(errno);
        close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = "not a plain file";
        close(fd);
        return -1;
    }
    if (writable && st.st_uid == geteuid() && (st.st_mode & 0777) != 0644)
        (void)fchmod(fd, 0644);
    return fd;
}

bool SameUser(const QLocalSocket& socket)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    return getsockopt(static_cast<int>(socket.socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
           cred.uid == geteuid();
}

}  // namespace

CSingleInstance::CSingleInstance(const std::string& programPath)
{
    const std::string::size_type slash = programPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string("./") : programPath.substr(0, slash + 1);
    m_lockPath = folder + "Tolvan.lock";
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(folder), QCryptographicHash::Sha1);
    m_key = QStringLiteral("tolvan-%1-%2").arg(QString::fromLatin1(digest.toHex().left(24))).arg(geteuid());
}

CSingleInstance::~CSingleInstance()
{
    if (m_server)
        m_server->close();
    if (m_lockFd >= 0)
        close(m_lockFd);
}

bool CSingleInstance::Claim()
{
    std::string why;
    m_lockFd = OpenLockFile(m_lockPath, why);
    if (m_lockFd < 0) {
        // Nothing here can tell whether another instance runs; refusing would
        // keep the client from starting for a reason no instance caused.
        MAINLOG_INFO(L"single instance: " << m_lockPath << " cannot be opened (" << why
                                          << "), running without the lock");
        Listen();
        return true;
    }
    int r;
    do {
        r = flock(m_lockFd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            AskRunningInstance();
            return false;
        }
        MAINLOG_INFO(L"single instance: " << m_lockPath << " cannot be locked (" << ErrnoText(error)
                                          << "), running without the lock");
        close(m_lockFd);
        m_lockFd = -1;
    }
    Listen();
    return true;
}

void CSingleInstance::Listen()
{
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    if (!m_server->listen(m_key)) {
        MAINLOG_INFO(L"single instance: cannot listen on " << m_key.toStdString() << " ("
                                                           << m_server->errorString().toStdString()
                                                           << "), a second start cannot bring this window back");
        return;
    }
    QObject::connect(m_server.get(), &QLocalServer::newConnection, m_server.get(), [this] { OnRequest(); });
}

void CSingleInstance::AskRunningInstance()
{
    // The holder listens right after taking the lock; a start in between
    // finds no listener yet and tries again for a while.
    const QDeadlineTimer deadline(kRequestTimeoutMs);
    QLocalSocket socket;
    socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
    for (;;) {
        socket.connectToServer(m_key);
        if (socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
            socket.write("activate\n");
            socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
            socket.disconnectFromServer();
            return;
        }
        if (deadline.hasExpired())
            break;
        socket.abort();
        QThread::msleep(kRetryPauseMs);
    }
    MAINLOG_INFO(L"single instance: Tolvan already runs from this program folder ("
                 << m_lockPath << " is locked) but cannot be reached (" << socket.errorString().toStdString()
                 << "), so it runs for another user or was started out of reach; this start ends");
}

void CSingleInstance::OnRequest()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        const bool sameUser = SameUser(*socket);
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        if (!sameUser) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        if (m_hMainWnd)
            ::PostMessageW(m_hMainWnd, UM_ACTIVATE_INSTANCE, 0, 0);
        else
            m_activatePending = true;
    }
}

void CSingleInstance::SetMainWindow(HWND hWnd)
{
    m_hMainWnd = hWnd;
    if (m_hMainWnd && m_activatePending) {
        m_activatePending = false;
        ::PostMessageW(m_hMainWnd, UM_ACTIVATE_INSTANCE, 0, 0);
    }
}
