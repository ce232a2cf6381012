#include "client/startup/single_instance.h"

#include "client/core/client_messages.h"

#include "common/main_log.h"
#include "common/plain_file.h"
#include "common/text_codec.h"
#include "ui/base/message_bus.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QLocalSocket>
#include <QThread>

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// How long a start waits for a holder to start listening: it listens right
// after it has taken the lock.
constexpr int kListenWaitMs = 2000;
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
    case ELOOP:
        return {PlainFileReason(error), L"它是一个符号链接"};
    case EISDIR:
        return {"a folder", L"它是一个文件夹"};
    case EINVAL: {
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
            return ProblemOf(EISDIR, path);
        return {PlainFileReason(error), L"它不是普通文件"};
    }
    case EMLINK:
        return {PlainFileReason(error), L"它还有其他的硬链接"};
    case EACCES: {
        // Not to be opened for writing: what is it?
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            return {"it is missing, and this user may not make it in the program folder",
                    L"它不存在, 且本用户没有权限在程序文件夹中创建它"};
        if (!S_ISREG(st.st_mode))
            return ProblemOf(S_ISDIR(st.st_mode) ? EISDIR : EINVAL, path);
        if (st.st_uid != ::geteuid())
            return {"a file of user " + std::to_string(st.st_uid) + " that this user may not write",
                    L"它属于其他用户 (该用户可能正在运行本程序), 本用户没有权限使用"};
        break;
    }
    default:
        break;
    }
    return {ErrnoText(error), Utf8ToWide(ErrnoText(error))};
}

// A write lock on the whole file, owned by the open file.
struct flock WholeFileWriteLock()
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return lock;
}

// Whether path still leads to the file dev/ino: a file swapped in between
// the open and the lock would be a lock of its own.
bool StillNamed(const std::string& path, dev_t dev, ino_t ino)
{
    struct stat now {};
    return ::lstat(path.c_str(), &now) == 0 && now.st_dev == dev && now.st_ino == ino;
}

enum class LockTry { Taken, Held, Unusable };

// Opens the lock file at path, making it when it is missing, and takes its
// write lock. Taken: fd, dev and ino are the locked file's. Held: another
// open file, an instance's as far as can be told, holds the write lock.
LockTry TakeLockFile(const std::string& path, int& fdOut, dev_t& dev, ino_t& ino, LockProblem& why)
{
    for (int attempt = 0; attempt < kLockAttempts; ++attempt) {
        // Through a descriptor opened for writing: what planted itself at
        // the name (a link, a pipe, a device, a second name of another
        // file) is refused rather than followed or waited on.
        const int fd = OpenPlainFile(path.c_str(), O_RDWR | O_CREAT, 0600, kPlainOneLink);
        if (fd < 0) {
            why = ProblemOf(errno, path);
            return LockTry::Unusable;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            why = ProblemOf(errno, path);
            ::close(fd);
            return LockTry::Unusable;
        }
        // A file that an earlier start of this user left open to others is
        // closed to them from now on.
        if (st.st_uid == ::geteuid() && (st.st_mode & 07777) != 0600)
            (void)::fchmod(fd, 0600);
        struct flock lock = WholeFileWriteLock();
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) {
            if (StillNamed(path, st.st_dev, st.st_ino)) {
                fdOut = fd;
                dev = st.st_dev;
                ino = st.st_ino;
                return LockTry::Taken;
            }
            ::close(fd);
            continue;  // locked a file that lost its name meanwhile
        }
        const int error = errno;
        if (error != EAGAIN && error != EACCES) {
            why = {"it cannot be locked (" + ErrnoText(error) + ")", L"无法加锁: " + Utf8ToWide(ErrnoText(error))};
            ::close(fd);
            return LockTry::Unusable;
        }
        struct flock holder = WholeFileWriteLock();
        const bool found = ::fcntl(fd, F_OFD_GETLK, &holder) == 0;
        if (found && holder.l_type == F_UNLCK) {
            ::close(fd);
            continue;  // let go meanwhile
        }
        if (found && holder.l_type == F_RDLCK) {
            // Only a descriptor opened for reading, of a process that opened
            // the file while others could, takes a read lock: no instance
            // holds this file, and it is given up for a new one.
            MAINLOG_INFO(L"single instance: " << path
                                              << " is read-locked by a process that is no instance (it opened the "
                                                 "file while others could read it); a new lock file takes its place");
            const bool gone = !StillNamed(path, st.st_dev, st.st_ino) || ::unlink(path.c_str()) == 0;
            const int unlinkError = errno;
            ::close(fd);
            if (!gone) {
                why = {"it is read-locked by another process and cannot be replaced (" + ErrnoText(unlinkError) + ")",
                       L"它被其他进程以只读方式锁定, 且无法替换"};
                return LockTry::Unusable;
            }
            continue;
        }
        ::close(fd);
        return LockTry::Held;
    }
    why = {"it was replaced while it was being locked", L"它在加锁时被替换"};
    return LockTry::Unusable;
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

