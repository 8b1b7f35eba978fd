#include "sony/SonyDescriptorRequest.h"

#include "base/Text.h"

#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <arpa/inet.h>

#include <cmath>

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;

bool isAsciiLetterOrDigit(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

bool isLocalName(const QString& host)
{
    static const QString suffix = QStringLiteral(".local");
    if (!host.toLower().endsWith(suffix) || utf8ByteCount(host) > 253)
        return false;
    const QString labels = host.left(host.size() - suffix.size());
    if (labels.isEmpty())
        return false;
    for (const QString& label : labels.split(QLatin1Char('.'), Qt::KeepEmptyParts)) {
        if (label.isEmpty() || label.size() > 63 || label.startsWith(QLatin1Char('-'))
            || label.endsWith(QLatin1Char('-')))
            return false;
        for (const QChar c : label) {
            if (!isAsciiLetterOrDigit(c) && c != QLatin1Char('-'))
                return false;
        }
    }
    return true;
}

[[noreturn]] void refuseAddress()
{
    throw SonyCameraError(Kind::invalidAddress);
}

} // namespace

bool containsControlCharacters(const QString& text)
{
    for (const char32_t scalar : text.toUcs4()) {
        const QChar::Category category = QChar::category(scalar);
        if (category == QChar::Other_Control || category == QChar::Other_Format)
            return true;
    }
    return false;
}

bool isLocalNetworkHost(const QString& host)
{
    QString address = host.toLower();
    if (address.size() >= 2 && address.startsWith(QLatin1Char('[')) && address.endsWith(QLatin1Char(']')))
        address = address.mid(1, address.size() - 2);

    const QByteArray latin = address.toLatin1();
    in_addr v4 {};
    if (address == QString::fromLatin1(latin) && inet_pton(AF_INET, latin.constData(), &v4) == 1) {
        const auto* b = reinterpret_cast<const unsigned char*>(&v4.s_addr);
        return b[0] == 10 || (b[0] == 169 && b[1] == 254) || (b[0] == 172 && b[1] >= 16 && b[1] <= 31)
            || (b[0] == 192 && b[1] == 168);
    }

    const QStringList pieces = address.split(QLatin1Char('%'), Qt::KeepEmptyParts);
    if (pieces.size() > 2)
        return false;
    bool zoneValid = true;
    if (pieces.size() == 2) {
        const QString& zone = pieces[1];
        zoneValid = !zone.isEmpty() && zone.size() <= 20
            && std::all_of(zone.begin(), zone.end(), [](QChar c) { return isAsciiLetterOrDigit(c); });
    }
    const QByteArray text = pieces[0].toLatin1();
    in6_addr v6 {};
    if (pieces[0] == QString::fromLatin1(text) && inet_pton(AF_INET6, text.constData(), &v6) == 1) {
        if (!zoneValid)
            return false;
        const unsigned char* b = v6.s6_addr;
        return b[0] == 0xFC || b[0] == 0xFD || (b[0] == 0xFE && b[1] >= 0x80 && b[1] <= 0xBF);
    }
    if (pieces.size() == 2 && !zoneValid)
        return false;
    return isLocalName(host);
}

void validateSonyDescriptorURL(const QString& text)
{
    const QString scheme = text.left(text.indexOf(QLatin1Char(':')));
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        refuseAddress();
    validateSonyDescriptorURL(QUrl(text, QUrl::StrictMode));
}

void validateSonyDescriptorURL(const QUrl& url)
{
    if (!url.isValid() || url.isEmpty())
        refuseAddress();
    if (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https"))
        refuseAddress();
    if (url.authority(QUrl::FullyEncoded).contains(QLatin1Char('@')) || !url.userName().isEmpty()
        || !url.password().isEmpty() || url.hasQuery() || url.hasFragment())
        refuseAddress();
    if (url.host().isEmpty())
        refuseAddress();
    const QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty() || path == QLatin1String("/"))
        refuseAddress();
    if (utf8ByteCount(path) > sonyDescriptorMaximumPathBytes)
        refuseAddress();
    const int port = url.port();
    if (port != -1 && (port < 1 || port > 65535))
        refuseAddress();
    for (const QString& piece : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (piece == QLatin1String(".") || piece == QLatin1String(".."))
            refuseAddress();
    }
    if (path.contains(QLatin1Char('\\')) || containsControlCharacters(path))
        refuseAddress();
    if (!isLocalNetworkHost(url.host()))
        refuseAddress();
}

// ---- the request --------------------------------------------------------------

SonyDescriptorRequest::SonyDescriptorRequest(QUrl url, double timeout, QObject* parent)
    : QObject(parent)
    , m_url(std::move(url))
    , m_timeout(timeout)
{
}

SonyDescriptorRequest::~SonyDescriptorRequest()
{
    {
        std::lock_guard guard(m_lock);
        m_finished = true;
        m_completion = nullptr;
    }
    tearDown();
}

