#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>

#include <optional>

namespace kavro {

// What the desktop says about its appearance, read from the desktop portal's
// "org.freedesktop.appearance" settings: the preferred colour scheme and,
// where the portal offers it, the contrast. Both are read asynchronously and
// followed as the desktop changes them; `changed` is emitted after each
// change. A desktop without a portal (or a portal without a key) leaves the
// value absent, and the caller uses its own choice.
class DesktopAppearance : public QObject {
    Q_OBJECT
public:
    enum class ColorScheme { noPreference, dark, light };
    enum class Contrast { noPreference, high };

    // The desktop portal on the session bus.
    explicit DesktopAppearance(QObject* parent = nullptr);
    // A portal served by `service` on `bus` (tests run their own).
    DesktopAppearance(QDBusConnection bus, QString service, QObject* parent = nullptr);

    // Starts reading and following the settings; call once.
    void follow();

    std::optional<ColorScheme> colorScheme() const { return m_colorScheme; }
    std::optional<Contrast> contrast() const { return m_contrast; }

    static constexpr const char* portalService = "org.freedesktop.portal.Desktop";
    static constexpr const char* portalPath = "/org/freedesktop/portal/desktop";
    static constexpr const char* settingsInterface = "org.freedesktop.portal.Settings";
    static constexpr const char* appearanceNamespace = "org.freedesktop.appearance";

signals:
    void changed();

private slots:
    // The portal's SettingChanged(namespace, key, value) signal, taken whole.
    void settingChanged(const QDBusMessage& message);

private:
    void read(const QString& key);
    void apply(const QString& key, const QVariant& value);

    QDBusConnection m_bus;
    QString m_service;
    std::optional<ColorScheme> m_colorScheme;
    std::optional<Contrast> m_contrast;
};

} // namespace kavro
