// The engine's discovery glue: this device's advertisement and its TXT
// record, the browser's states and result sets turned into peer rows, and
// dialing the rows that are available.

#include "link/VrelLinkEngine.h"

#include "base/Clock.h"
#include "base/UuidText.h"
#include "link/VrelLinkEngineInternal.h"

#include <QtCore/QCollator>
#include <QtNetwork/QTcpServer>

#include <algorithm>

namespace kavro {

using linkengine::text;

namespace {

// Marks the error text as a wait rather than a failure; the added state clears the error only
// while it still starts with this prefix, so a newer discovery error set in the meantime is kept.
constexpr char kAdvertisingWaiting[] = "Nearby advertising is waiting: ";

} // namespace

// Needs the listener already open, because its port goes into the advertisement. The service is
// named by the local device ID, which is why other devices' browsers accept only UUID-shaped names
// and skip their own.
void VrelLinkEngine::advertise()
{
    // The name is cut so that "name=" (five bytes) plus the value fit one TXT string; the other
    // three entries are short fixed values.
    const QList<std::pair<QString, QString>> txt = {
        // Sixty characters may take more bytes than a TXT string holds; the
        // hello still carries the whole name.
        {QStringLiteral("name"), truncatedToUtf8Bytes(m_runningName, kMaximumTxtStringBytes - qsizetype(sizeof("name=") - 1))},
        {QStringLiteral("platform"), m_platformName},
        {QStringLiteral("role"), rawValue(m_runningRole)},
        {QStringLiteral("v"), QStringLiteral("2")},
    };
    // Replacing the pointer destroys any earlier advertisement. A null result leaves nothing
    // connected and the listener status unchanged.
    m_advertisement = m_discovery.advertise(m_localDeviceID, m_listener->serverPort(), txt);
    if (m_advertisement) {
        VrelLinkAdvertisement* source = m_advertisement.get();
        // The lambda keeps the pointer it was made for, so handleAdvertisementState can recognise
        // and drop signals from an advertisement that has since been replaced.
        connect(source, &VrelLinkAdvertisement::stateChanged, this,
                [this, source](VrelLinkAdvertisement::State state, const QString& description) {
                    handleAdvertisementState(source, state, description);
                });
    }
}

void VrelLinkEngine::handleAdvertisementState(VrelLinkAdvertisement* source, VrelLinkAdvertisement::State state,
                                              const QString& description)
{
    // A stale advertisement's state must not overwrite the current one's texts.
    if (source != m_advertisement.get())
        return;
    switch (state) {
    case VrelLinkAdvertisement::State::waiting:
        m_listenerStatus = text("Waiting to advertise");
        m_errorMessage = text(kAdvertisingWaiting) + description + text(".");
        break;
    case VrelLinkAdvertisement::State::failed:
        // The texts are written after stop(), so they are what publish() shows, whatever stop()
        // itself set.
        stop();
        m_listenerStatus = text("Advertising failed");
        m_errorMessage = text("Nearby advertising failed: ") + description
            + text(". Check the connection to the local network and refresh.");
        break;
    case VrelLinkAdvertisement::State::added:
        m_listenerStatus = text("Advertising on the local network");
        // The wait is over; its text would otherwise stay as if it were not.
        if (m_errorMessage && m_errorMessage->startsWith(text(kAdvertisingWaiting)))
            m_errorMessage.reset();
        break;
    case VrelLinkAdvertisement::State::removed:
        m_listenerStatus = text("Nearby service publication removed");
        break;
    }
    publish();
}

void VrelLinkEngine::startBrowser()
{
    // A measurement or an original in flight keeps discovery paused (a
    // Refresh included); finishing either one calls here again.
    if (!m_isRunning || m_browser || m_test || m_fileTransfer)
        return;
    m_browser = m_discovery.browse();
    // Without a browser, the discovery status stays as it was and nothing is published.
    if (!m_browser)
        return;
    VrelLinkBrowser* source = m_browser.get();
    connect(source, &VrelLinkBrowser::stateChanged, this,
            [this, source](VrelLinkBrowser::State state, const QString& description) {
                handleBrowserState(source, state, description);
            });
    connect(source, &VrelLinkBrowser::resultsChanged, this,
            [this, source](const QList<VrelLinkBrowseResult>& results) { applyBrowseResults(source, results); });
    m_discoveryStatus = text("Starting nearby discovery");
    publish();
}

void VrelLinkEngine::pauseDiscoveryForMedia()
{
    // With the browser gone, its late signals fail the source check in both handlers; startBrowser
    // makes a new one once the test or transfer has finished.
    m_browser.reset();
    m_discoveryStatus = text("Discovery paused during media transfer");
    publish();
}

void VrelLinkEngine::handleBrowserState(VrelLinkBrowser* source, VrelLinkBrowser::State state,
                                        const QString& description)
{
    if (source != m_browser.get())
        return;
    switch (state) {
    case VrelLinkBrowser::State::failed:
        m_discoveryStatus = text("Discovery failed");
        m_errorMessage = text("Nearby discovery failed: ") + description
            + text(". Check the connection to the local network and refresh.");
        break;
    case VrelLinkBrowser::State::waiting:
        m_discoveryStatus = text("Discovery waiting");
        m_errorMessage = text("Nearby discovery is waiting: ") + description
            + text(". Start the avahi-daemon service to find other devices on this network.");
        break;
    case VrelLinkBrowser::State::ready:
        m_discoveryStatus = text("Searching the local network");
        break;
    }
    publish();
}

void VrelLinkEngine::applyBrowseResults(VrelLinkBrowser* source, const QList<VrelLinkBrowseResult>& results)
{
    if (source != m_browser.get())
        return;
    QSet<QString> seen;
    for (const VrelLinkBrowseResult& result : results) {
        // Duplicate names in one result set collapse here, and the second loop then upserts each
        // entry in order, so the last endpoint seen wins.
        if (isUuidText(result.serviceName) && result.serviceName != m_localDeviceID)
            seen.insert(result.serviceName);
    }
    // Rows that vanished first, so that their places can go to new ones.
    for (VrelLinkPeer& row : m_peers) {
        if (seen.contains(row.id))
            continue;
        m_endpoints.remove(row.id);
        // A connected row stays available although it vanished from the browse, because its
        // session still carries it; its endpoint is dropped, so it is not redialed once
        // disconnected.
        row.isAvailable = row.isConnected;
        if (!row.isConnected)
            row.connectionState = text("Unavailable · not discovered");
    }
    for (const VrelLinkBrowseResult& result : results) {
        if (seen.contains(result.serviceName))
            upsertDiscoveredPeer(result.serviceName, result.endpoint, result.txt);
    }
    QCollator collator;
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // A stable sort keeps rows whose names compare equal, ignoring case, in their current order,
    // so they do not swap places between result sets.
    std::stable_sort(m_peers.begin(), m_peers.end(), [&collator](const VrelLinkPeer& a, const VrelLinkPeer& b) {
        return collator.compare(a.name, b.name) < 0;
    });
    publish();
    // Dialing comes after publish, so the rows' new availability is shown before any dial changes
    // them.
    dialAvailablePeers();
}

void VrelLinkEngine::upsertDiscoveredPeer(const QString& id, const VrelLinkEndpoint& endpoint,
                                          const QMap<QString, QString>& txt)
{
    if (!isUuidText(id) || id == m_localDeviceID)
        return;
    if (!peerRow(id) && m_peers.size() >= maximumPeerRows) {
        // A full list makes room only by dropping a row whose service went
        // away; a network announcing ever new names cannot grow it further.
        const auto gone = std::find_if(m_peers.begin(), m_peers.end(),
                                       [](const VrelLinkPeer& row) { return !row.isAvailable && !row.isConnected; });
        // When all 64 rows are available or connected, the newcomer is ignored entirely: no row
        // and no stored endpoint.
        if (gone == m_peers.end())
            return;
        m_peers.erase(gone);
    }
    // The endpoint is refreshed even for a connected row, so a later redial uses the newest
    // address.
    m_endpoints.insert(id, endpoint);
    const QString name = truncatedToGraphemes(txt.value(QStringLiteral("name"), text("Nearby device")),
                                         VrelLinkPeer::maximumNameCharacters);
    const QString platform = truncatedToGraphemes(txt.value(QStringLiteral("platform"), text("Device")),
                                             VrelLinkPeer::maximumPlatformCharacters);
    // A missing or unknown role text falls back to vrel.
    const VrelLinkRole role = fromRawValue<VrelLinkRole>(txt.value(QStringLiteral("role"))).value_or(VrelLinkRole::vrel);
    if (VrelLinkPeer* row = peerRow(id)) {
        row->isAvailable = true;
        // While connected, the row keeps its name, platform and role; TXT values do not overwrite
        // them.
        if (row->isConnected)
            return;
        row->name = name;
        row->platform = platform;
        row->role = role;
        // Only the "not discovered" state changes; any other text, such as a dial failure, is
        // kept.
        if (row->connectionState == text("Unavailable · not discovered"))
            row->connectionState = text("Available · account not verified");
        return;
    }
    VrelLinkPeer row;
    row.id = id;
    row.name = name;
    row.platform = platform;
    row.role = role;
    row.connectionState = text("Available");
    row.isAvailable = true;
    row.observedPath = text("Not connected");
    m_peers.append(row);
}

VrelLinkPeer* VrelLinkEngine::peerRow(const QString& id)
{
    for (VrelLinkPeer& row : m_peers) {
        if (row.id == id)
            return &row;
    }
    return nullptr;
}

void VrelLinkEngine::refreshDiscovery()
{
    if (!m_isRunning) {
        prepareAccount();
        return;
    }
    // Clearing the back-off makes peers that hit five failures dialable again, and lets rows still
    // inside their wait be dialed at once.
    m_nearbyRetry.failures.clear();
    m_errorMessage.reset();
    m_browser.reset();
    startBrowser();
    dialAvailablePeers();
    publish();
}

void VrelLinkEngine::dialAvailablePeers()
{
    // Like the browser, dialing is held back while a measurement or an original is in flight.
    if (!m_isRunning || m_test || m_fileTransfer)
        return;
    const double now = m_clock.uptime();
    // The loop walks a copy, so changes dial() makes to m_peers cannot invalidate it.
    const QList<VrelLinkPeer> rows = m_peers;
    for (const VrelLinkPeer& row : rows) {
        if (!row.isAvailable || row.isConnected)
            continue;
        if (!m_nearbyRetry.mayDial(row.id, now))
            continue;
        // A session dialed to this peer, or one whose challenge already names it, counts as busy,
        // so a second connection to the same peer is not opened.
        const bool busy = std::any_of(m_sessions.begin(), m_sessions.end(), [&row](const auto& entry) {
            return entry.second->expectedPeerID == row.id || entry.second->challengePeerID == row.id;
        });
        if (busy)
            continue;
        dial(row.id);
    }
}

} // namespace kavro
