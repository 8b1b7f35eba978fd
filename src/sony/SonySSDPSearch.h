#pragma once

// Finds Sony cameras on the local network: one SSDP M-SEARCH for the
// DigitalImaging service to the IPv4 multicast group, then a fixed listening
// window for unicast answers, returning the descriptor LOCATION URLs that are
// on the local network and name the answering address itself.

#include "sony/SonyIOGate.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class QTimer;
class QUdpSocket;

namespace kavro {

// Reads one SSDP answer: the LOCATION of a DigitalImaging service whose URL
// passes the descriptor address policy and whose host is `sender` written in
// dotted decimal form. Anything else gives nothing.
std::optional<QUrl> parseSonySSDPResponse(const QByteArray& datagram, const QHostAddress& sender);

// One search serves one scan. Everything runs on the thread that calls
// scan(); cancel() may be called from any thread.
class SonySSDPSearch : public QObject {
    Q_OBJECT

public:
    static constexpr char multicastGroup[] = "239.255.255.250";
    static constexpr quint16 multicastPort = 1900;
    static constexpr double listeningWindow = 4.0;
    static constexpr qint64 receiveBufferBytes = 8193;
    static constexpr qint64 largestDatagram = 8192;
    static constexpr int datagramsPerEvent = 32;
    static constexpr int enoughURLs = 16;
    static constexpr int enoughDatagrams = 256;

    explicit SonySSDPSearch(QObject* parent = nullptr);
    ~SonySSDPSearch() override;

    // The one M-SEARCH datagram (131 bytes).
    static QByteArray request();

    // Sends the request once and returns the accepted URLs when the window
    // ends (sorted by their text), or those found so far at an early end (in
    // set order). Throws discoveryUnavailable when the socket cannot be
    // opened, bound or written, closed when cancelled or already ended.
    QCoro::Task<QList<QUrl>> scan();
    void cancel();

    // Tests shorten the window and may send to their own address instead of
    // the multicast group.
    void setListeningWindow(double seconds) { m_window = seconds; }
    void setDestination(QHostAddress address, quint16 port)
    {
        m_destination = std::move(address);
        m_destinationPort = port;
    }
    int packetsReceived() const { return m_packetsReceived; }

private:
    void start();
    void onReadiness();
    void onDeadline();
    void finish(SonyIOGate<QList<QUrl>>::Outcome outcome);

    double m_window = listeningWindow;
    QHostAddress m_destination;
    quint16 m_destinationPort = multicastPort;

    QPointer<QUdpSocket> m_socket;
    QPointer<QTimer> m_deadline;
    std::shared_ptr<SonyIOGate<QList<QUrl>>> m_gate;
    QSet<QUrl> m_urls;
    bool m_finished = false;
    bool m_readinessPosted = false;
    int m_packetsReceived = 0;
};

} // namespace kavro
