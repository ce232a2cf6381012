#include "client/startup/single_instance.h"

#include "client/core/client_messages.h"

#include "common/main_log.h"
#include "common/text_codec.h"
#include "ui/base/message_bus.h"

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
constexpr int kLockAttempts = 3;

std::string ErrnoText(int error) { return std::strerror(error); }

// Why the lock file cannot be used: for the log and for the user.
struct LockProblem {
    std::string log;
    std::wstring user;
};

LockProblem ProblemOf(int error, const std::string& path)
{
    switch (error) {
    case ELOOP:  // with O_NOFOLLOW: the name itself is a symbolic link
        return {"a symbolic link", L"它是一个符号链接"};
    case EISDIR:
        return {"a folder", L"它是一个文件夹"};
    case EACCES: {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
            return {"a file of user " + std::to_string(st.st_uid) + " that this user may not read",
                    L"它属于其他用户, 本用户没有权限读取"};
        break;
    }
    default:
        break;
    }
    return {ErrnoText(error), Utf8ToWide(ErrnoText(error))};
}

// The lock file is readable by everyone so that a start of another user can
// test the lock too (flock works on a descriptor opened for reading). The
// folder may be writable by others: whatever was planted at the name other
// than a plain file (a FIFO would block the open for ever, a link could lead
// to a device) is refused.
int OpenLockFile(const std::string& path, LockProblem& why, struct stat& st)
{
    constexpr int kFlags = O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0644);
    const bool writable = fd >= 0;
    if (fd < 0 && (errno == EACCES || errno == EROFS || errno == EPERM || errno == EISDIR))
        fd = ::open(path.c_str(), O_RDONLY | kFlags);
    if (fd < 0) {
        why = ProblemOf(errno, path);
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        why = ProblemOf(errno, path);
        ::close(fd);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        why = S_ISDIR(st.st_mode) ? ProblemOf(EISDIR, path) : LockProblem{"not a plain file", L"它不是普通文件"};
        ::close(fd);
        return -1;
    }
    // Only a file of this start's own making gets its mode set: another name
    // for the same file (a hard link) may be something else of this user's.
    if (writable && st.st_uid == ::geteuid() && st.st_nlink == 1 && (st.st_mode & 0777) != 0644)
        (void)::fchmod(fd, 0644);
    return fd;
}

// Whether the lock file still has the name it was opened by: a file swapped
// in between the open and the lock would be a lock of its own.
bool StillNamed(const std::string& path, const struct stat& opened)
{
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_dev == opened.st_dev && now.st_ino == opened.st_ino;
}

// The user of the process at the other end of a connected local socket.
bool PeerUser(qintptr descriptor, uid_t& uid)
{
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(static_cast<int>(descriptor), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return false;
    uid = cred.uid;
    return true;
}

}  // namespace

CSingleInstance::CSingleInstance(const std::string& programPath, Notice notice) : m_notice(std::move(notice))
{
    const std::string::size_type slash = programPath.rfind('/');
    const std::string folder = slash == std::string::npos ? std::string("./") : programPath.substr(0, slash + 1);
    m_lockPath = folder + "Tolvan.lock";
    const QByteArray digest = QCryptographicHash::hash(QByteArray::fromStdString(folder), QCryptographicHash::Sha1);
    m_key = QStringLiteral("tolvan-%1-%2").arg(QString::fromLatin1(digest.toHex().left(24))).arg(::geteuid());
}

CSingleInstance::~CSingleInstance()
{
    if (m_server)
        m_server->close();
    if (m_lockFd >= 0)
        ::close(m_lockFd);
}

QString CSingleInstance::Key(int index) const
{
    return index == 0 ? m_key : m_key + QStringLiteral("-%1").arg(index + 1);
}

