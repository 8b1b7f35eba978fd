#include "testing/FakeDesktopPortal.h"

#include <QtCore/QUuid>

namespace kavro::testing {

namespace {
const QString appearance = QStringLiteral("org.freedesktop.appearance");
}

QDBusVariant FakePortalSettings::Read(const QString& group, const QString& key)
{
    if (group != appearance || !values.contains(key)) {
        sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("Requested setting not found"));
        return {};
    }
    // The portal's Read answers a variant inside a variant.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(values.value(key)))));
}

FakeDesktopPortal::FakeDesktopPortal()
    : m_settings(std::make_unique<FakePortalSettings>())
{
    m_daemon.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    if (!m_daemon.waitForStarted(5000))
        return;
    QByteArray address;
    while (!address.contains('\n') && m_daemon.waitForReadyRead(5000))
        address += m_daemon.readAllStandardOutput();
    address = address.trimmed();
    if (address.isEmpty())
        return;
    const QString suffix = QUuid::createUuid().toString(QUuid::Id128);
    m_serverName = QStringLiteral("kavro-portal-server-") + suffix;
    m_clientName = QStringLiteral("kavro-portal-client-") + suffix;
    QDBusConnection server = QDBusConnection::connectToBus(QString::fromUtf8(address), m_serverName);
    QDBusConnection client = QDBusConnection::connectToBus(QString::fromUtf8(address), m_clientName);
    if (!server.isConnected() || !client.isConnected())
        return;
    m_running = server.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), m_settings.get(),
                                      QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
}

FakeDesktopPortal::~FakeDesktopPortal()
{
    if (!m_serverName.isEmpty())
        QDBusConnection::disconnectFromBus(m_serverName);
    if (!m_clientName.isEmpty())
        QDBusConnection::disconnectFromBus(m_clientName);
    m_daemon.kill();
    m_daemon.waitForFinished(5000);
}

QDBusConnection FakeDesktopPortal::clientBus() const
{
    return QDBusConnection(m_clientName);
}

QString FakeDesktopPortal::service() const
{
    return QDBusConnection(m_serverName).baseService();
}

void FakeDesktopPortal::set(const QString& key, uint value)
{
    m_settings->values.insert(key, value);
}

void FakeDesktopPortal::change(const QString& key, uint value)
{
    set(key, value);
    emit m_settings->SettingChanged(appearance, key, QDBusVariant(QVariant(value)));
}

} // namespace kavro::testing
