#pragma once

// Which camera description addresses may be fetched at all, and the bounded
// fetch of one description document.

#include "sony/SonyIOGate.h"

#include "base/CancellationToken.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QUrl>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

class QTcpSocket;
class QTimer;

namespace kavro {

// The largest description document read, declared or received.
inline constexpr qint64 sonyDescriptorMaximumBytes = 131072;
inline constexpr qsizetype sonyDescriptorMaximumPathBytes = 2048;

// True when any code point of `text` is a control or format character
// (Unicode categories Cc and Cf).
bool containsControlCharacters(const QString& text);

// Whether `host` is on the local network: a private or link-local IPv4
// address, a unique-local or link-local IPv6 address (optionally in brackets,
// with a short alphanumeric zone), or a well-formed ".local" name. Loopback
// and public addresses are refused.
bool isLocalNetworkHost(const QString& host);

// Accepts only a plain http or https URL on the local network, without
// credentials, query or fragment, with a real path free of dot segments,
// backslashes and control characters. Throws SonyCameraError invalidAddress.
void validateSonyDescriptorURL(const QUrl& url);
// The same for a URL as typed or received: QUrl lowercases a scheme when it
// parses one, so only the text shows an upper-case scheme, which is refused.
void validateSonyDescriptorURL(const QString& text);

// One fetch of one description document: an HTTP/1.1 GET over a connection of
// its own (TLS for https, no proxy), sending only Host, Accept,
// "Accept-Encoding: identity" and "Connection: close"; no cookies, cache,
// credentials or redirects; status 200 only; a body of at most
// sonyDescriptorMaximumBytes bytes, by Content-Length, chunked or up to the
// close; the whole transfer bounded by `timeout`.
// Lives on the thread that starts it; cancel() may be called from any thread.
class SonyDescriptorRequest : public QObject {
    Q_OBJECT

public:
    using Completion = std::function<void(SonyIOGate<QByteArray>::Outcome)>;

    SonyDescriptorRequest(QUrl url, double timeout, QObject* parent = nullptr);
    ~SonyDescriptorRequest() override;

    // Begins the transfer; `completion` is called exactly once, with the
    // document's bytes or a SonyCameraError (invalidDescriptor for every
    // refused or failed transfer, closed when cancelled). A request cancelled
    // before it starts completes at once with closed.
    void start(Completion completion);
    // Ends the request with closed; nothing once it has finished.
    void cancel();

    const QUrl& url() const { return m_url; }

    // The reader of one HTTP response, fed the bytes as they arrive.
    class ResponseReader;

private:
    void finish(SonyIOGate<QByteArray>::Outcome outcome);
    void refuse();
    void onConnected();
    void onReadyRead();
    void onPeerClosed();
    void tearDown();

    const QUrl m_url;
    const double m_timeout;

    std::mutex m_lock; // guards m_completion and m_finished
    Completion m_completion;
    bool m_finished = false;

    // Touched on the request's thread only.
    QPointer<QTcpSocket> m_socket;
    QPointer<QTimer> m_deadline;
    std::unique_ptr<ResponseReader> m_reader;
};

// Fetches one description document (the caller has checked the URL). Throws
// CancellationError when `cancellation` is already cancelled, closed when it
// is cancelled during the transfer, invalidDescriptor for every failure.
QCoro::Task<QByteArray> fetchSonyDescriptor(QUrl url, double timeout,
                                            std::optional<CancellationToken> cancellation = std::nullopt);

} // namespace kavro
