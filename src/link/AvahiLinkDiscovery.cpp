/*
 * Publishes and browses the link's DNS-SD service through one Avahi client, which runs on the Qt
 * event loop through AvahiQtPoll. AvahiLinkDiscovery owns the client and keeps QPointer lists of
 * the advertisements and browsers it hands out. On each client state change it calls refresh() or
 * release() on them, so each builds its entry group or service browser when the daemon allows and
 * drops it when not. The browser keeps one pending resolver per (name, interface, protocol) key,
 * stores resolved instances in m_found and reports one result per service name. State and result
 * signals are posted with a zero-delay timer, so none fires inside an Avahi callback or inside the
 * call that caused it.
 */
#include "link/AvahiLinkDiscovery.h"

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/strlst.h>

#include <QtCore/QMap>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkInterface>

#include <net/if.h>

namespace kavro {

namespace {

// Turns an Avahi error code, such as a negative add result or avahi_client_errno, into readable
// text for the state descriptions.
QString avahiError(int error)
{
    return QString::fromUtf8(avahi_strerror(error));
}

} // namespace

// ---- advertisement -------------------------------------------------------------

class AvahiLinkAdvertisement final : public VrelLinkAdvertisement {
public:
    // Only stores what to publish. Nothing reaches Avahi until refresh(), which
    // AvahiLinkDiscovery::advertise calls right after registering the object.
    AvahiLinkAdvertisement(AvahiLinkDiscovery& owner, QString name, quint16 port,
                           QList<std::pair<QString, QString>> txt)
        : m_owner(owner)
        , m_name(std::move(name))
        , m_port(port)
        , m_txt(std::move(txt))
    {
    }
    // Freeing the entry group withdraws the service from the network.
    ~AvahiLinkAdvertisement() override { release(); }

    // (Re)publishes when the daemon runs; otherwise reports waiting.
    void refresh()
    {
        // Publishing needs the RUNNING state. In REGISTERING, COLLISION, CONNECTING or FAILURE, or
        // without a client, the old group is freed and the reason from daemonProblem is reported
        // as waiting.
        if (!m_owner.isRunning()) {
            release();
            report(State::waiting, m_owner.daemonProblem());
            return;
        }
        // refresh runs on every client state change, so an existing group is kept and nothing is
        // published twice.
        if (m_group)
            return;
        // The group callback gets this object as userdata. The group must therefore be freed
        // before the object goes, which the destructor does through release.
        m_group = avahi_entry_group_new(m_owner.m_client, groupCallback, this);
        if (!m_group) {
            // m_group stays null, so a later refresh tries again from the start.
            report(State::failed, avahiError(avahi_client_errno(m_owner.m_client)));
            return;
        }
        // Each add puts the new pair at the head of the list, which is why the list is reversed
        // before it is used.
        AvahiStringList* list = nullptr;
        for (const auto& [key, value] : m_txt)
            list = avahi_string_list_add_pair(list, key.toUtf8().constData(), value.toUtf8().constData());
        // Pairs are kept in the order given.
        list = avahi_string_list_reverse(list);
        // Publishes on every interface and protocol with the default domain and host. The list is
        // freed right after the add, before the commit.
        const int result = avahi_entry_group_add_service_strlst(
            m_group, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0), m_name.toUtf8().constData(),
            kVrelLinkServiceType, nullptr, nullptr, m_port, list);
        avahi_string_list_free(list);
        // A failed add carries its own error in result, and a failed commit leaves its error in
        // the client, so the code is taken from whichever step failed. Either way the half-made
        // group is freed, so the next refresh starts over.
        if (result < 0 || avahi_entry_group_commit(m_group) < 0) {
            const int error = result < 0 ? result : avahi_client_errno(m_owner.m_client);
            release();
            report(State::failed, avahiError(error));
        }
    }
    // A second call finds m_group null and does nothing.
    void release()
    {
        if (m_group) {
            avahi_entry_group_free(m_group);
            m_group = nullptr;
        }
    }

private:
    // While m_group is still null, every event is taken. Once it is set, events of any other group
    // are ignored.
    static void groupCallback(AvahiEntryGroup* group, AvahiEntryGroupState state, void* userdata)
    {
        auto* self = static_cast<AvahiLinkAdvertisement*>(userdata);
        if (self->m_group && group != self->m_group)
            return;
        switch (state) {
        case AVAHI_ENTRY_GROUP_ESTABLISHED:
            self->report(State::added, {});
            break;
        // A collision leaves the group in place and reports waiting, not failed.
        case AVAHI_ENTRY_GROUP_COLLISION:
            // The name is this device's identifier and cannot be changed.
            self->report(State::waiting, QStringLiteral("another device uses this name"));
            break;
        case AVAHI_ENTRY_GROUP_FAILURE:
            // The error is read from the client that owns the failing group.
            self->report(State::failed, avahiError(avahi_client_errno(avahi_entry_group_get_client(group))));
            break;
        default:
            break;
        }
    }
    // Always from the event loop, never inside the call that caused it.
    void report(State state, const QString& description)
    {
        // The QPointer and the timer's context both tie the queued emit to this object. If the
        // advertisement is destroyed before the event loop runs, nothing is emitted.
        QPointer<AvahiLinkAdvertisement> self(this);
        QTimer::singleShot(0, this, [self, state, description]() {
            if (self)
                emit self->stateChanged(state, description);
        });
    }