int RemainingMs(const QDeadlineTimer& deadline)
{
    return static_cast<int>(std::max<qint64>(deadline.remainingTime(), 0));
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
    m_lockCheck.reset();
    if (m_lockFd >= 0) {
        // No file is left behind that another user, who may not open it,
        // would have to take for a running instance.
        if (StillNamed(m_lockPath, m_lockDev, m_lockIno))
            ::unlink(m_lockPath.c_str());
        ::close(m_lockFd);
    }
    // Last: a start that waits on the socket for this end finds the lock free.
    if (m_server)
        m_server->close();
}

QString CSingleInstance::Key(int index) const
{
    return index == 0 ? m_key : m_key + QStringLiteral("-%1").arg(index + 1);
}

bool CSingleInstance::Claim()
{
    const QDeadlineTimer ending(kEndWaitMs);
    QDeadlineTimer unheard(QDeadlineTimer::Forever);
    bool sawEnding = false;
    for (;;) {
        const Answer answer = AskRunningInstance(ending);
        if (answer == Answer::Shown) {
            m_exitCode = 0;
            return false;
        }
        if (answer == Answer::Gone) {
            sawEnding = true;
            unheard = QDeadlineTimer(QDeadlineTimer::Forever);
        }
        LockProblem why;
        switch (TakeLockFile(m_lockPath, m_lockFd, m_lockDev, m_lockIno, why)) {
        case LockTry::Taken:
            if (sawEnding)
                MAINLOG_INFO(L"single instance: the instance that was ending has ended; this start runs");
            Listen();
            m_lockCheck = std::make_unique<QTimer>();
            QObject::connect(m_lockCheck.get(), &QTimer::timeout, [this] { KeepLockNamed(); });
            m_lockCheck->start(kLockCheckMs);
            return true;
        case LockTry::Unusable:
            Refuse("single instance: " + m_lockPath + " cannot be used (" + why.log +
                       "); this start ends, so that no second window writes the same index",
                   L"程序文件夹中的锁文件无法使用 (" + why.user +
                       L"), 本次启动已取消, 以免两个程序同时写入同一份数据。\n文件: " + Utf8ToWide(m_lockPath) +
                       L"\n如果没有其他用户在运行本程序, 请联系管理员删除该文件后再启动。");
            return false;
        case LockTry::Held:
            break;
        }
        if (answer == Answer::NoListener && unheard.isForever())
            unheard = QDeadlineTimer(kListenWaitMs);
        if (sawEnding && ending.hasExpired()) {
            Refuse("single instance: Tolvan runs from this program folder (" + m_lockPath +
                       " is locked) and neither took the request nor ended within " +
                       std::to_string(kEndWaitMs / 1000) + " s; this start ends",
                   L"本程序正在运行, 但没有响应, 也没有在" + std::to_wstring(kEndWaitMs / 1000) +
                       L"秒内退出。\n请稍后再启动。");
            return false;
        }
        if (!sawEnding && (unheard.hasExpired() || ending.hasExpired())) {
            Refuse("single instance: Tolvan already runs from this program folder (" + m_lockPath +
                       " is locked) but cannot be reached (" + m_unreachable +
                       "), so it runs for another user or was started out of reach; this start ends",
                   L"本程序已在运行 (可能由本机另一位用户运行), 无法切换到正在运行的窗口。\n"
                   L"同一程序文件夹同时只能运行一个程序, 请先退出正在运行的程序后再启动。");
            return false;
        }
        QThread::msleep(kRetryPauseMs);
    }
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

CSingleInstance::Answer CSingleInstance::AskRunningInstance(const QDeadlineTimer& deadline)
{
    for (int i = 0; i < kKeyCount; ++i) {
        QLocalSocket socket;
        socket.setSocketOptions(QLocalSocket::AbstractNamespaceOption);
        socket.connectToServer(Key(i));
        if (!socket.waitForConnected(RemainingMs(deadline))) {
            if (i == 0)
                m_unreachable = socket.errorString().toStdString();
            continue;
        }
        uid_t peer = 0;
        if (!PeerUser(socket.socketDescriptor(), peer) || peer != ::geteuid()) {
            if (!m_takenReported[i])
                MAINLOG_INFO(L"single instance: " << Key(i).toStdString() << " is held by user " << peer
                                                  << ", not by this user's Tolvan; nothing is sent to it");
            m_takenReported[i] = true;
            m_unreachable = "its socket name is held by user " + std::to_string(peer);
            socket.abort();
            continue;
        }
        socket.write("activate\n");
        socket.waitForBytesWritten(RemainingMs(deadline));
        // "shown": the instance took the request. "ending", or the
        // connection closed unanswered: it is ending. An instance busy
        // starting answers once its window is being made.
        QByteArray reply;
        while (!reply.contains('\n') && !deadline.hasExpired()) {
            if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(RemainingMs(deadline)))
                break;
            reply += socket.readAll();
        }
        socket.abort();
        return reply.startsWith("shown\n") ? Answer::Shown : Answer::Gone;
    }
    return Answer::NoListener;
}

