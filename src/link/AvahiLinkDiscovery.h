#pragma once

#include "link/AvahiQtPoll.h"
#include "link/VrelLinkDiscovery.h"

#include <QtCore/QList>
#include <QtCore/QPointer>

#include <avahi-client/client.h>

namespace kavro {

class AvahiLinkAdvertisement;
class AvahiLinkBrowser;

// DNS-SD through the Avahi daemon on the system bus, on the Qt event loop of
// the creating thread. The daemon may come and go: advertisements and
// browsers wait for it and start again when it returns.
class AvahiLinkDiscovery final : public VrelLinkDiscovery {
public:
    AvahiLinkDiscovery();
    ~AvahiLinkDiscovery() override;

    std::unique_ptr<VrelLinkAdvertisement> advertise(const QString& name, quint16 port,
                                                     const QList<std::pair<QString, QString>>& txt) override;
    std::unique_ptr<VrelLinkBrowser> browse() override;

private:
    friend class AvahiLinkAdvertisement;
    friend class AvahiLinkBrowser;
    static void clientCallback(AvahiClient* client, AvahiClientState state, void* userdata);
    void clientStateChanged(AvahiClient* client, int state);
    // The daemon has registered this host: services may be published.
    bool isRunning() const;
    // The daemon is reachable: browsing works.
    bool isConnected() const;
    QString daemonProblem() const;

    // Context of the discovery's own deferred calls: they die with it.
    QObject m_context;
    AvahiQtPoll m_poll;
    AvahiClient* m_client = nullptr;
    int m_state = -1;
    QList<QPointer<AvahiLinkAdvertisement>> m_advertisements;
    QList<QPointer<AvahiLinkBrowser>> m_browsers;
};

} // namespace kavro