    // The discovery must outlive this object: refresh reads the client and its state through this
    // reference.
    AvahiLinkDiscovery& m_owner;
    const QString m_name;
    const quint16 m_port;
    const QList<std::pair<QString, QString>> m_txt;
    // Non-null exactly while a group exists. refresh uses it to skip republishing, and release
    // uses it to free the group.
    AvahiEntryGroup* m_group = nullptr;
};

// ---- browser ---------------------------------------------------------------------

class AvahiLinkBrowser final : public VrelLinkBrowser {
public:
    // As with the advertisement, nothing starts until refresh, which browse() calls after
    // registering the browser.
    explicit AvahiLinkBrowser(AvahiLinkDiscovery& owner)
        : m_owner(owner)
    {
    }
    ~AvahiLinkBrowser() override { release(); }

    void refresh()
    {
        // Browsing needs only a connected client, REGISTERING and COLLISION included. Without one,
        // the browser, its resolvers and its found services are dropped. An empty result set is
        // reported only if there had been results, and then waiting is reported.
        if (!m_owner.isConnected()) {
            release();
            const bool hadResults = !m_found.isEmpty();
            m_found.clear();
            if (hadResults)
                reportResults();
            report(State::waiting, m_owner.daemonProblem());
            return;
        }
        // Moving between connected states keeps the running browser.
        if (m_browser)
            return;
        m_browser = avahi_service_browser_new(m_owner.m_client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                              kVrelLinkServiceType, nullptr, AvahiLookupFlags(0), browseCallback, this);
        if (!m_browser)
            report(State::failed, avahiError(avahi_client_errno(m_owner.m_client)));
    }
    // Frees the pending resolvers and the browser and clears m_ready, so the next ALL_FOR_NOW
    // reports ready again. m_found is kept here; refresh clears it only when the client is gone.
    void release()
    {
        for (AvahiServiceResolver* resolver : std::as_const(m_resolvers))
            avahi_service_resolver_free(resolver);
        m_resolvers.clear();
        if (m_browser) {
            avahi_service_browser_free(m_browser);
            m_browser = nullptr;
        }
        m_ready = false;
    }

private:
    // One instance of a service: the same name may appear on several
    // interfaces and protocols.
    struct Key {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        QString name;
        // Orders by name, then interface, then protocol, so Key can key a QMap.
        bool operator<(const Key& other) const
        {
            return std::tie(name, interface, protocol) < std::tie(other.name, other.interface, other.protocol);
        }
    };

