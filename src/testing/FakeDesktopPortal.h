#pragma once

// A desktop portal's appearance settings on a private D-Bus daemon of the
// test's own: the real bus and the real protocol, with the values the test sets.

#include "testing/PrivateSessionBus.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtDBus/QDBusConnection>
#include <QtDBus/QDBusContext>
#include <QtDBus/QDBusVariant>

#include <memory>

namespace kavro::testing {

class FakePortalSettings : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Keys of "org.freedesktop.appearance" and their numbers; absent keys
    // answer the portal's "not found" error.
    QHash<QString, uint> values;

public slots:
    QDBusVariant Read(const QString& group, const QString& key);

signals:
    void SettingChanged(const QString& group, const QString& key, const QDBusVariant& value);
};

class FakeDesktopPortal {
public:
    // Starts the daemon and serves the portal; check `isRunning()`.
    FakeDesktopPortal();
    ~FakeDesktopPortal();

    bool isRunning() const { return m_running; }
    // A client connection to the daemon, and the portal's name on it.
    QDBusConnection clientBus() const;
    QString service() const;

    void set(const QString& key, uint value);
    // Changes a value and announces it as the portal does.
    void change(const QString& key, uint value);

private:
    // The bus goes first, so the settings are never served after they are gone.
    std::unique_ptr<FakePortalSettings> m_settings;
    PrivateSessionBus m_bus;
    bool m_running = false;
};

} // namespace kavro::testing
