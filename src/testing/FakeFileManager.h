#pragma once

// A file manager's org.freedesktop.FileManager1 on a private D-Bus daemon of
// the test's own (`PrivateSessionBus`): a call to a name nobody owns fails at
// once and starts nothing.

#include "testing/PrivateSessionBus.h"

#include <QtCore/QObject>
#include <QtCore/QStringList>
#include <QtDBus/QDBusConnection>

#include <memory>

namespace kavro::testing {

class FakeFileManagerObject : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")
public:
    // The URIs of every ShowItems call, in order.
    QList<QStringList> shown;

public slots:
    void ShowItems(const QStringList& uris, const QString& startupId);
};

class FakeFileManager {
public:
    // Starts the daemon; with `serve`, the file manager takes its name there.
    explicit FakeFileManager(bool serve = true);
    ~FakeFileManager();

    bool isRunning() const { return m_running; }
    // A client connection to the daemon.
    QDBusConnection clientBus() const;
    const QList<QStringList>& shown() const { return m_object->shown; }

private:
    // The bus goes first, so the object is never served after it is gone.
    std::unique_ptr<FakeFileManagerObject> m_object;
    PrivateSessionBus m_bus;
    bool m_running = false;
};

} // namespace kavro::testing
