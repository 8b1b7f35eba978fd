#pragma once

// A D-Bus daemon of the test's own with two connections to it: one for the
// fake service the test serves, one for the code under test. The daemon knows
// no service folders, so a call to a name nobody owns fails at once and
// starts nothing.

#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtDBus/QDBusConnection>

namespace kavro::testing {

class PrivateSessionBus {
public:
    // Starts the daemon and connects both sides; check `isConnected()`.
    // `name` only tells the connections of several buses apart.
    explicit PrivateSessionBus(const QString& name);
    ~PrivateSessionBus();

    PrivateSessionBus(const PrivateSessionBus&) = delete;
    PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

    bool isConnected() const { return m_connected; }
    QDBusConnection serverBus() const;
    QDBusConnection clientBus() const;

private:
    QTemporaryDir m_folder;
    QProcess m_daemon;
    QString m_serverName;
    QString m_clientName;
    bool m_connected = false;
};

} // namespace kavro::testing
