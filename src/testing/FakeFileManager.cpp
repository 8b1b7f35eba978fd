/*
 * Runs a fake org.freedesktop.FileManager1 on a private bus. When serving, it exports the object
 * and claims the name, and ShowItems records each call's URIs for the test.
 */
#include "testing/FakeFileManager.h"

namespace kavro::testing {

void FakeFileManagerObject::ShowItems(const QStringList& uris, const QString&)
{
    shown.append(uris);
}

FakeFileManager::FakeFileManager(bool serve)
    : m_object(std::make_unique<FakeFileManagerObject>())
    , m_bus(QStringLiteral("files"))
{
    // If the daemon never connected, m_running stays false.
    if (!m_bus.isConnected())
        return;
    // Without serving, the fake still counts as running, but no one owns the name.
    if (!serve) {
        m_running = true;
        return;
    }
    QDBusConnection server = m_bus.serverBus();
    m_running = server.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), m_object.get(),
                                      QDBusConnection::ExportAllSlots) &&
                server.registerService(QStringLiteral("org.freedesktop.FileManager1"));
}

FakeFileManager::~FakeFileManager() = default;

QDBusConnection FakeFileManager::clientBus() const
{
    return m_bus.clientBus();
}

} // namespace kavro::testing