    // Called by Avahi through the poll's notifiers, on the thread of the Qt event loop.
    static void browseCallback(AvahiServiceBrowser*, AvahiIfIndex interface, AvahiProtocol protocol,
                               AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                               AvahiLookupResultFlags, void* userdata)
    {
        auto* self = static_cast<AvahiLinkBrowser*>(userdata);
        switch (event) {
        case AVAHI_BROWSER_NEW: {
            const Key key{interface, protocol, QString::fromUtf8(name)};
            // A resolver already pending for this key is left to finish, so a repeated NEW event
            // starts no second lookup.
            if (self->m_resolvers.contains(key))
                return;
            // AVAHI_PROTO_UNSPEC as the address protocol lets the answer be IPv4 or IPv6, whatever
            // protocol the service was browsed on.
            AvahiServiceResolver* resolver =
                avahi_service_resolver_new(self->m_owner.m_client, interface, protocol, name, type, domain,
                                           AVAHI_PROTO_UNSPEC, AvahiLookupFlags(0), resolveCallback, self);
            // If no resolver could be made, the instance stays unresolved until another NEW event
            // arrives for it.
            if (resolver)
                self->m_resolvers.insert(key, resolver);
            break;
        }
        case AVAHI_BROWSER_REMOVE: {
            const Key key{interface, protocol, QString::fromUtf8(name)};
            // A pending lookup is dropped. The result set is reported again only if a resolved
            // instance went away.
            if (AvahiServiceResolver* resolver = self->m_resolvers.take(key))
                avahi_service_resolver_free(resolver);
            if (self->m_found.remove(key) > 0)
                self->reportResults();
            break;
        }
        case AVAHI_BROWSER_ALL_FOR_NOW:
            // Ready is reported once after each (re)start. Results are reported on every
            // ALL_FOR_NOW, so an empty set is still sent.
            if (!self->m_ready) {
                self->m_ready = true;
                self->report(State::ready, {});
            }
            self->reportResults();
            break;
        case AVAHI_BROWSER_FAILURE:
            self->report(State::failed, avahiError(avahi_client_errno(self->m_owner.m_client)));
            break;
        // A stale cache needs no action here.
        case AVAHI_BROWSER_CACHE_EXHAUSTED:
            break;
        }
    }

    static void resolveCallback(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol protocol,
                                AvahiResolverEvent event, const char* name, const char*, const char*, const char*,
                                const AvahiAddress* address, uint16_t port, AvahiStringList* txt,
                                AvahiLookupResultFlags, void* userdata)
    {
        auto* self = static_cast<AvahiLinkBrowser*>(userdata);
        const Key key{interface, protocol, QString::fromUtf8(name)};
        // A resolver answers once; later changes arrive as new browse events.
        if (self->m_resolvers.value(key) == resolver)
            self->m_resolvers.remove(key);
        // Only a found service with an address joins the results. A failed resolve adds nothing,
        // but its resolver is still freed below.
        if (event == AVAHI_RESOLVER_FOUND && address) {
            char text[AVAHI_ADDRESS_STR_MAX];
            // AVAHI_ADDRESS_STR_MAX fits any address text, which QHostAddress then parses.
            avahi_address_snprint(text, sizeof(text), address);
            QHostAddress host(QString::fromLatin1(text));
            // An IPv6 link-local address only works with its interface. The Avahi interface index
            // is turned into an interface name and set as the scope; if that lookup fails, the
            // address stays without a scope.
            if (host.protocol() == QAbstractSocket::IPv6Protocol && host.isLinkLocal()) {
                char interfaceName[IF_NAMESIZE] = {};
                if (if_indextoname(unsigned(interface), interfaceName))
                    host.setScopeId(QString::fromLatin1(interfaceName));
            }
            VrelLinkBrowseResult result;
            result.serviceName = key.name;
            result.endpoint = {host, port};
            // Each TXT item is split at '='. An item without a value gets an empty string, and an
            // item that fails to split is skipped. A key that appears twice keeps the later value,
            // because QMap::insert replaces the earlier one.
            for (AvahiStringList* item = txt; item; item = avahi_string_list_get_next(item)) {
                char* pairKey = nullptr;
                char* value = nullptr;
                size_t size = 0;
                if (avahi_string_list_get_pair(item, &pairKey, &value, &size) == 0) {
                    result.txt.insert(QString::fromUtf8(pairKey),
                                      value ? QString::fromUtf8(value, qsizetype(size)) : QString());
                    avahi_free(pairKey);
                    avahi_free(value);
                }
            }
            // insert replaces any earlier result under the same key, so a re-resolved instance
            // updates in place.
            self->m_found.insert(key, result);
            self->reportResults();
        }
        // Freed whether the lookup succeeded or failed. It was taken out of m_resolvers above, so
        // release will not free it again.
        avahi_service_resolver_free(resolver);
    }

