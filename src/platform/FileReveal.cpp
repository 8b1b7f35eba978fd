#include "platform/FileReveal.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>

namespace kavro {

FileReveal::FileReveal(QDBusConnection bus, QString service, Opener opener, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_service(std::move(service))
    , m_opener(std::move(opener))
{
}

void FileReveal::show(const QString& path)
{
    const QFileInfo file(path);
    // A file manager asked to select a file that is gone shows an error or
    // nothing at all; its folder is what is left to show.
    if (path.isEmpty() || !file.isAbsolute() || !file.isFile() || !m_bus.isConnected()) {
        openFolder(path);
        return;
    }
    QDBusMessage call =
        QDBusMessage::createMethodCall(m_service, QString::fromLatin1(fileManagerPath),
                                       QString::fromLatin1(fileManagerInterface), QStringLiteral("ShowItems"));
    // The items as URIs, then the startup notification id (none).
    call << QStringList{QUrl::fromLocalFile(file.absoluteFilePath()).toString(QUrl::FullyEncoded)} << QString();
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, path](QDBusPendingCallWatcher* answered) {
        answered->deleteLater();
        const QDBusPendingReply<> reply = *answered;
        if (reply.isError()) {
            openFolder(path);
            return;
        }
        emit finished(Outcome::fileManager);
    });
}

void FileReveal::openFolder(const QString& path)
{
    const QString folder = path.isEmpty() ? QString() : QFileInfo(path).absolutePath();
    if (folder.isEmpty() || !QFileInfo(path).isAbsolute() || !m_opener) {
        emit finished(Outcome::nothing);
        return;
    }
    m_opener(QUrl::fromLocalFile(QDir::cleanPath(folder)));
    emit finished(Outcome::folderOpened);
}

} // namespace kavro
