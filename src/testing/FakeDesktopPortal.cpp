/*
 * Serves a fake org.freedesktop.portal.Settings object on a private D-Bus daemon. Read answers
 * from `values` for the appearance group only, and change updates a value and then emits
 * SettingChanged for clients to receive. The constructor registers the object only when the daemon
 * is connected, and isRunning reports whether that registration succeeded.
 */
#include "testing/FakeDesktopPortal.h"

namespace kavro::testing {

namespace {
const QString appearance = QStringLiteral("org.freedesktop.appearance");
}

QDBusVariant FakePortalSettings::Read(const QString& group, const QString& key)
{
    // Any other group, or a key never set, gets the portal's NotFound error. Once sendErrorReply
    // is called, QDBusContext sends that error and the empty return value is discarded.
    if (group != appearance || !values.contains(key)) {
        sendErrorReply(QStringLiteral("org.freedesktop.portal.Error.NotFound"), QStringLiteral("Requested setting not found"));
        return {};
    }
    // The portal's Read answers a variant inside a variant.
    return QDBusVariant(QVariant::fromValue(QDBusVariant(QVariant(values.value(key)))));
}

FakeDesktopPortal::FakeDesktopPortal()
    : m_settings(std::make_unique<FakePortalSettings>())
    , m_bus(QStringLiteral("portal"))
{
    // When the daemon could not be reached, nothing is registered and isRunning stays false.
    if (!m_bus.isConnected())
        return;
    m_running = m_bus.serverBus().registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), m_settings.get(),
                                                 QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllSignals);
}

FakeDesktopPortal::~FakeDesktopPortal() = default;

QDBusConnection FakeDesktopPortal::clientBus() const
{
    return m_bus.clientBus();
}

QString FakeDesktopPortal::service() const
{
    return m_bus.serverBus().baseService();
}

void FakeDesktopPortal::set(const QString& key, uint value)
{
    m_settings->values.insert(key, value);
}

void FakeDesktopPortal::change(const QString& key, uint value)
{
    set(key, value);
    // The signal carries a single variant, not the nested one that Read answers.
    emit m_settings->SettingChanged(appearance, key, QDBusVariant(QVariant(value)));
}

} // namespace kavro::testing