    // The complete set, one result per service name (IPv4 first).
    void reportResults()
    {
        // Collapses m_found to one result per name. The first instance seen is kept unless it is
        // not IPv4 and a later one is. For example, a name found over IPv6 on one interface and
        // over IPv4 on another reports the IPv4 endpoint.
        QMap<QString, VrelLinkBrowseResult> byName;
        for (auto it = m_found.cbegin(); it != m_found.cend(); ++it) {
            const auto existing = byName.constFind(it.key().name);
            if (existing == byName.cend() || (existing->endpoint.address.protocol() != QAbstractSocket::IPv4Protocol
                                              && it->endpoint.address.protocol() == QAbstractSocket::IPv4Protocol))
                byName.insert(it.key().name, *it);
        }
        // QMap yields the values in service-name order.
        const QList<VrelLinkBrowseResult> results = byName.values();
        QPointer<AvahiLinkBrowser> self(this);
        // The result list is captured by value, so later changes to m_found do not alter what this
        // emit carries.
        QTimer::singleShot(0, this, [self, results]() {
            if (self)
                emit self->resultsChanged(results);
        });
    }
    void report(State state, const QString& description)
    {
        QPointer<AvahiLinkBrowser> self(this);
        QTimer::singleShot(0, this, [self, state, description]() {
            if (self)
                emit self->stateChanged(state, description);
        });
    }

    AvahiLinkDiscovery& m_owner;
    AvahiServiceBrowser* m_browser = nullptr;
    // Lookups still waiting for an answer; the NEW check keeps at most one per key.
    QMap<Key, AvahiServiceResolver*> m_resolvers;
    // Resolved instances. They survive release and are cleared only when refresh finds the client
    // disconnected.
    QMap<Key, VrelLinkBrowseResult> m_found;
    // Whether ready has been reported since the last release.
    bool m_ready = false;
};

// ---- the client --------------------------------------------------------------------

AvahiLinkDiscovery::AvahiLinkDiscovery()
{
    int error = 0;
    // NO_FAIL: without a daemon the client waits for one instead of failing.
    m_client = avahi_client_new(m_poll.poll(), AVAHI_CLIENT_NO_FAIL, clientCallback, this, &error);
    // The callback may already have run inside avahi_client_new. The state is read again here once
    // the pointer is known.
    if (m_client)
        m_state = avahi_client_get_state(m_client);
}

// Live advertisements and browsers free their Avahi objects first, then the client is freed. All
// of this happens before m_poll, which is declared earlier and so destroyed later.
AvahiLinkDiscovery::~AvahiLinkDiscovery()
{
    for (const QPointer<AvahiLinkAdvertisement>& advertisement : std::as_const(m_advertisements)) {
        if (advertisement)
            advertisement->release();
    }
    for (const QPointer<AvahiLinkBrowser>& browser : std::as_const(m_browsers)) {
        if (browser)
            browser->release();
    }
    if (m_client)
        avahi_client_free(m_client);
}

// Static trampoline: userdata is the discovery that was passed to avahi_client_new.
void AvahiLinkDiscovery::clientCallback(AvahiClient* client, AvahiClientState state, void* userdata)
{
    static_cast<AvahiLinkDiscovery*>(userdata)->clientStateChanged(client, state);
}

