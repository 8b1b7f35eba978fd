/*
 * Follows two appearance settings of the desktop portal over D-Bus. follow subscribes to
 * SettingChanged and then issues asynchronous Read calls. Both the replies and the signals pass
 * through apply, which decodes the number, maps it to an enum and stores it. changed is emitted
 * only when a stored value actually differs.
 */
#include "platform/DesktopAppearance.h"

#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusPendingCallWatcher>
#include <QtDBus/QDBusPendingReply>

namespace kavro {

namespace {
const QString colorSchemeKey = QStringLiteral("color-scheme");
const QString contrastKey = QStringLiteral("contrast");

// The portal's Read answers a variant holding a variant; its signal carries
// one level. Unwrap whatever depth arrives.
std::optional<uint> portalNumber(QVariant value)
{
    // Example: a Read reply wrapping the number 1 in two QDBusVariant layers unwraps to 1, and a
    // signal value with one layer gives the same result.
    while (value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    // A non-numeric value is ignored and leaves the stored setting untouched.
    const uint number = value.toUInt(&ok);
    if (!ok)
        return std::nullopt;
    return number;
}
} // namespace

DesktopAppearance::DesktopAppearance(QObject* parent)
    : DesktopAppearance(QDBusConnection::sessionBus(), QString::fromLatin1(portalService), parent)
{
}

DesktopAppearance::DesktopAppearance(QDBusConnection bus, QString service, QObject* parent)
    : QObject(parent)
    , m_bus(std::move(bus))
    , m_service(std::move(service))
{
}

void DesktopAppearance::follow()
{
    if (!m_bus.isConnected())
        return;
    // Subscribing before the reads means a change made while a Read is still pending is also
    // delivered.
    m_bus.connect(m_service, QString::fromLatin1(portalPath), QString::fromLatin1(settingsInterface),
                  QStringLiteral("SettingChanged"), this, SLOT(settingChanged(QDBusMessage)));
    read(colorSchemeKey);
    read(contrastKey);
}

void DesktopAppearance::read(const QString& key)
{
    QDBusMessage call = QDBusMessage::createMethodCall(m_service, QString::fromLatin1(portalPath),
                                                       QString::fromLatin1(settingsInterface), QStringLiteral("Read"));
    call << QString::fromLatin1(appearanceNamespace) << key;
    // The 2000 ms timeout bounds a silent portal. Parenting the watcher to this object releases it
    // if the object goes first.
    auto* watcher = new QDBusPendingCallWatcher(m_bus.asyncCall(call, 2000), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [this, key](QDBusPendingCallWatcher* finished) {
        // deleteLater is used because the watcher is still inside its own signal.
        finished->deleteLater();
        const QDBusPendingReply<QVariant> reply = *finished;
        // A portal that does not know the key answers an error: the value stays absent.
        if (!reply.isError())
            apply(key, reply.value());
    });
}

void DesktopAppearance::settingChanged(const QDBusMessage& message)
{
    const QList<QVariant> arguments = message.arguments();
    // Expected arguments are namespace, key and value; settings from other namespaces are dropped.
    if (arguments.size() != 3 || arguments.at(0).toString() != QLatin1String(appearanceNamespace))
        return;
    apply(arguments.at(1).toString(), arguments.at(2));
}

void DesktopAppearance::apply(const QString& key, const QVariant& value)
{
    const std::optional<uint> number = portalNumber(value);
    if (!number)
        return;
    if (key == colorSchemeKey) {
        // 1 prefers dark, 2 prefers light, anything else states no preference.
        const ColorScheme scheme =
            *number == 1 ? ColorScheme::dark : *number == 2 ? ColorScheme::light : ColorScheme::noPreference;
        // When a Read reply and a signal carry the same value, changed is emitted once.
        if (m_colorScheme == scheme)
            return;
        m_colorScheme = scheme;
    } else if (key == contrastKey) {
        // Only 1 means high contrast; every other number means no preference.
        const Contrast contrast = *number == 1 ? Contrast::high : Contrast::noPreference;
        if (m_contrast == contrast)
            return;
        m_contrast = contrast;
    } else {
        // Other keys of the namespace change nothing and emit nothing.
        return;
    }
    emit changed();
}

} // namespace kavro