bool CSingleInstance::Claim()
{
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        LockProblem why;
        struct stat opened {};
        m_lockFd = OpenLockFile(m_lockPath, why, opened);
        if (m_lockFd < 0) {
            Refuse("single instance: " + m_lockPath + " cannot be used (" + why.log +
                       "); this start ends, so that no second window writes the same index",
                   L"程序文件夹中的锁文件无法使用 (" + why.user +
                       L"), 本次启动已取消, 以免两个程序同时写入同一份数据。\n文件: " + Utf8ToWide(m_lockPath) +
                       L"\n请联系管理员删除该文件后再启动。");
            return false;
        }
        int r;
        do {
            r = ::flock(m_lockFd, LOCK_EX | LOCK_NB);
        } while (r != 0 && errno == EINTR);
        const int error = errno;
        if (r == 0 && StillNamed(m_lockPath, opened)) {
            Listen();
            return true;
        }
        ::close(m_lockFd);
        m_lockFd = -1;
        if (r == 0)
            continue;  // locked a file that lost its name meanwhile
        if (error != EWOULDBLOCK) {
            Refuse("single instance: " + m_lockPath + " cannot be locked (" + ErrnoText(error) +
                       "); this start ends, so that no second window writes the same index",
                   L"程序文件夹中的锁文件无法加锁 (" + Utf8ToWide(ErrnoText(error)) +
                       L"), 本次启动已取消, 以免两个程序同时写入同一份数据。\n文件: " + Utf8ToWide(m_lockPath));
            return false;
        }
        std::string unreachable;
        if (AskRunningInstance(unreachable)) {
            m_exitCode = 0;
            return false;
        }
        Refuse("single instance: Tolvan already runs from this program folder (" + m_lockPath +
                   " is locked) but cannot be reached (" + unreachable +
                   "), so it runs for another user or was started out of reach; this start ends",
               L"本程序已在运行 (可能由本机另一位用户运行), 无法切换到正在运行的窗口。\n"
               L"同一程序文件夹同时只能运行一个程序, 请先退出正在运行的程序后再启动。");
        return false;
    }
    Refuse("single instance: " + m_lockPath + " was replaced while it was being locked; this start ends",
           L"程序文件夹中的锁文件在启动时被替换, 本次启动已取消。\n文件: " + Utf8ToWide(m_lockPath));
    return false;
}

void CSingleInstance::Refuse(const std::string& logText, const std::wstring& noticeText)
{
    m_exitCode = 1;
    MAINLOG_INFO(logText);
    if (m_notice)
        m_notice(noticeText);
}

void CSingleInstance::Listen()
{
    m_server = std::make_unique<QLocalServer>();
    m_server->setSocketOptions(QLocalServer::AbstractNamespaceOption);
    for (int i = 0; i < kKeyCount; ++i) {
        if (m_server->listen(Key(i))) {
            if (i > 0)
                MAINLOG_INFO(L"single instance: " << Key(0).toStdString()
                                                  << " is taken by another process, listening on "
                                                  << Key(i).toStdString());
            QObject::connect(m_server.get(), &QLocalServer::newConnection, m_server.get(), [this] { OnRequest(); });
            return;
        }
    }
    MAINLOG_INFO(L"single instance: cannot listen on " << Key(0).toStdString() << " ("
                                                       << m_server->errorString().toStdString()
                                                       << "), a second start cannot bring this window back");
}

bool CSingleInstance::AskRunningInstance(std::string& why)
{
    // The holder listens right after taking the lock; a start in between
    // finds no listener yet and tries again for a while.
    const QDeadlineTimer deadline(kRequestTimeoutMs);
    bool reported[kKeyCount] = {};
    why = "no listener";
    for (;;) {
        for (int i = 0; i < kKeyCount; ++i) {
            QLocalSocket socket;
            socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
            socket.connectToServer(Key(i));
            if (!socket.waitForConnected(static_cast<int>(deadline.remainingTime()))) {
                if (i == 0)
                    why = socket.errorString().toStdString();
                continue;
            }
            uid_t peer = 0;
            if (!PeerUser(socket.socketDescriptor(), peer) || peer != ::geteuid()) {
                if (!reported[i])
                    MAINLOG_INFO(L"single instance: " << Key(i).toStdString() << " is held by user " << peer
                                                      << ", not by this user's Tolvan; nothing is sent to it");
                reported[i] = true;
                why = "its socket name is held by user " + std::to_string(peer);
                socket.abort();
                continue;
            }
            socket.write("activate\n");
            socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()));
            socket.disconnectFromServer();
            return true;
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(kRetryPauseMs);
    }
}

void CSingleInstance::OnRequest()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        uid_t peer = 0;
        const bool sameUser = PeerUser(socket->socketDescriptor(), peer) && peer == ::geteuid();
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