void AvahiLinkDiscovery::clientStateChanged(AvahiClient* client, int state)
{
    if (!m_client)
        m_client = client; // the first call comes from inside avahi_client_new
    // isRunning, isConnected and daemonProblem read this value; it is -1 until the first callback.
    m_state = state;
    // In these states, refresh makes each advertisement free its group and report waiting, since
    // isRunning is false. Browsers see isConnected as true and keep browsing.
    if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
        // The host name changes: entry groups are withdrawn (reporting why)
        // and re-made once it settles. Browsing goes on meanwhile.
        for (const QPointer<AvahiLinkAdvertisement>& advertisement : std::as_const(m_advertisements)) {
            if (advertisement)
                advertisement->refresh();
        }
        for (const QPointer<AvahiLinkBrowser>& browser : std::as_const(m_browsers)) {
            if (browser)
                browser->refresh();
        }
        return;
    }
    // The failure path does not return, so the loops at the end refresh everything again and the
    // advertisements report waiting a second time.
    if (state == AVAHI_CLIENT_FAILURE) {
        // The daemon went away: start over and wait for it.
        for (const QPointer<AvahiLinkAdvertisement>& advertisement : std::as_const(m_advertisements)) {
            if (advertisement)
                advertisement->release();
        }
        for (const QPointer<AvahiLinkBrowser>& browser : std::as_const(m_browsers)) {
            if (browser)
                browser->refresh();
        }
        // m_context ties the deferred call to the discovery, so the call is dropped if the
        // discovery is destroyed first. The state check skips recreation if a later callback has
        // already moved on. m_client is cleared before avahi_client_new, so the new client's first
        // callback stores the new pointer.
        QTimer::singleShot(0, &m_context, [this]() {
            if (m_state != AVAHI_CLIENT_FAILURE)
                return;
            avahi_client_free(m_client);
            m_client = nullptr;
            int error = 0;
            m_client = avahi_client_new(m_poll.poll(), AVAHI_CLIENT_NO_FAIL, clientCallback, this, &error);
        });
    }
    // Reached for every state but REGISTERING and COLLISION. Advertisements publish once the state
    // is RUNNING, and browsers start once the client is connected.
    for (const QPointer<AvahiLinkAdvertisement>& advertisement : std::as_const(m_advertisements)) {
        if (advertisement)
            advertisement->refresh();
    }
    for (const QPointer<AvahiLinkBrowser>& browser : std::as_const(m_browsers)) {
        if (browser)
            browser->refresh();
    }
}

bool AvahiLinkDiscovery::isRunning() const
{
    return m_client && m_state == AVAHI_CLIENT_S_RUNNING;
}

bool AvahiLinkDiscovery::isConnected() const
{
    return m_client
        && (m_state == AVAHI_CLIENT_S_RUNNING || m_state == AVAHI_CLIENT_S_REGISTERING
            || m_state == AVAHI_CLIENT_S_COLLISION);
}

// Any state other than REGISTERING or COLLISION, including CONNECTING, FAILURE or having no
// client, reads as the daemon not running.
QString AvahiLinkDiscovery::daemonProblem() const
{
    if (m_client && m_state == AVAHI_CLIENT_S_REGISTERING)
        return QStringLiteral("the Avahi daemon is registering this computer's host name");
    if (m_client && m_state == AVAHI_CLIENT_S_COLLISION)
        return QStringLiteral("another computer on the network uses this computer's host name");
    return QStringLiteral("the Avahi daemon is not running");
}

// Entries of destroyed advertisements are pruned before appending, so the list does not grow with
// every call. refresh runs before the return, but its report is queued, so the caller can still
// connect to stateChanged.
std::unique_ptr<VrelLinkAdvertisement> AvahiLinkDiscovery::advertise(const QString& name, quint16 port,
                                                                      const QList<std::pair<QString, QString>>& txt)
{
    auto advertisement = std::make_unique<AvahiLinkAdvertisement>(*this, name, port, txt);
    m_advertisements.removeAll(nullptr);
    m_advertisements.append(advertisement.get());
    advertisement->refresh();
    return advertisement;
}

// Same order as advertise: prune, register, refresh, return. Any report from refresh arrives
// through the event loop.
std::unique_ptr<VrelLinkBrowser> AvahiLinkDiscovery::browse()
{
    auto browser = std::make_unique<AvahiLinkBrowser>(*this);
    m_browsers.removeAll(nullptr);
    m_browsers.append(browser.get());
    browser->refresh();
    return browser;
}

} // namespace kavro
