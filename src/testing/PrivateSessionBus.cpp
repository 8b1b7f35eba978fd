/*
 * Starts a throwaway dbus-daemon configured by a file written into a temporary folder, reads the
 * address it prints, and opens two named Qt D-Bus connections to it. The connection names combine
 * the caller's name with a fresh UUID, and serverBus and clientBus look the connections up by
 * those names. The destructor disconnects both names and kills the daemon. If any step fails,
 * m_connected stays false.
 */
#include "testing/PrivateSessionBus.h"

#include <QtCore/QFile>
#include <QtCore/QUuid>

namespace kavro::testing {

PrivateSessionBus::PrivateSessionBus(const QString& name)
{
    if (!m_folder.isValid())
        return;
    const QString config = m_folder.filePath(QStringLiteral("bus.conf"));
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return;
    // The bus listens on a socket inside the temporary folder. Its default policy allows every
    // send, every name ownership and eavesdropping, so the fake service can own any name.
    file.write(QStringLiteral("<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>session</type><listen>unix:dir=%1</listen>"
                              "<auth>EXTERNAL</auth>"
                              "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n")
                   .arg(m_folder.path())
                   .toUtf8());
    file.close();
    // --nofork keeps the daemon as m_daemon's own child, so kill reaches it; --print-address=1
    // writes the bus address to stdout.
    m_daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config, QStringLiteral("--nofork"),
                                                    QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(5000))
        return;
    QByteArray address;
    // Reads until a whole line has arrived, since one chunk may hold only part of the
    // newline-terminated address.
    while (!address.contains('\n') && m_daemon.waitForReadyRead(5000))
        address += m_daemon.readAllStandardOutput();
    address = address.trimmed();
    if (address.isEmpty())
        return;
    const QString suffix = QUuid::createUuid().toString(QUuid::Id128);
    m_serverName = QStringLiteral("kavro-%1-server-%2").arg(name, suffix);
    m_clientName = QStringLiteral("kavro-%1-client-%2").arg(name, suffix);
    // The connections are registered under their names, so later QDBusConnection(name) lookups
    // find them until the destructor disconnects them.
    const QDBusConnection server = QDBusConnection::connectToBus(QString::fromUtf8(address), m_serverName);
    const QDBusConnection client = QDBusConnection::connectToBus(QString::fromUtf8(address), m_clientName);
    m_connected = server.isConnected() && client.isConnected();
}

PrivateSessionBus::~PrivateSessionBus()
{
    if (!m_serverName.isEmpty())
        QDBusConnection::disconnectFromBus(m_serverName);
    if (!m_clientName.isEmpty())
        QDBusConnection::disconnectFromBus(m_clientName);
    m_daemon.kill();
    m_daemon.waitForFinished(5000);
}

QDBusConnection PrivateSessionBus::serverBus() const
{
    return QDBusConnection(m_serverName);
}

QDBusConnection PrivateSessionBus::clientBus() const
{
    return QDBusConnection(m_clientName);
}

} // namespace kavro::testing
