#include "platform/KavroSingleInstance.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QLockFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <sys/socket.h>
#include <unistd.h>

namespace kavro {

namespace {
// The longest request line: a callback request with the longest address.
constexpr qint64 maximumRequestBytes = KavroSingleInstance::kMaxCallbackBytes + 16;
constexpr int connectionTimeoutMs = 5000;

// The socket file is private to the user already; the peer's credentials
// are checked as well, so that a socket folder with looser permissions (the
// temporary folder when there is no runtime folder) admits nobody else.
bool isSameUser(QLocalSocket* socket)
{
    struct ucred credentials {};
    socklen_t size = sizeof credentials;
    const int descriptor = static_cast<int>(socket->socketDescriptor());
    if (descriptor < 0 || ::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0)
        return false;
    return credentials.uid == ::geteuid();
}

QString runtimeFolderOrDefault(const QString& given)
{
    if (!given.isEmpty())
        return given;
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    return runtime.isEmpty() ? QDir::tempPath() : runtime;
}
} // namespace

KavroSingleInstance::KavroSingleInstance(QString dataFolder, QString runtimeFolder, QObject* parent)
    : QObject(parent)
    , m_dataFolder(QDir::cleanPath(QDir(dataFolder).absolutePath()))
{
    // One socket per data folder, named after the folder's path; the user's
    // runtime folder is private to the user, and the socket is made so too.
    const QByteArray digest =
        QCryptographicHash::hash(m_dataFolder.toUtf8(), QCryptographicHash::Sha256).toHex().left(16);
    m_socketPath = QDir(runtimeFolderOrDefault(runtimeFolder))
                       .filePath(QStringLiteral("kavro-vrel-%1.socket").arg(QString::fromLatin1(digest)));
}

KavroSingleInstance::~KavroSingleInstance()
{
    if (m_server)
        m_server->close();
}

QString KavroSingleInstance::lockPath() const
{
    return QDir(m_dataFolder).filePath(QStringLiteral(".kavro-vrel.lock"));
}

bool KavroSingleInstance::acquire()
{
    if (m_primary)
        return true;
    if (!QDir().mkpath(m_dataFolder)) {
        m_error = QStringLiteral("The data folder %1 could not be created.").arg(m_dataFolder);
        return false;
    }
    auto lock = std::make_unique<QLockFile>(lockPath());
    // Held for the whole run: never stale while its process lives (a lock
    // whose process is gone is still taken over).
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        m_error = lock->error() == QLockFile::LockFailedError
                      ? QStringLiteral("Kavro Vrel is already running with the data folder %1.").arg(m_dataFolder)
                      : QStringLiteral("The lock file %1 could not be made.").arg(lockPath());
        return false;
    }
    m_lock = std::move(lock);
    m_primary = true;
    serve();
    return true;
}

void KavroSingleInstance::serve()
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // The lock is ours, so a socket file left at the path is a crashed run's.
    QLocalServer::removeServer(m_socketPath);
    if (!m_server->listen(m_socketPath)) {
        // Still the instance for the folder; later starts just cannot reach it.
        m_error = m_server->errorString();
        return;
    }
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket* socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            if (!isSameUser(socket)) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            QTimer::singleShot(connectionTimeoutMs, socket, [socket] { socket->abort(); });
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] { answer(socket); });
        }
    });
}

void KavroSingleInstance::answer(QLocalSocket* socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > maximumRequestBytes)
            socket->abort();
        return;
    }
    const QByteArray request = socket->readLine(maximumRequestBytes + 1);
    if (!request.endsWith('\n')) {
        socket->abort(); // longer than any request
        return;
    }
    const QByteArray line = request.chopped(1);
    auto reply = [socket](const char* word) {
        socket->write(QByteArray(word) + '\n');
        socket->flush();
    };
    const QByteArray callbackPrefix = QByteArray(callbackRequest) + ' ';
    if (line == activateRequest) {
        emit activationRequested();
        reply(confirmation);
    } else if (line.startsWith(callbackPrefix)) {
        const QByteArray address = line.mid(callbackPrefix.size());
        if (isAcceptableCallback(address)) {
            reply(confirmation);
            emit callbackReceived(QString::fromLatin1(address));
        } else {
            reply(refusal);
        }
    }
    socket->disconnectFromServer();
}

bool KavroSingleInstance::isAcceptableCallback(QByteArrayView text)
{
    if (text.isEmpty() || text.size() > kMaxCallbackBytes)
        return false;
    // A browser hands over a percent-encoded address: printable ASCII only.
    for (const char c : text) {
        if (c < 0x21 || c > 0x7e)
            return false;
    }
    const QUrl url(QString::fromLatin1(text), QUrl::StrictMode);
    return url.isValid() && url.scheme() == QLatin1String(callbackScheme);
}

std::optional<QString> KavroSingleInstance::callbackArgument(const QStringList& arguments)
{
    const QString prefix = QString::fromLatin1(callbackScheme) + QLatin1Char(':');
    for (const QString& argument : arguments) {
        if (argument.startsWith(prefix, Qt::CaseInsensitive))
            return argument;
    }
    return std::nullopt;
}

std::optional<QByteArray> KavroSingleInstance::ask(const QByteArray& request, std::chrono::milliseconds timeout)
{
    const QDeadlineTimer deadline(timeout);
    while (!deadline.hasExpired()) {
        QLocalSocket socket;
        socket.connectToServer(m_socketPath);
        if (socket.waitForConnected(static_cast<int>(std::min<qint64>(deadline.remainingTime(), 1000)))) {
            socket.write(request + '\n');
            if (socket.waitForBytesWritten(static_cast<int>(deadline.remainingTime()))) {
                while (!socket.canReadLine() && socket.state() == QLocalSocket::ConnectedState &&
                       socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
                }
                if (socket.canReadLine())
                    return socket.readLine(maximumRequestBytes).trimmed();
            }
        }
        // The running instance may still be starting: try again shortly.
        QThread::msleep(100);
    }
    if (m_error.isEmpty())
        m_error = QStringLiteral("The running Kavro Vrel did not answer.");
    else
        m_error += QStringLiteral(" It did not answer.");
    return std::nullopt;
}

bool KavroSingleInstance::forwardToRunning(std::chrono::milliseconds timeout)
{
    return ask(activateRequest, timeout) == QByteArray(confirmation);
}

bool KavroSingleInstance::forwardCallback(const QString& callbackURL, std::chrono::milliseconds timeout)
{
    const QByteArray address = callbackURL.toUtf8();
    if (!isAcceptableCallback(address)) {
        m_error = QStringLiteral("The sign-in address handed to Kavro Vrel is not one it accepts.");
        return false;
    }
    const std::optional<QByteArray> answer = ask(QByteArray(callbackRequest) + ' ' + address, timeout);
    if (answer == QByteArray(confirmation))
        return true;
    if (answer)
        m_error = QStringLiteral("The running Kavro Vrel refused the sign-in address.");
    return false;
}

} // namespace kavro
