/*
 * Discovers Sony camera descriptors over SSDP. scan() stores its gate and calls start(), which
 * binds a UDP socket, sends one M-SEARCH and arms a deadline timer. onReadiness() reads answers in
 * batches and passes each through parseSonySSDPResponse into a URL set. The deadline, the URL or
 * datagram limits, cancel(), a start failure or destruction then end the search through finish(),
 * which runs once, tears down the socket and the timer, and resumes the gate that scan() awaits. A
 * second scan on the same object fails with closed.
 */
#include "sony/SonySSDPSearch.h"

#include "sony/SonyDescriptorRequest.h"
#include "sony/SonyDeviceDescription.h"

#include <QtCore/QHash>
#include <QtCore/QStringDecoder>
#include <QtCore/QTimer>
#include <QtNetwork/QUdpSocket>

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;

// Strips only spaces and tabs at both ends, unlike QString::trimmed, which removes every kind of
// whitespace; for example "\t abc " gives "abc".
QString trimmedOfSpacesAndTabs(QStringView text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto blank = [](QChar c) { return c == QLatin1Char(' ') || c == QLatin1Char('\t'); };
    while (begin < end && blank(text[begin]))
        ++begin;
    while (end > begin && blank(text[end - 1]))
        --end;
    return text.mid(begin, end - begin).toString();
}

} // namespace

std::optional<QUrl> parseSonySSDPResponse(const QByteArray& datagram, const QHostAddress& sender)
{
    // The receive buffer is one byte larger than this limit, so a datagram that was too big still
    // arrives longer than 8192 bytes and is refused here rather than cut down to a size that looks
    // valid.
    if (datagram.size() > SonySSDPSearch::largestDatagram)
        return std::nullopt;
    // Stateless decoding followed by the error check means a single invalid UTF-8 byte rejects the
    // whole answer.
    QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
    const QString text = decoder.decode(datagram);
    if (decoder.hasError())
        return std::nullopt;

    // Lines end with CR LF only; the status line is not examined.
    const QList<QStringView> lines = QStringView(text).split(u"\r\n", Qt::KeepEmptyParts);
    // Fewer than two lines means there is no header line after the status line.
    if (lines.size() < 2)
        return std::nullopt;
    QHash<QString, QString> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QStringView line = lines[i];
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        // Lines without a colon, including the empty lines at the end, are skipped.
        if (colon < 0)
            continue;
        // Names are lowercased so that "ST", "St" and "st" all match, but the values keep their
        // case.
        const QString name = line.left(colon).toString().toLower();
        if (headers.contains(name))
            return std::nullopt; // a repeated header makes the whole answer doubtful
        headers.insert(name, trimmedOfSpacesAndTabs(line.mid(colon + 1)));
    }

    const auto st = headers.constFind(QStringLiteral("st"));
    // The service type must equal the constant exactly once it is trimmed, with case sensitivity.
    if (st == headers.cend() || *st != QLatin1String(sonyDigitalImagingServiceType))
        return std::nullopt;
    const auto location = headers.constFind(QStringLiteral("location"));
    if (location == headers.cend())
        return std::nullopt;
    const QUrl url(*location, QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    try {
        validateSonyDescriptorURL(*location);
    } catch (const SonyCameraError&) {
        return std::nullopt;
    }
    // The description must come from the host that answered, by its address.
    bool isIPv4 = false;
    sender.toIPv4Address(&isIPv4);
    if (!isIPv4 || sender.protocol() != QAbstractSocket::IPv4Protocol || url.host() != sender.toString())
        return std::nullopt;
    return url;
}

// The destination defaults to the multicast group on port 1900; setDestination can redirect it.
SonySSDPSearch::SonySSDPSearch(QObject* parent)
    : QObject(parent)
    , m_destination(QString::fromLatin1(multicastGroup))
{
}

SonySSDPSearch::~SonySSDPSearch()
{
    // A scan still waiting is ended with closed, so its caller is resumed. finish() does nothing
    // if the search has already ended.
    finish(std::make_exception_ptr(SonyCameraError(Kind::closed)));
}

QByteArray SonySSDPSearch::request()
{
    return QByteArrayLiteral("M-SEARCH * HTTP/1.1\r\n"
                             "HOST: 239.255.255.250:1900\r\n"
                             "MAN: \"ssdp:discover\"\r\n"
                             "MX: 2\r\n"
                             "ST: urn:schemas-sony-com:service:DigitalImaging:1\r\n"
                             "\r\n");
}

QCoro::Task<QList<QUrl>> SonySSDPSearch::scan()
{
    auto gate = std::make_shared<SonyIOGate<QList<QUrl>>>();
    // The failure goes through a fresh gate, so the caller sees closed at its co_await rather than
    // as a direct throw.
    if (m_finished || m_gate) {
        gate->fail(SonyCameraError(Kind::closed));
    } else {
        // m_gate is set before start(), because start() can call finish() at once on a bind or
        // write failure, and finish() resumes only a stored gate.
        m_gate = gate;
        start();
    }
    QList<QUrl> urls = co_await *gate;
    co_return urls;
}

