#pragma once

// The USB network route's TCP connection: a non-blocking socket bound to one
// interface (SO_BINDTODEVICE, SO_REUSEADDR), driven by socket notifiers on
// the main thread. Every state change and every receive completion is
// reported by a queued call, never from inside the call that caused it.

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class QSocketNotifier;

namespace kavro {

class KavroUSBNetworkSocket final : public QObject {
    Q_OBJECT
public:
    // `ready`: connected. `failed`: a socket, bind or connect error, or a
    // reset. `cancelled`: cancel() was called. The last two are final.
    enum class State { setup, preparing, ready, failed, cancelled };

    struct Receive {
        QByteArray content;
        bool isComplete = false; // the peer ended its stream
        std::optional<QString> error;
    };

    KavroUSBNetworkSocket(QString interfaceName, QString host, quint16 port, QObject* parent = nullptr);
    ~KavroUSBNetworkSocket() override;

    const QString& interfaceName() const { return m_interfaceName; }
    State state() const { return m_state; }

    void setStateHandler(std::function<void(State, std::optional<QString>)> handler);
    // Opens the socket and starts connecting.
    void start();
    // Closes the socket; reports `cancelled` unless already final.
    void cancel();

    // One receive of 1 to `maximum` bytes: the handler is called once, by a
    // queued call, with what arrived. At most one receive is outstanding.
    void receive(qint64 maximum, std::function<void(Receive)> handler);

    // Writes the whole of `bytes` after everything sent before; completes once
    // the kernel has taken the last byte. Throws Error when the connection
    // fails or is cancelled first.
    QCoro::Task<void> send(QByteArray bytes);

private:
    struct Write;

    void setState(State state, std::optional<QString> error = std::nullopt);
    void fail(const QString& error);
    void onWritable();
    void onReadable();
    void flush();
    void finishWrites(const std::optional<QString>& error);
    void closeSocket();

    QString m_interfaceName;
    QString m_host;
    quint16 m_port;
    int m_fd = -1;
    State m_state = State::setup;
    std::function<void(State, std::optional<QString>)> m_stateHandler;
    std::unique_ptr<QSocketNotifier> m_readNotifier;
    std::unique_ptr<QSocketNotifier> m_writeNotifier;
    std::optional<qint64> m_receiveMaximum;
    std::function<void(Receive)> m_receiveHandler;
    QList<std::shared_ptr<Write>> m_writes;
};

} // namespace kavro
