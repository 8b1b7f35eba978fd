/*
 * Simulates DNS-SD within one process through a Registry shared by every InMemoryLinkDiscovery
 * built from the same original. The registry holds the services by name and weak lists of the
 * browsers and advertisements it handed out. Each change to the services is announced to every
 * live browser as the full current list, sent through a zero-delay timer so results arrive from
 * the event loop, never inside the changing call. Destroying an advertisement withdraws its name
 * while the registry still exists.
 */
#include "testing/InMemoryLinkDiscovery.h"

#include <QtCore/QTimer>

namespace kavro::testing {

namespace {

class Advertisement final : public VrelLinkAdvertisement {
public:
    // Run by the destructor; advertise() sets it to withdraw the advertised name.
    std::function<void()> onDestroy;
    void reportState(State state, const QString& description) { emit stateChanged(state, description); }
    ~Advertisement() override
    {
        if (onDestroy)
            onDestroy();
    }
};

class Browser final : public VrelLinkBrowser {
public:
    void report(QList<VrelLinkBrowseResult> results) { emit resultsChanged(results); }
    void reportState(State state, const QString& description) { emit stateChanged(state, description); }
};

} // namespace

struct InMemoryLinkDiscovery::Registry {
    QMap<QString, VrelLinkBrowseResult> services;
    // QPointer entries turn null when their object is destroyed; entries are never removed, so
    // each loop over these lists skips the null ones.
    QList<QPointer<Browser>> browsers;
    QList<QPointer<Advertisement>> advertisements;

    void announce()
    {
        // A snapshot taken now, so each browser later receives the services as they were at this
        // change.
        const QList<VrelLinkBrowseResult> results = services.values();
        for (const QPointer<Browser>& browser : browsers) {
            QPointer<Browser> target = browser;
            // The timer has no context object, so the QPointer check guards against a browser
            // destroyed before it fires.
            QTimer::singleShot(0, [target, results]() {
                if (target)
                    target->report(results);
            });
        }
    }
};

InMemoryLinkDiscovery::InMemoryLinkDiscovery()
    : m_registry(std::make_shared<Registry>())
{
}

// The copy shares the registry, so engines given either discovery see each other's services.
InMemoryLinkDiscovery::InMemoryLinkDiscovery(const InMemoryLinkDiscovery& sharedWith)
    : m_registry(sharedWith.m_registry)
{
}

InMemoryLinkDiscovery::~InMemoryLinkDiscovery() = default;

std::unique_ptr<VrelLinkAdvertisement> InMemoryLinkDiscovery::advertise(const QString& name, quint16 port,
                                                                         const QList<std::pair<QString, QString>>& txt)
{
    VrelLinkBrowseResult result;
    result.serviceName = name;
    for (const auto& [key, value] : txt)
        result.txt.insert(key, value);
    // Every advertised service appears at the loopback address with the given port.
    result.endpoint = {QHostAddress(QHostAddress::LocalHost), port};
    // Published before the advertisement exists, so the browsers' announcement is already queued
    // when it is returned.
    publish(result);
    auto advertisement = std::make_unique<Advertisement>();
    m_registry->advertisements.append(advertisement.get());
    QPointer<VrelLinkAdvertisement> target = advertisement.get();
    // The "added" state comes on a later turn of the event loop, giving the caller time to connect
    // to stateChanged.
    QTimer::singleShot(0, [target]() {
        if (target)
            emit target->stateChanged(VrelLinkAdvertisement::State::added, QString());
    });
    // Held weakly, so an advertisement that outlives every discovery keeps no registry alive and
    // its destruction then does nothing.
    std::weak_ptr<Registry> registry = m_registry;
    advertisement->onDestroy = [registry, name]() {
        if (auto live = registry.lock()) {
            live->services.remove(name);
            live->announce();
        }
    };
    return advertisement;
}

std::unique_ptr<VrelLinkBrowser> InMemoryLinkDiscovery::browse()
{
    auto browser = std::make_unique<Browser>();
    m_registry->browsers.append(browser.get());
    QPointer<Browser> target = browser.get();
    // A new browser reports ready first, then the services as they stood when browse() was called.
    const QList<VrelLinkBrowseResult> results = m_registry->services.values();
    QTimer::singleShot(0, [target, results]() {
        if (!target)
            return;
        target->reportState(VrelLinkBrowser::State::ready, QString());
        // Checked again because a slot on stateChanged may have destroyed the browser.
        if (target)
            target->report(results);
    });
    return browser;
}

void InMemoryLinkDiscovery::publish(const VrelLinkBrowseResult& result)
{
    // Inserting under an existing name replaces that entry.
    m_registry->services.insert(result.serviceName, result);
    m_registry->announce();
}

void InMemoryLinkDiscovery::withdraw(const QString& serviceName)
{
    // Even an unknown name triggers an announcement, so browsers receive the unchanged list once
    // more.
    m_registry->services.remove(serviceName);
    m_registry->announce();
}

void InMemoryLinkDiscovery::reportBrowserState(VrelLinkBrowser::State state, const QString& description)
{
    for (const QPointer<Browser>& browser : m_registry->browsers) {
        if (browser)
            browser->reportState(state, description);
    }
}

void InMemoryLinkDiscovery::reportAdvertisementState(VrelLinkAdvertisement::State state, const QString& description)
{
    for (const QPointer<Advertisement>& advertisement : m_registry->advertisements) {
        if (advertisement)
            advertisement->reportState(state, description);
    }
}

int InMemoryLinkDiscovery::browserCount() const
{
    int count = 0;
    // Counts only browsers still alive; destroyed ones stay in the list as null pointers.
    for (const QPointer<Browser>& browser : m_registry->browsers)
        count += browser ? 1 : 0;
    return count;
}

} // namespace kavro::testing
