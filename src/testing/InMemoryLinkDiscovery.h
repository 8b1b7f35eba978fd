#pragma once

#include "link/VrelLinkDiscovery.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QPointer>

#include <memory>

namespace kavro::testing {

// Service discovery inside one test process: every engine given the same
// registry sees the others' advertisements (at a loopback address) the way
// DNS-SD would show them, with events delivered from the event loop.
class InMemoryLinkDiscovery final : public VrelLinkDiscovery {
public:
    struct Registry;

    // A discovery of its own registry, or sharing another's.
    InMemoryLinkDiscovery();
    explicit InMemoryLinkDiscovery(const InMemoryLinkDiscovery& sharedWith);
    ~InMemoryLinkDiscovery() override;

    std::unique_ptr<VrelLinkAdvertisement> advertise(const QString& name, quint16 port,
                                                     const QList<std::pair<QString, QString>>& txt) override;
    std::unique_ptr<VrelLinkBrowser> browse() override;

    // Publishes a service no engine owns (a foreign program, a forged record).
    void publish(const VrelLinkBrowseResult& result);
    void withdraw(const QString& serviceName);
    // Every browser reports this state.
    void reportBrowserState(VrelLinkBrowser::State state, const QString& description);
    // Every advertisement reports this state.
    void reportAdvertisementState(VrelLinkAdvertisement::State state, const QString& description);
    int browserCount() const;

private:
    std::shared_ptr<Registry> m_registry;
};

} // namespace kavro::testing
