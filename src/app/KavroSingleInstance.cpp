/*
 * Keeps one process per data folder. acquire() takes a lock file inside the folder and, only once
 * it holds it, calls serve() to listen on a local socket named after the folder's path. A later
 * process that fails acquire() calls forwardToRunning(), which sends the activate line over that
 * socket and waits for the confirmation line. m_primary, m_lock, m_server and m_error are shared
 * across these calls, and errorString() reports whichever step failed last.
 */
#include "app/KavroSingleInstance.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QLockFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

namespace kavro {

namespace {
// Longest request line accepted: a peer that sends more than this without a newline is aborted.
constexpr qint64 maximumRequestBytes = 256;
// Every accepted connection is aborted after this long, whether or not it finished.
constexpr int connectionTimeoutMs = 5000;

// An empty argument falls back to the runtime location, then to the temp folder if the platform
// gives none.
QString runtimeFolderOrDefault(const QString& given)
{
    if (!given.isEmpty())
        return given;
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
}
} // namespace

// The path is made absolute and cleaned before hashing, so "data/" and "./data" from the same
// working folder share one lock and one socket.
KavroSingleInstance::KavroSingleInstance(QString dataFolder, QString runtimeFolder, QObject* parent)
    : QObject(parent)
    , m_dataFolder(QDir::cleanPath(QDir(dataFolder).absolutePath()))
{
    // One socket per data folder, named after the folder's path; the user's
    // runtime folder is private to the user, and the socket is made so too.
    const QByteArray digest =
        QCryptographicHash::hash(m_dataFolder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    // The first 16 hex characters of the digest, which is 8 bytes of the hash, keep the socket
    // name short.
    m_socketPath = QDir(runtimeFolderOrDefault(runtimeFolder))
                       .filePath(QStringLiteral("kavro-vrel-%1.socket").arg(QString::fromLatin1(digest)));
}

KavroSingleInstance::~KavroSingleInstance()
{
    // Only stops listening; the server is a child of this object and is deleted with it.
    if (m_server)
        m_server->close();
}

QString KavroSingleInstance::lockPath() const
{
    return QDir(m_dataFolder).filePath(QStringLiteral(".kavro-vrel.lock"));
}

bool KavroSingleInstance::acquire()
{
    // Repeated calls return true without taking the lock again.
    if (m_primary)
        return true;
    if (!QDir().mkpath(m_dataFolder)) {
        m_error = QStringLiteral("The data folder %1 could not be created.").arg(m_dataFolder);
        return false;
    }
    // Kept local until tryLock succeeds, so a failed attempt releases the lock object here and
    // m_lock stays null.
    auto lock = std::make_unique<QLockFile>(lockPath());
    // Held for the whole run: never stale while its process lives (a lock
    // whose process is gone is still taken over).
    lock->setStaleLockTime(0);
    // A zero timeout means no waiting. LockFailedError separates "held by another process" from
    // errors in making the file.
    if (!lock->tryLock(0)) {
        m_error = lock->error() == QLockFile::LockFailedError
                      ? QStringLiteral("Kavro Vrel is already running with the data folder %1.").arg(m_dataFolder)
                      : QStringLiteral("The lock file %1 could not be made.").arg(lockPath());
        return false;
    }
    m_lock = std::move(lock);
    m_primary = true;
    // Serving starts only after the lock is held, so removeServer below cannot delete a live
    // instance's socket.
    serve();
    return true;
}

void KavroSingleInstance::serve()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // The lock is ours, so a socket file left at the path is a crashed run's.
    QLocalServer::removeServer(m_socketPath);
    // A listen failure still leaves acquire() returning true, with the reason kept in m_error.
    if (!m_server->listen(m_socketPath)) {
        // Still the instance for the folder; later starts just cannot reach it.
        m_error = m_server->errorString();
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            // The abort timer is parented to the socket, so it cannot fire after the socket is
            // deleted.
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            QTimer::singleShot(connectionTimeoutMs, socket, [socket] { socket->abort(); });
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (!socket->canReadLine()) {
                    if (socket->bytesAvailable() > maximumRequestBytes)
                        socket->abort();
                    return;
                }
                const QByteArray request = socket->readLine(maximumRequestBytes).trimmed();
                // Any other request gets no reply and is disconnected, so the sender never sees
                // the confirmation.
                if (request == activateRequest) {
                    emit activationRequested();
                    socket->write(QByteArray(confirmation) + '\n');
                    socket->flush();
                }
                socket->disconnectFromServer();
            });
        }
    });
}

bool KavroSingleInstance::forwardToRunning(std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    // Each attempt gets a fresh socket. With the default 5000 ms, connecting waits at most 1000
    // ms, then the rest of the deadline.
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 1000)))) {
            socket.write(QByteArray(activateRequest) + '\n');
            if (socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
                // Reads until a whole line arrives, the peer disconnects or the deadline passes.
                while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState &&
                       socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
                }
                if (socket.canReadLine() && socket.readLine(maximumRequestBytes).trimmed() == confirmation)
                    return true;
            }
        }
        // The running instance may still be starting: try again shortly.
        QThread::msleep(100);
    }
    // An error from an earlier acquire() is kept and extended rather than replaced.
    if (m_error.isEmpty())
        m_error = QStringLiteral("The running Kavro Vrel did not answer.");
    else
        m_error += QStringLiteral(" It did not answer.");
    return false;
}

} // namespace kavro
