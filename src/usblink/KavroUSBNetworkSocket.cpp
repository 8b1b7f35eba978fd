/*
 * Keeps one non-blocking IPv4 TCP connection bound to a named network interface, driven by socket
 * notifiers. start() opens the socket and begins connecting. The first writable event decides
 * whether the connection is ready or failed. Queued sends then go out in order from a list of
 * Write items, whose promises resume the awaiting send() coroutines. One receive at a time reads
 * up to a caller-given size. failed and cancelled close the descriptor, finish every queued write
 * with an error, and are reported, like every completion, through a queued call.
 */
#include "usblink/KavroUSBNetworkSocket.h"

#include "base/Error.h"

#include <QtCore/QFuture>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>
#include <QtCore/QPromise>
#include <QtCore/QSocketNotifier>

#include <qcoro/qcorofuture.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro {

namespace {

// Turns an errno code into its system message in the local 8-bit encoding; every system-call
// failure that fail() reports goes through here.
QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

// One queued send. offset counts the bytes the kernel has already taken, so a partial send resumes
// there. error is set only by finishWrites, and done's future is what send() awaits.
struct KavroUSBNetworkSocket::Write {
    QByteArray bytes;
    qsizetype offset = 0;
    std::optional<QString> error;
    QPromise<void> done;
};

KavroUSBNetworkSocket::KavroUSBNetworkSocket(QString interfaceName, QString host, quint16 port, QObject* parent)
    : QObject(parent)
    , m_interfaceName(std::move(interfaceName))
    , m_host(std::move(host))
    , m_port(port)
{
}

// Pending writes are finished with an error before the socket closes, so their send() coroutines
// resume and throw instead of waiting forever; no state change is reported here.
KavroUSBNetworkSocket::~KavroUSBNetworkSocket()
{
    finishWrites(QStringLiteral("The connection was closed."));
    closeSocket();
}

void KavroUSBNetworkSocket::setStateHandler(std::function<void(State, std::optional<QString>)> handler)
{
    m_stateHandler = std::move(handler);
}

void KavroUSBNetworkSocket::start()
{
    // Only the first call from setup does anything; every later call is ignored.
    if (m_state != State::setup)
        return;
    setState(State::preparing);
    in_addr address {};
    const QByteArray host = m_host.toLatin1();
    if (host.contains('\0') || ::inet_pton(AF_INET, host.constData(), &address) != 1)
        return fail(QStringLiteral("The address %1 is not an IPv4 address.").arg(m_host));
    // Non-blocking, so connect returns EINPROGRESS and its outcome arrives as the first writable
    // event.
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        return fail(errnoText(errno));
    const int one = 1;
    const QByteArray device = m_interfaceName.toLocal8Bit();
    if (::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0
        || ::setsockopt(m_fd, SOL_SOCKET, SO_BINDTODEVICE, device.constData(), socklen_t(device.size())) != 0)
        return fail(errnoText(errno));
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_port = htons(m_port);
    target.sin_addr = address;
    int result;
    // connect is retried when a signal interrupts it.
    do
        result = ::connect(m_fd, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    while (result != 0 && errno == EINTR);
    // EINPROGRESS is the usual non-blocking outcome; an immediate success also goes on, and the
    // writable socket still sends onWritable through the preparing step.
    if (result != 0 && errno != EINPROGRESS)
        return fail(errnoText(errno));
    // This notifier starts enabled: its first activation marks the end of connect.
    m_writeNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Write);
    connect(m_writeNotifier.get(), &QSocketNotifier::activated, this, [this] { onWritable(); });
    m_readNotifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    // Reads wait until the socket is ready and a receive is outstanding.
    m_readNotifier->setEnabled(false);
    connect(m_readNotifier.get(), &QSocketNotifier::activated, this, [this] { onReadable(); });
}

void KavroUSBNetworkSocket::cancel()
{
    // Any state that is not final, setup included, ends as cancelled, so cancelled is reported at
    // most once.
    if (m_state == State::failed || m_state == State::cancelled)
        return;
    closeSocket();
    finishWrites(QStringLiteral("The connection was cancelled."));
    setState(State::cancelled);
}

void KavroUSBNetworkSocket::receive(qint64 maximum, std::function<void(Receive)> handler)
{
    // A second receive while one is outstanding, or a maximum below 1, is dropped without ever
    // calling its handler.
    if (m_receiveHandler || maximum < 1)
        return;
    m_receiveMaximum = maximum;
    m_receiveHandler = std::move(handler);
    // In setup or preparing the handler is only stored, and onWritable turns reads on once ready.
    // After a final state, onReadable completes it at once with a closed error.
    if (m_state == State::ready && m_readNotifier)
        m_readNotifier->setEnabled(true);
    else if (m_state == State::failed || m_state == State::cancelled)
        onReadable();
}

QCoro::Task<void> KavroUSBNetworkSocket::send(QByteArray bytes)
{
    // Throws synchronously in a final state. Otherwise the write is queued, and before ready it
    // waits for onWritable to flush it.
    if (m_state == State::failed || m_state == State::cancelled)
        throw Error(QStringLiteral("The connection is closed."));
    auto write = std::make_shared<Write>();
    write->bytes = std::move(bytes);
    // The promise has to be started before its future is awaited; finish() later resolves it.
    write->done.start();
    QFuture<void> done = write->done.future();
    m_writes.append(write);
    if (m_state == State::ready)
        flush();
    // write is a local shared_ptr, so the Write and its error stay readable after the wait even if
    // the socket was destroyed.
    co_await done;
    // Nothing of this object is touched after the wait: it may be gone.
    if (write->error)
        throw Error(*write->error);
}

void KavroUSBNetworkSocket::setState(State state, std::optional<QString> error)
{
    // state() sees the new value at once, while the handler sees it one turn later, with the error
    // copied into the call.
    m_state = state;
    // Reported by a queued call, so a handler never runs inside the call that
    // changed the state, and never after this object is gone.
    QMetaObject::invokeMethod(
        this,
        [this, state, error] {
            if (m_stateHandler)
                m_stateHandler(state, error);
        },
        Qt::QueuedConnection);
}

void KavroUSBNetworkSocket::fail(const QString& error)
{
    // Order matters: notifiers and the descriptor go first, then pending writes get the error,
    // then failed is reported. A waiting receive then completes with a closed error, since m_fd is
    // -1.
    closeSocket();
    finishWrites(error);
    setState(State::failed, error);
    if (m_receiveHandler)
        onReadable();
}

void KavroUSBNetworkSocket::onWritable()
{
    // While preparing, the first writable event ends the connect, and SO_ERROR holds its result, 0
    // on success.
    if (m_state == State::preparing) {
        int error = 0;
        socklen_t length = sizeof error;
        // If getsockopt itself fails, its own errno is what gets reported.
        if (::getsockopt(m_fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
            error = errno;
        if (error != 0)
            return fail(errnoText(error));
        // Turned off so an idle writable socket does not wake the loop over and over; flush turns
        // it back on when the kernel buffer is full.
        m_writeNotifier->setEnabled(false);
        setState(State::ready);
        if (m_receiveHandler)
            m_readNotifier->setEnabled(true);
        flush();
        return;
    }
    flush();
}

// Writes queued items in order, each in full before the next. Example: with 10 bytes queued and 6
// taken, offset becomes 6 and the next send offers the remaining 4.
void KavroUSBNetworkSocket::flush()
{
    while (!m_writes.isEmpty() && m_fd >= 0) {
        const std::shared_ptr<Write> write = m_writes.first();
        while (write->offset < write->bytes.size()) {
            const ssize_t sent = ::send(m_fd, write->bytes.constData() + write->offset,
                size_t(write->bytes.size() - write->offset), MSG_NOSIGNAL);
            if (sent > 0) {
                write->offset += sent;
                continue;
            }
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // The kernel buffer is full: wait for the next writable event, with the rest of
                // this item still queued.
                m_writeNotifier->setEnabled(true);
                return;
            }
            // A send returning 0 is treated as the peer having gone.
            return fail(sent < 0 ? errnoText(errno) : QStringLiteral("The connection was closed."));
        }
        // The item leaves the queue before its promise finishes.
        m_writes.removeFirst();
        write->done.finish();
    }
    // With nothing left to write, the notifier is quiet again.
    if (m_writeNotifier)
        m_writeNotifier->setEnabled(false);
}

void KavroUSBNetworkSocket::onReadable()
{
    if (!m_receiveHandler)
        return;
    Receive result;
    if (m_fd < 0) {
        result.error = QStringLiteral("The connection is closed.");
    } else {
        // The buffer holds exactly the maximum: with a maximum of 4096 and 100 bytes arrived, it
        // is cut to 100.
        QByteArray buffer(qsizetype(*m_receiveMaximum), Qt::Uninitialized);
        ssize_t count;
        do
            count = ::recv(m_fd, buffer.data(), size_t(buffer.size()), 0);
        while (count < 0 && errno == EINTR);
        if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return; // a spurious wake-up: keep waiting
        if (count > 0) {
            buffer.truncate(count);
            result.content = std::move(buffer);
            // Take the end of the stream in the same completion when it has
            // already arrived behind the bytes.
            char probe;
            const ssize_t more = ::recv(m_fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT);
            // The peek returns 0 only at an orderly end; pending bytes or EAGAIN leave isComplete
            // false.
            result.isComplete = more == 0;
        } else if (count == 0) {
            // A read of 0 bytes is the peer ending its stream.
            result.isComplete = true;
        } else {
            result.error = errnoText(errno);
        }
    }
    // Reads stay off until the next receive() turns them on.
    if (m_readNotifier)
        m_readNotifier->setEnabled(false);
    // The handler is taken before it is called, so it may register the next receive from inside
    // itself.
    auto handler = std::exchange(m_receiveHandler, nullptr);
    m_receiveMaximum.reset();
    QMetaObject::invokeMethod(
        this, [handler = std::move(handler), result = std::move(result)] { handler(result); },
        Qt::QueuedConnection);
}

void KavroUSBNetworkSocket::finishWrites(const std::optional<QString>& error)
{
    // The list is emptied first, and every write it held gets the same error; nullopt would finish
    // them as successes.
    const auto writes = std::exchange(m_writes, {});
    for (const auto& write : writes) {
        write->error = error;
        write->done.finish();
    }
}

void KavroUSBNetworkSocket::closeSocket()
{
    // Notifiers go before the descriptor so none watches a closed number; calling this twice is
    // harmless, since m_fd is then -1.
    m_readNotifier.reset();
    m_writeNotifier.reset();
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

} // namespace kavro
