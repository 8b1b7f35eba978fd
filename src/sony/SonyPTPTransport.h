#pragma once

#include "sony/SonyNetworkChannel.h"
#include "sony/SonyPTPResponse.h"
#include "sony/SonySessionConfiguration.h"

#include "platform/UsbPtpDevice.h"

#include <QtCore/QObject>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class SonyIOThread;
class SonyUSBTransport;

// Carries PTP operations to one Sony camera over PTP/IP or USB: the pairing
// handshake on a command and an event connection, the event loop, and one
// transaction at a time with its data phases. It does not interpret
// operation codes, response codes or datasets.
//
// One transport serves one connection attempt: any failed transaction closes
// it, and once closed it refuses everything. All its state lives on the
// thread that created it (the main thread); the sockets of its network
// channels live on an I/O thread of its own, which reads the camera's bytes
// (a data phase straight into the caller's buffer) and resumes this thread
// once per finished read. close() may be called at any moment, also while
// connect() or transact() is suspended.
class SonyPTPTransport : public QObject {
    Q_OBJECT

public:
    using EventHandler = std::function<QCoro::Task<void>(SonyPTPEvent)>;
    using FailureHandler = std::function<QCoro::Task<void>()>;
    using TransactionObserver = std::function<QCoro::Task<void>(quint32)>;

    // Longest packet accepted during the handshake and on the event channel.
    static constexpr qint64 handshakePacketLimit = 128;
    static constexpr int maximumParameters = 5;
    static constexpr quint64 unknownDataLength = 0xFFFFFFFFFFFFFFFFULL;
    static constexpr double probeAnswerTimeout = 5.0;
    static constexpr quint32 sessionlessTransaction = 0;
    static constexpr quint32 lastTransaction = 0xFFFFFFFF;

    explicit SonyPTPTransport(SonySessionConfiguration configuration, QObject* parent = nullptr);
    ~SonyPTPTransport() override;

    // Opens both connections to `host` on the configuration's port and pairs
    // as `friendlyName`. From its return on, events flow to `eventHandler`;
    // `failureHandler` is called at most once, when the event connection fails.
    //
    // A cancelled `cancellation` token ends a waiting connect or transact and
    // leaves the transport closed.
    QCoro::Task<void> connect(QString host, QUuid initiatorGUID, QString friendlyName, EventHandler eventHandler,
                              FailureHandler failureHandler,
                              SonyNetworkChannel::Cancellation cancellation = std::nullopt);

    // Opens the session of a camera on USB; its events and its loss reach the
    // handlers. A failure leaves the transport for the caller to close.
    QCoro::Task<void> connectUSB(std::shared_ptr<UsbPtpDevice> camera, EventHandler eventHandler,
                                 FailureHandler failureHandler,
                                 SonyNetworkChannel::Cancellation cancellation = std::nullopt);

    // Runs one operation. The response code is returned as the camera sent
    // it; an error response is a successful return.
    //
    // Over the network the camera's data phase is received straight into
    // `dataStorage`, whose allocation the answer's `data` then carries: a
    // caller reading many large answers hands the data of one back as the
    // storage of a later one, and no memory is newly touched for them.
    QCoro::Task<SonyPTPResponse> transact(quint16 operation, QList<quint32> parameters,
                                          std::optional<QByteArray> data = std::nullopt, bool sessionless = false,
                                          TransactionObserver transactionObserver = {},
                                          SonyNetworkChannel::Cancellation cancellation = std::nullopt,
                                          QByteArray dataStorage = {});

    void close();

    bool isClosed() const { return m_closed; }
    bool isInFlight() const { return m_inFlight; }
    quint32 nextTransaction() const { return m_nextTransaction; }
    const SonySessionConfiguration& configuration() const { return m_configuration; }
    SonyUSBTransport* usbTransport() const { return m_usb.get(); }

    // Tests set this to start close to the end of the transaction IDs.
    void setNextTransactionForTesting(quint32 value) { m_nextTransaction = value; }
    // How long the rest of an event packet may take after its first byte.
    void setPacketCompletionTimeout(double seconds) { m_packetCompletionTimeout = seconds; }

private:
    struct EventLoopState {
        bool cancelled = false;
    };

    std::shared_ptr<SonyNetworkChannel> makeChannel(const QString& host);
    QDeadlineTimer deadlineIn(double seconds) const;
    QCoro::Task<SonyPTPResponse> runNetworkTransaction(std::shared_ptr<SonyNetworkChannel> command, quint16 operation,
                                                       QList<quint32> parameters, std::optional<QByteArray> data,
                                                       quint32 transaction, QDeadlineTimer deadline,
                                                       SonyNetworkChannel::Cancellation cancellation,
                                                       QByteArray dataStorage);
    // Runs one USB request under the command time-out: the first of its
    // completion, the time-out (which closes the USB transport), the USB
    // transport's close and cancellation decides.
    template <typename T>
    QCoro::Task<T> bounded(std::shared_ptr<SonyUSBTransport> usb, double timeout,
                           std::function<void(std::function<void(typename SonyIOGate<T>::Outcome)>)> start,
                           SonyNetworkChannel::Cancellation cancellation);
    QCoro::Task<SonyPTPResponse> runUSBTransaction(std::shared_ptr<SonyUSBTransport> usb, quint16 operation,
                                                   QList<quint32> parameters, std::optional<QByteArray> data,
                                                   quint32 transaction, SonyNetworkChannel::Cancellation cancellation);
    static QCoro::Task<void> runEventLoop(std::shared_ptr<SonyNetworkChannel> events, EventHandler eventHandler,
                                          FailureHandler failureHandler, QPointer<SonyPTPTransport> transport,
                                          std::shared_ptr<EventLoopState> state);

    SonySessionConfiguration m_configuration;
    std::shared_ptr<SonyNetworkChannel> m_command;
    std::shared_ptr<SonyNetworkChannel> m_events;
    std::shared_ptr<SonyUSBTransport> m_usb;
    // Where the network channels' sockets live (made with the first one).
    std::shared_ptr<SonyIOThread> m_ioThread;
    std::shared_ptr<EventLoopState> m_eventTask;
    bool m_inFlight = false;
    bool m_closed = false;
    quint32 m_nextTransaction = 1;
    double m_packetCompletionTimeout = SonyNetworkChannel::defaultPacketCompletionTimeout;
};

} // namespace kavro
