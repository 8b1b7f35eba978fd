#pragma once

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>
#include <memory>
#include <optional>

class QLocalServer;
class QLocalSocket;
class QLockFile;

namespace kavro {

// One running instance per data folder. The first start holds a lock file in
// the folder for as long as it runs and listens on a user-private local
// socket; a later start on the same folder finds the lock taken, hands its
// request to the running instance, and exits. A lock left by a process that
// no longer runs is taken over.
//
// A later start asks for one of two things, one line each:
//   "activate"            bring the window forward;
//   "callback <address>"  the browser finished a sign-in and the desktop
//                         started us with its "kavrovrel-auth:" address.
// The running instance answers "ok", or "refused" for a callback address it
// does not take (longer than kMaxCallbackBytes, not printable ASCII, not a
// URL of the callback scheme). The socket accepts only this user's
// processes. A callback address stands for a sign-in attempt: it is never
// logged, shown or put in an error text.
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
    // Hands a sign-in callback address to the instance holding the folder;
    // true once it took it. False at once when it refused the address, or
    // after `timeout` when no instance answered.
    bool forwardCallback(const QString& callbackURL, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The first argument that is an address of the callback scheme (the
    // desktop entry passes it as "%u"), if any.
    static std::optional<QString> callbackArgument(const QStringList& arguments);
    // Whether the running instance takes `text` as a callback address.
    static bool isAcceptableCallback(QByteArrayView text);

    QString lockPath() const;
    QString socketPath() const { return m_socketPath; }
    QString errorString() const { return m_error; }

    static constexpr const char* activateRequest = "activate";
    static constexpr const char* callbackRequest = "callback";
    static constexpr const char* confirmation = "ok";
    static constexpr const char* refusal = "refused";
    static constexpr const char* callbackScheme = "kavrovrel-auth";
    // The longest callback address taken, here and by the sign-in's own check.
    static constexpr qsizetype kMaxCallbackBytes = 4096;

signals:
    // A later start asked this instance to bring its window forward.
    void activationRequested();
    // A later start handed over a sign-in callback address (as received).
    void callbackReceived(const QString& callbackURL);

private:
    void serve();
    void answer(QLocalSocket* socket);
    // Sends one request line; the running instance's answer line, or nothing
    // when no instance answered within `timeout`.
    std::optional<QByteArray> ask(const QByteArray& request, std::chrono::milliseconds timeout);

    QString m_dataFolder;
    QString m_socketPath;
    std::unique_ptr<QLockFile> m_lock;
    QLocalServer* m_server = nullptr;
    bool m_primary = false;
    QString m_error;
};

} // namespace kavro
