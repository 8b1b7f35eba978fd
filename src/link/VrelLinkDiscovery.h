#pragma once

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtNetwork/QHostAddress>

#include <memory>
#include <optional>
#include <utility>

namespace kavro {

// The DNS-SD service type of the nearby link.
inline constexpr char kVrelLinkServiceType[] = "_kavrovrel._tcp";
// One TXT string ("key=value") holds at most this many bytes.
inline constexpr qsizetype kMaximumTxtStringBytes = 255;

// Where a discovered device listens (an IPv6 link-local address carries its scope).
struct VrelLinkEndpoint {
    QHostAddress address;
    quint16 port = 0;

    bool operator==(const VrelLinkEndpoint&) const = default;
};

// One service of the current browse results.
struct VrelLinkBrowseResult {
    QString serviceName;
    QMap<QString, QString> txt;
    VrelLinkEndpoint endpoint;
};

// This device's published service while it exists. Events arrive from the
// event loop, never from inside VrelLinkDiscovery::advertise.
class VrelLinkAdvertisement : public QObject {
    Q_OBJECT
public:
    enum class State { waiting, failed, added, removed };
signals:
    void stateChanged(kavro::VrelLinkAdvertisement::State state, const QString& description);
};

// A running browse for the link's service type. `resultsChanged` always
// carries the complete current result set (resolved services only). Events
// arrive from the event loop, never from inside VrelLinkDiscovery::browse.
class VrelLinkBrowser : public QObject {
    Q_OBJECT
public:
    enum class State { ready, waiting, failed };
signals:
    void stateChanged(kavro::VrelLinkBrowser::State state, const QString& description);
    void resultsChanged(const QList<kavro::VrelLinkBrowseResult>& results);
};

// Service discovery as the link engine uses it: Avahi in the application, an
// in-process registry in tests.
class VrelLinkDiscovery {
public:
    virtual ~VrelLinkDiscovery() = default;
    // Publishes `name` of the link's type on `port` with the TXT pairs in
    // order. Dropping the result withdraws the service.
    virtual std::unique_ptr<VrelLinkAdvertisement> advertise(const QString& name, quint16 port,
                                                             const QList<std::pair<QString, QString>>& txt) = 0;
    // Starts browsing; dropping the result stops it.
    virtual std::unique_ptr<VrelLinkBrowser> browse() = 0;
};

} // namespace kavro