void SonyDescriptorRequest::start(Completion completion)
{
    {
        std::unique_lock guard(m_lock);
        if (m_finished) {
            guard.unlock();
            completion(std::make_exception_ptr(SonyCameraError(Kind::closed)));
            return;
        }
        m_completion = std::move(completion);
    }

    // A manager of its own: nothing (connections, cookies, credentials) is
    // shared with any other fetch, and it goes away with this request.
    m_manager = new QNetworkAccessManager(this);
    m_manager->setProxy(QNetworkProxy::NoProxy);
    m_manager->setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);

    QNetworkRequest request(m_url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    // The manager has no cache, so nothing is loaded from one; asking for
    // AlwaysNetwork would only add Cache-Control and Pragma headers.
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setRawHeader(QByteArrayLiteral("Accept"), QByteArrayLiteral("text/xml, application/xml"));
    // No compression: the declared length is the length of the body read and
    // bounded, and nothing is inflated behind the size limit.
    request.setRawHeader(QByteArrayLiteral("Accept-Encoding"), QByteArrayLiteral("identity"));

    // The caller's time-out bounds the whole transfer, not only silence.
    m_deadline = new QTimer(this);
    m_deadline->setSingleShot(true);
    m_deadline->setTimerType(Qt::PreciseTimer);
    connect(m_deadline, &QTimer::timeout, this, &SonyDescriptorRequest::refuse);
    m_deadline->start(std::chrono::milliseconds(qint64(std::ceil(std::max(0.0, m_timeout) * 1000.0))));

    m_reply = m_manager->get(request);
    connect(m_reply, &QNetworkReply::metaDataChanged, this, &SonyDescriptorRequest::onMetaDataChanged);
    connect(m_reply, &QNetworkReply::readyRead, this, &SonyDescriptorRequest::onReadyRead);
    connect(m_reply, &QNetworkReply::finished, this, &SonyDescriptorRequest::onFinished);
}

void SonyDescriptorRequest::cancel()
{
    finish(std::make_exception_ptr(SonyCameraError(Kind::closed)));
}

void SonyDescriptorRequest::refuse()
{
    finish(std::make_exception_ptr(SonyCameraError(Kind::invalidDescriptor)));
}

void SonyDescriptorRequest::finish(SonyIOGate<QByteArray>::Outcome outcome)
{
    Completion completion;
    {
        std::lock_guard guard(m_lock);
        if (m_finished)
            return;
        m_finished = true;
        completion = std::exchange(m_completion, nullptr);
    }
    // The network objects belong to the request's thread; a cancel from
    // another thread leaves their teardown to that thread.
    QMetaObject::invokeMethod(this, &SonyDescriptorRequest::tearDown, Qt::AutoConnection);
    if (completion)
        completion(std::move(outcome));
}

void SonyDescriptorRequest::tearDown()
{
    if (m_deadline)
        m_deadline->stop();
    if (QNetworkReply* reply = m_reply) {
        m_reply = nullptr;
        reply->disconnect(this);
        reply->abort();
        reply->deleteLater();
    }
    if (m_manager)
        m_manager->deleteLater();
    m_manager = nullptr;
}

void SonyDescriptorRequest::onMetaDataChanged()
{
    if (!m_reply)
        return;
    const QVariant status = m_reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || status.toInt() != 200 || m_reply->url() != m_url) {
        refuse();
        return;
    }
    const QVariant length = m_reply->header(QNetworkRequest::ContentLengthHeader);
    if (length.isValid() && length.toLongLong() > sonyDescriptorMaximumBytes)
        refuse();
}

void SonyDescriptorRequest::onReadyRead()
{
    if (!m_reply)
        return;
    // Never more than one byte past the cap is taken from the reply.
    const QByteArray chunk = m_reply->read(sonyDescriptorMaximumBytes + 1 - m_received.size());
    if (m_received.size() + chunk.size() > sonyDescriptorMaximumBytes) {
        refuse();
        return;
    }
    m_received.append(chunk);
}

void SonyDescriptorRequest::onFinished()
{
    if (!m_reply)
        return;
    onMetaDataChanged();
    if (m_reply && m_reply->bytesAvailable() > 0)
        onReadyRead();
    if (!m_reply)
        return;
    if (m_reply->error() != QNetworkReply::NoError) {
        refuse();
        return;
    }
    finish(SonyIOGate<QByteArray>::Outcome(std::in_place_index<0>, m_received));
}

QCoro::Task<QByteArray> fetchSonyDescriptor(QUrl url, double timeout, std::optional<CancellationToken> cancellation)
{
    if (cancellation)
        cancellation->throwIfCancelled();
    auto gate = std::make_shared<SonyIOGate<QByteArray>>();
    auto request = std::make_shared<SonyDescriptorRequest>(std::move(url), timeout);
    std::unique_ptr<QTimer> watch;
    if (cancellation) {
        // The token has no callback: a cancelled fetch is noticed here.
        watch = std::make_unique<QTimer>();
        const CancellationToken token = *cancellation;
        std::weak_ptr<SonyDescriptorRequest> weak = request;
        QObject::connect(watch.get(), &QTimer::timeout, [token, weak] {
            if (token.isCancelled())
                if (auto live = weak.lock())
                    live->cancel();
        });
        watch->start(20);
    }
    request->start([gate](SonyIOGate<QByteArray>::Outcome outcome) { gate->resumeWith(std::move(outcome)); });
    QByteArray document = co_await *gate;
    co_return document;
}

} // namespace kavro