void SonySSDPSearch::cancel()
{
    // Queued to this object's thread, so finish() runs where the socket and the timer live, even
    // when cancel() is called from another thread.
    QMetaObject::invokeMethod(
        this, [this] { finish(std::make_exception_ptr(SonyCameraError(Kind::closed))); }, Qt::QueuedConnection);
}

void SonySSDPSearch::start()
{
    // An IPv4 socket on an ephemeral port with no multicast options: the
    // answers come back as unicast to it, and it joins no group.
    m_socket = new QUdpSocket(this);
    if (!m_socket->bind(QHostAddress(QHostAddress::AnyIPv4), 0)) {
        finish(std::make_exception_ptr(SonyCameraError(Kind::discoveryUnavailable)));
        return;
    }
    const QByteArray datagram = request();
    // A short or failed write ends the scan with discoveryUnavailable, and no timer is armed.
    if (m_socket->writeDatagram(datagram, m_destination, m_destinationPort) != datagram.size()) {
        finish(std::make_exception_ptr(SonyCameraError(Kind::discoveryUnavailable)));
        return;
    }
    connect(m_socket, &QUdpSocket::readyRead, this, &SonySSDPSearch::onReadiness);
    m_deadline = new QTimer(this);
    m_deadline->setSingleShot(true);
    m_deadline->setTimerType(Qt::PreciseTimer);
    connect(m_deadline, &QTimer::timeout, this, &SonySSDPSearch::onDeadline);
    // The window is rounded to whole milliseconds; the default 4.0 s gives 4000 ms.
    m_deadline->start(std::chrono::milliseconds(qint64(std::llround(m_window * 1000.0))));
}

void SonySSDPSearch::onReadiness()
{
    // Cleared first, so whether this call came from the socket or from a posting, exactly one new
    // posting is allowed.
    m_readinessPosted = false;
    if (m_finished || !m_socket)
        return;
    // The limits are checked before reading. Once there are 16 distinct URLs or 256 datagrams, the
    // scan ends early with the set's URLs, unsorted.
    if (m_urls.size() >= enoughURLs || m_packetsReceived >= enoughDatagrams) {
        finish(QList<QUrl>(m_urls.cbegin(), m_urls.cend()));
        return;
    }
    // At most 32 datagrams are read per call, so a flood of answers cannot hold the event loop.
    for (int i = 0; i < datagramsPerEvent; ++i) {
        if (!m_socket->hasPendingDatagrams())
            return;
        QByteArray buffer(receiveBufferBytes, '\0');
        QHostAddress sender;
        const qint64 read = m_socket->readDatagram(buffer.data(), buffer.size(), &sender);
        if (read <= 0)
            return;
        // Every datagram counts toward the 256 limit, rejected ones included.
        ++m_packetsReceived;
        buffer.truncate(read);
        if (const std::optional<QUrl> url = parseSonySSDPResponse(buffer, sender))
            m_urls.insert(*url);
    }
    // More waiting: a further readiness event of its own, so the limits are
    // looked at again before it reads.
    if (m_socket->hasPendingDatagrams() && !m_readinessPosted) {
        m_readinessPosted = true;
        QMetaObject::invokeMethod(this, &SonySSDPSearch::onReadiness, Qt::QueuedConnection);
    }
}

void SonySSDPSearch::onDeadline()
{
    QList<QUrl> urls(m_urls.cbegin(), m_urls.cend());
    // Sorting by fully encoded text gives a stable order at the window's end; the early end skips
    // this step.
    std::sort(urls.begin(), urls.end(), [](const QUrl& a, const QUrl& b) {
        return a.toString(QUrl::FullyEncoded) < b.toString(QUrl::FullyEncoded);
    });
    finish(std::move(urls));
}

void SonySSDPSearch::finish(SonyIOGate<QList<QUrl>>::Outcome outcome)
{
    // Runs at most once; later calls, the destructor's included, do nothing.
    if (m_finished)
        return;
    m_finished = true;
    if (m_deadline)
        m_deadline->stop();
    if (QUdpSocket* socket = m_socket) {
        m_socket = nullptr;
        // Disconnected before closing, so no queued readyRead reaches onReadiness(). The socket is
        // deleted later because finish() can run from inside its own signal.
        socket->disconnect(this);
        socket->close();
        socket->deleteLater();
    }
    // m_gate is null when no scan began; the outcome is then dropped.
    if (auto gate = std::exchange(m_gate, nullptr))
        gate->resumeWith(std::move(outcome));
}

} // namespace kavro
