// The USB path of SonyPTPTransport: the camera's session and transactions
// through a SonyUSBTransport, each request bounded by the command time-out.
#include "sony/SonyPTPTransport.h"

#include "sony/SonyUSBContainer.h"
#include "sony/SonyUSBTransport.h"

#include <QtCore/QTimer>

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;

// Stops and drops the timers of one bounded request however it ends.
struct TimerGuard {
    // QPointer turns null if a timer was already destroyed together with its parent USB transport,
    // so the destructor skips it instead of touching it.
    QList<QPointer<QTimer>> timers;
    // Runs when bounded's coroutine frame ends, whether it returns or throws, so neither timer
    // outlives the request it watched.
    ~TimerGuard()
    {
        for (const QPointer<QTimer>& timer : std::as_const(timers)) {
            if (timer) {
                timer->stop();
                timer->deleteLater();
            }
        }
    }
};

} // namespace

template <typename T>
QCoro::Task<T> SonyPTPTransport::bounded(std::shared_ptr<SonyUSBTransport> usb, double timeout,
                                         std::function<void(std::function<void(typename SonyIOGate<T>::Outcome)>)> start,
                                         SonyNetworkChannel::Cancellation cancellation)
{
    // A closed USB transport or an already cancelled token fails the request before any gate or
    // timer is set up.
    if (usb->closed)
        throw SonyCameraError(Kind::closed);
    if (cancellation)
        cancellation->throwIfCancelled();
    auto gate = std::make_shared<SonyIOGate<T>>();
    // Whatever the USB transport passes to pendingFailure fails this request's gate; callers clear
    // it again only after a successful await.
    usb->pendingFailure = [gate](std::exception_ptr error) { gate->fail(error); };

    TimerGuard guard;
    const QPointer<SonyUSBTransport> weakUSB(usb.get());
    // Parented to the USB transport, so the timers run on its thread and die with it; the guard
    // still stops and drops them when this request ends.
    auto* deadline = new QTimer(usb.get());
    deadline->setSingleShot(true);
    deadline->setTimerType(Qt::PreciseTimer);
    // weakUSB is checked because the USB transport may already be gone when the time-out fires.
    QObject::connect(deadline, &QTimer::timeout, usb.get(), [gate, weakUSB] {
        gate->fail(SonyCameraError(Kind::timeout));
        if (weakUSB)
            weakUSB->close();
    });
    // A negative time-out becomes 0 ms; the default 8.0 s gives 8000 ms.
    deadline->start(std::chrono::milliseconds(qint64(std::max(0.0, timeout) * 1000.0)));
    guard.timers.append(deadline);
    if (cancellation) {
        // The token has no callback: a cancelled wait is noticed here, and
        // closing the USB transport fails the request.
        auto* watch = new QTimer(usb.get());
        const CancellationToken token = *cancellation;
        // Polled every cancellationPollMilliseconds. Closing the USB transport on the main thread
        // is what ends a cancelled wait.
        QObject::connect(watch, &QTimer::timeout, usb.get(), [token, weakUSB] {
            if (token.isCancelled() && weakUSB)
                weakUSB->closeOnMainThread();
        });
        watch->start(SonyNetworkChannel::cancellationPollMilliseconds);
        guard.timers.append(watch);
    }
    const QPointer<QTimer> weakDeadline(deadline);
    // The completion stops the deadline before it resumes the gate, so a late time-out cannot also
    // close the USB transport; weakDeadline covers a timer that was already deleted.
    start([gate, weakDeadline](typename SonyIOGate<T>::Outcome outcome) {
        if (weakDeadline)
            weakDeadline->stop();
        gate->resumeWith(std::move(outcome));
    });
    T result = co_await *gate;
    co_return result;
}

QCoro::Task<void> SonyPTPTransport::connectUSB(std::shared_ptr<UsbPtpDevice> camera, EventHandler eventHandler,
                                               FailureHandler failureHandler,
                                               SonyNetworkChannel::Cancellation cancellation)
{
    // One transport serves one connection: an existing network or USB link, or a closed transport,
    // refuses this open with staleSession.
    if (m_command || m_usb || m_closed)
        throw SonyCameraError(Kind::staleSession);
    // Deleted from the event loop: a request may still be unwinding through
    // one of its callbacks when the transport lets go.
    std::shared_ptr<SonyUSBTransport> usb(new SonyUSBTransport(std::move(camera)), [](SonyUSBTransport* transport) {
        // Closed as soon as the last shared owner lets go, even though the deletion waits for the
        // event loop.
        transport->close();
        transport->deleteLater();
    });
    // Stored before the open, so a second connectUSB made while this one is suspended already
    // finds m_usb and throws.
    m_usb = usb;
    usb->eventHandler = std::move(eventHandler);
    usb->failureHandler = std::move(failureHandler);

    const double timeout = m_configuration.commandTimeout;
    std::function<void(std::function<void(SonyIOGate<SonyIONone>::Outcome)>)> open =
        [usb](std::function<void(SonyIOGate<SonyIONone>::Outcome)> completion) {
            // Turns openSession's error callback into a gate outcome: a null exception_ptr means
            // success and resumes with SonyIONone.
            usb->openSession([completion](std::exception_ptr error) {
                if (error)
                    completion(error);
                else
                    completion(SonyIONone {});
            });
        };
    // A failure is returned as it is; the session closes the transport.
    auto opening = bounded<SonyIONone>(usb, timeout, std::move(open), cancellation);
    co_await opening;
    // Cleared only on success, so later failures of the USB transport no longer reach this
    // finished request's gate.
    usb->pendingFailure = nullptr;
}

QCoro::Task<SonyPTPResponse> SonyPTPTransport::runUSBTransaction(std::shared_ptr<SonyUSBTransport> usb,
                                                                 quint16 operation, QList<quint32> parameters,
                                                                 std::optional<QByteArray> data, quint32 transaction,
                                                                 SonyNetworkChannel::Cancellation cancellation)
{
    const qint64 maximumDataBytes = m_configuration.maximumDatasetBytes;
    // Checked before anything is sent: more than 5 parameters, or data above maximumDatasetBytes
    // (16 MiB by default), throws oversizedData.
    if (parameters.size() > maximumParameters || (data && data->size() > maximumDataBytes))
        throw SonyCameraError(Kind::oversizedData);
    const QByteArray container = sonyUSBCommandContainer(operation, transaction, parameters);
    std::function<void(std::function<void(SonyIOGate<SonyPTPResponse>::Outcome)>)> send =
        [usb, container, data = std::move(data), transaction,
         maximumDataBytes](std::function<void(SonyIOGate<SonyPTPResponse>::Outcome)> completion) {
            // The data phase goes separately from the command container, and sendCommand receives
            // the same byte limit.
            usb->sendCommand(container, data, transaction, maximumDataBytes, std::move(completion));
        };
    // The whole exchange, including any data phase, is bounded by a single commandTimeout (8 s by
    // default).
    auto request = bounded<SonyPTPResponse>(usb, m_configuration.commandTimeout, std::move(send), cancellation);
    SonyPTPResponse response = co_await request;
    usb->pendingFailure = nullptr;
    co_return response;
}

} // namespace kavro