void CSingleInstance::OnRequest()
{
    KeepLockNamed();
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        uid_t peer = 0;
        const bool sameUser = PeerUser(socket->socketDescriptor(), peer) && peer == ::geteuid();
        if (!sameUser) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        const bool ending = m_hMainWnd != nullptr && !::IsWindow(m_hMainWnd);
        if (ending) {
            // Nothing to bring back: the start runs once this end is done.
        } else if (m_hMainWnd) {
            ::PostMessageW(m_hMainWnd, UM_ACTIVATE_INSTANCE, 0, 0);
        } else {
            m_activatePending = true;
        }
        socket->write(ending ? "ending\n" : "shown\n");
        socket->disconnectFromServer();
    }
}

void CSingleInstance::KeepLockNamed()
{
    if (m_lockFd < 0 || StillNamed(m_lockPath, m_lockDev, m_lockIno)) {
        m_lockNameLost = false;
        return;
    }
    // Removed or replaced (a cleaner, a member of a shared folder's group):
    // a start of another user would find no lock there.
    int fd = -1;
    dev_t dev = 0;
    ino_t ino = 0;
    LockProblem why;
    const LockTry result = TakeLockFile(m_lockPath, fd, dev, ino, why);
    if (result == LockTry::Taken) {
        ::close(m_lockFd);
        m_lockFd = fd;
        m_lockDev = dev;
        m_lockIno = ino;
        m_lockNameLost = false;
        MAINLOG_INFO(L"single instance: " << m_lockPath
                                          << " no longer led to the file this instance had locked; locked anew");
        return;
    }
    if (!m_lockNameLost)
        MAINLOG_INFO(L"single instance: "
                     << m_lockPath
                     << " no longer leads to the file this instance locked and cannot be "
                        "locked anew ("
                     << (result == LockTry::Held ? std::string("another instance holds it") : why.log)
                     << "); tried again every " << kLockCheckMs << " ms");
    m_lockNameLost = true;
}

void CSingleInstance::SetMainWindow(HWND hWnd)
{
    m_hMainWnd = hWnd;
    if (m_hMainWnd && m_activatePending) {
        m_activatePending = false;
        ::PostMessageW(m_hMainWnd, UM_ACTIVATE_INSTANCE, 0, 0);
    }
}
