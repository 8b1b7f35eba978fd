#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>

#include <chrono>
#include <memory>

class QLocalServer;
class QLockFile;

namespace kavro {

// One running instance per data folder. The first start holds a lock file in
// the folder for as long as it runs and listens on a user-private local
// socket; a later start on the same folder finds the lock taken, asks the
// running instance to bring its window forward, and exits. A lock left by a
// process that no longer runs is taken over.
class KavroSingleInstance : public QObject {
    Q_OBJECT
public:
    // `runtimeFolder` holds the socket: the user's runtime folder when empty.
    explicit KavroSingleInstance(QString dataFolder, QString runtimeFolder = {}, QObject* parent = nullptr);
    ~KavroSingleInstance() override;

    // Takes the lock and starts listening. False when another process holds
    // the folder (or the lock cannot be made; see errorString()).
    bool acquire();
    bool isPrimary() const { return m_primary; }

    // Asks the instance holding the folder to come forward; true once it
    // confirmed. Waits up to `timeout` for an instance that is still starting.
    bool forwardToRunning(std::chrono::milliseconds timeout = std::chrono::seconds(5));

    QString lockPath() const;
    QString socketPath() const { return m_socketPath; }
    QString errorString() const { return m_error; }

    static constexpr const char* activateRequest = "activate";
    static constexpr const char* confirmation = "ok";

signals:
    // A later start asked this instance to bring its window forward.
    void activationRequested();

private:
    void serve();

    QString m_dataFolder;
    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
    bool m_primary = false;
    QString m_error;
};

} // namespace kavro
