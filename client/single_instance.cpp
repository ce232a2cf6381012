#include "client/single_instance.h"

#include "client/main_dlg.h"

#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>

namespace {
constexpr int kRequestTimeoutMs = 2000;
}

CSingleInstance::CSingleInstance(const std::string& programPath)
{
    const QByteArray digest =
        QCryptographicHash::hash(QByteArray::fromStdString(programPath), QCryptographicHash::Sha1);
    m_key = QStringLiteral("tolvan-") + QString::fromLatin1(digest.toHex().left(24));
}

CSingleInstance::~CSingleInstance()
{
    if (m_server)
        m_server->close();
}

bool CSingleInstance::Claim()
{
    m_lock = std::make_unique<QLockFile>(QDir(QDir::tempPath()).filePath(m_key + QStringLiteral(".lock")));
    // A lock is stale only when its owner is gone, never because of its age.
    m_lock->setStaleLockTime(0);
    if (!m_lock->tryLock(0) && m_lock->error() == QLockFile::LockFailedError) {
        QLocalSocket socket;
        socket.connectToServer(m_key);
        if (socket.waitForConnected(kRequestTimeoutMs)) {
            socket.write("activate\n");
            socket.waitForBytesWritten(kRequestTimeoutMs);
            socket.disconnectFromServer();
        }
        return false;
    }
    // Locked, or the lock file cannot be made at all: then this start runs
    // rather than refusing for a reason that no other instance caused.
    m_server = std::make_unique<QLocalServer>();
    QLocalServer::removeServer(m_key);  // a socket file left by a crash
    m_server->listen(m_key);
    QObject::connect(m_server.get(), &QLocalServer::newConnection, m_server.get(), [this] { OnRequest(); });
    return true;
}

void CSingleInstance::OnRequest()
{
    while (QLocalSocket* socket = m_server->nextPendingConnection()) {
        QObject::connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        ::PostMessageW(m_hMainWnd, UM_ACTIVATE_INSTANCE, 0, 0);
    }
}
