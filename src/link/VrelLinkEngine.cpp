#include "link/VrelLinkEngine.h"

#include "account/VrelV2AccountRecords.h"
#include "account/VrelV2DeviceTrust.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Text.h"
#include "base/UuidText.h"
#include "link/VrelLinkFrame.h"
#include "link/VrelLinkKeys.h"
#include "platform/ComputerName.h"
#include "platform/SettingsStore.h"
#include "platform/StandardFolders.h"
#include "protocol/JPEGPreviewPacket.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QCollator>
#include <QtCore/QtEndian>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTextBoundaryFinder>
#include <QtDBus/QDBusConnection>
#include <QtNetwork/QNetworkInterface>
#include <QtNetwork/QSslCipher>
#include <QtNetwork/QSslPreSharedKeyAuthenticator>
#include <QtNetwork/QSslSocket>
#include <QtNetwork/QTcpServer>

#include <algorithm>
#include <cmath>

#include <sys/socket.h>

namespace kavro {

namespace {

constexpr char kDeviceIDKey[] = "KavroVrel.link.deviceID";
constexpr char kNameKey[] = "KavroVrel.link.name";
constexpr char kRoleKey[] = "KavroVrel.link.role";
constexpr char kModeKey[] = "KavroVrel.link.mode";

constexpr char kDuplicateConnection[] = "Duplicate connection";
constexpr char kAdvertisingWaiting[] = "Nearby advertising is waiting: ";
constexpr int kNonceBytes = 32;
constexpr qsizetype kNonceTextLength = 44;

QString text(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// The first `count` user-perceived characters of `text`.
QString firstCharacters(const QString& value, qsizetype count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, value);
    qsizetype seen = 0;
    while (seen < count) {
        if (finder.toNextBoundary() < 0)
            return value;
        ++seen;
    }
    return value.left(finder.position());
}

// Accepts inbound connections and hands their descriptors to the engine,
// which makes the TLS socket itself.
class LinkListener final : public QTcpServer {
public:
    explicit LinkListener(std::function<void(qintptr)> accept)
        : m_accept(std::move(accept))
    {
    }

protected:
    void incomingConnection(qintptr descriptor) override { m_accept(descriptor); }

private:
    std::function<void(qintptr)> m_accept;
};

} // namespace

// ---- back-off ------------------------------------------------------------------

void KavroNearbyRetry::recordFailure(const QString& peerID, double now)
{
    const int previous = failures.contains(peerID) ? failures.value(peerID).count : 0;
    const int count = std::min(previous + 1, maximumCount);
    failures.insert(peerID, Failure{count, now + std::min(std::pow(2.0, count), maximumWaitSeconds)});
}

bool KavroNearbyRetry::mayDial(const QString& peerID, double now) const
{
    const auto it = failures.constFind(peerID);
    if (it == failures.constEnd())
        return true;
    return it->count < maximumCount && now >= it->nextAttempt;
}

// ---- sessions ------------------------------------------------------------------

VrelLinkSession::VrelLinkSession(QSslSocket* socket_, bool outbound_, std::optional<QString> expectedPeerID_,
                                 QString localNonce_, double createdAt_)
    : socket(socket_)
    , outbound(outbound_)
    , expectedPeerID(std::move(expectedPeerID_))
    , localNonce(std::move(localNonce_))
    , createdAt(createdAt_)
{
}

VrelLinkSession::~VrelLinkSession()
{
    if (previewRelay)
        previewRelay->invalidate();
    if (framePump)
        framePump->stop();
    if (socket) {
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
    }
}

void VrelLinkSession::closeSocket(QObject* receiver)
{
    QSslSocket* closing = socket.data();
    socket = nullptr;
    if (!closing)
        return;
    QObject::disconnect(closing, nullptr, receiver, nullptr);
    if (!closing->isEncrypted() || closing->state() != QAbstractSocket::ConnectedState) {
        closing->abort();
        closing->deleteLater();
        return;
    }
    // What was written goes out first, then only this side's direction is
    // shut. Whatever still arrives is read and dropped until the peer closes
    // too: closing with unread bytes would reset the connection, and the
    // peer (still sending) would lose the last message before reading it.
    const auto shutWhenWritten = [closing]() {
        if (closing->bytesToWrite() == 0 && closing->encryptedBytesToWrite() == 0
            && closing->property("kavroShut").isNull()) {
            closing->setProperty("kavroShut", true);
            ::shutdown(int(closing->socketDescriptor()), SHUT_WR);
        }
    };
    QObject::connect(closing, &QIODevice::readyRead, closing, [closing]() { closing->readAll(); });
    QObject::connect(closing, &QSslSocket::encryptedBytesWritten, closing, shutWhenWritten);
    QObject::connect(closing, &QAbstractSocket::disconnected, closing, &QObject::deleteLater);
    QObject::connect(closing, &QAbstractSocket::errorOccurred, closing, [closing]() {
        closing->abort();
        closing->deleteLater();
    });
    QTimer::singleShot(closeLingerMs, closing, [closing]() {
        closing->abort();
        closing->deleteLater();
    });
    closing->setReadBufferSize(0);
    closing->readAll();
    closing->flush();
    shutWhenWritten();
}

// ---- construction ------------------------------------------------------------------

VrelLinkEngine::VrelLinkEngine(SettingsStore& settings, VrelV2LinkAccountProviding& account,
                               VrelLinkDiscovery& discovery, const Clock& clock, EcPublicKey deviceTrustRoot,
                               Options options, QObject* parent)
    : QObject(parent)
    , m_settings(settings)
    , m_account(account)
    , m_discovery(discovery)
    , m_clock(clock)
    , m_deviceTrustRoot(std::move(deviceTrustRoot))
    , m_options(std::move(options))
    , m_status(text("Sign in to connect your devices."))
    , m_listenerStatus(text("Not advertising"))
    , m_discoveryStatus(text("Not browsing"))
{
    const std::optional<QString> storedID = m_settings.string(QString::fromLatin1(kDeviceIDKey));
    const std::optional<QUuid> parsed = storedID ? parseUuidText(*storedID) : std::nullopt;
    m_localDeviceID = uuidUpperString(parsed ? *parsed : QUuid::createUuid());
    m_settings.setString(QString::fromLatin1(kDeviceIDKey), m_localDeviceID);

    const std::optional<QString> storedName = m_settings.string(QString::fromLatin1(kNameKey));
    m_deviceName = storedName ? *storedName : computerName();
    const std::optional<QString> storedRole = m_settings.string(QString::fromLatin1(kRoleKey));
    m_role = storedRole ? fromRawValue<VrelLinkRole>(*storedRole).value_or(VrelLinkRole::vrel) : VrelLinkRole::vrel;
    m_mode = m_settings.string(QString::fromLatin1(kModeKey)) == QStringLiteral("nearbyAllowed")
        ? VrelLinkMode::nearbyAllowed
        : VrelLinkMode::localNetwork;
    m_roomCode = VrelLinkKeys::makeDefaultRoomCode();

    m_storageBaseRoot = m_options.storageFolder
        ? QDir::cleanPath(*m_options.storageFolder)
        : standardPath(StandardFolder::applicationSupport, QStringLiteral("KavroVrel/Link"));

    m_fileStorage = std::make_shared<VrelLinkFileStorage>(
        canonicalStorageURL(m_storageBaseRoot) + QStringLiteral("/Received"), std::nullopt);

    // The measurement history; a file that cannot be read or decoded is
    // left as it is and the history starts empty.
    QFile history(m_storageBaseRoot + QStringLiteral("/connection-results.json"));
    if (history.open(QIODevice::ReadOnly)) {
        try {
            m_results = VrelLinkResult::decodeResultsFile(history.readAll()).mid(0, maximumResults);
        } catch (const Error&) {
            m_results.clear();
        }
    }

    if (m_options.observeSystemSleep) {
        QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"),
                                             QStringLiteral("/org/freedesktop/login1"),
                                             QStringLiteral("org.freedesktop.login1.Manager"),
                                             QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
    }
}

VrelLinkEngine::~VrelLinkEngine()
{
    onSessionPeerDisconnected = nullptr;
    onSessionMessagesLost = nullptr;
    if (m_fileTransfer)
        m_fileTransfer->cancellation->cancel();
    m_sessions.clear();
}

void VrelLinkEngine::setDeviceName(const QString& name)
{
    m_deviceName = name;
    publish();
}

void VrelLinkEngine::setRole(VrelLinkRole role)
{
    m_role = role;
    publish();
}

void VrelLinkEngine::setMode(VrelLinkMode mode)
{
    m_mode = mode;
    publish();
}

quint16 VrelLinkEngine::listeningPort() const
{
    return m_listener ? m_listener->serverPort() : 0;
}

void VrelLinkEngine::publish()
{
    emit changed();
}

// ---- account preparation ------------------------------------------------------------

void VrelLinkEngine::prepareAccount()
{
    if (m_isRunning || m_preparingAccount)
        return;
    m_preparingAccount = true;
    m_errorMessage.reset();
    m_status = text("Checking this device's signed-in account…");
    m_listenerStatus = text("Waiting for account verification");
    m_discoveryStatus = text("Waiting for account verification");
    m_accountStartToken = QUuid::createUuid();
    publish();
    runAccountPreparation(m_accountStartToken);
}

QCoro::Task<void> VrelLinkEngine::runAccountPreparation(QUuid token)
{
    QPointer<VrelLinkEngine> self(this);
    std::optional<VrelV2LinkCredential> material;
    QString failure;
    try {
        QCoro::Task<VrelV2LinkCredential> pending = m_account.deviceCredential();
        material = co_await std::move(pending);
    } catch (const Error& error) {
        failure = error.message();
    } catch (const std::exception&) {
        failure = VrelV2AccountError::invalidResponse().message();
    }
    if (!self || m_accountStartToken != token)
        co_return;
    if (!material) {
        failPreparation(failure);
        co_return;
    }
    const std::optional<QString> accountID = m_account.accountID();
    const std::optional<QString> deviceID = m_account.deviceID();
    if (!accountID || !deviceID) {
        failPreparation(VrelV2AccountError::invalidResponse().message());
        co_return;
    }
    m_accountCredential = material->credential;
    m_accountID = *accountID;
    m_localDeviceID = *deviceID;
    m_roomCode = material->pairingSecret;
    material.reset();
    m_mode = VrelLinkMode::nearbyAllowed;
    // The receiving storage of this account is chosen here; its receipts are
    // listed (and abandoned staging removed) off the main thread.
    m_fileStorage = std::make_shared<VrelLinkFileStorage>(
        canonicalStorageURL(m_storageBaseRoot + QStringLiteral("/Accounts/") + sha256HexText(m_accountID->toUtf8()))
            + QStringLiteral("/Received"),
        m_accountID);
    m_receivedFiles.clear();
    // The files already received are listed before the engine starts.
    QCoro::Task<void> listing = loadReceivedFiles(m_fileStorage);
    co_await std::move(listing);
    if (!self || m_accountStartToken != token)
        co_return;
    if (m_account.accountID() == m_accountID)
        start();
    m_preparingAccount = false;
    publish();
}

void VrelLinkEngine::failPreparation(const QString& sentence)
{
    m_status = text("Nearby linking could not start.");
    m_listenerStatus = text("Not advertising");
    m_discoveryStatus = text("Not browsing");
    m_errorMessage = sentence;
    m_preparingAccount = false;
    publish();
}

// ---- start and stop --------------------------------------------------------------------

QSslConfiguration VrelLinkEngine::makeLinkConfiguration()
{
    QSslConfiguration configuration = QSslConfiguration::defaultConfiguration();
    configuration.setProtocol(QSsl::TlsV1_2);
    configuration.setCiphers({QSslCipher(QStringLiteral("PSK-AES128-GCM-SHA256"), QSsl::TlsV1_2)});
    configuration.setPeerVerifyMode(QSslSocket::VerifyNone);
    configuration.setSslOption(QSsl::SslOptionDisableSessionTickets, true);
    configuration.setSslOption(QSsl::SslOptionDisableSessionSharing, true);
    configuration.setSslOption(QSsl::SslOptionDisableSessionPersistence, true);
    configuration.setCaCertificates({});
    return configuration;
}

void VrelLinkEngine::start()
{
    if (m_isRunning)
        return;
    const std::optional<QString> room = VrelLinkKeys::normalizedRoomCode(m_roomCode);
    if (!room) {
        m_errorMessage = text("Use the same room code on every device: 12–64 letters or numbers.");
        publish();
        return;
    }
    m_roomCode = *room;
    m_runningRoom = *room;
    m_runningMode = m_mode;
    m_preSharedKey = VrelLinkKeys::preSharedKey(m_runningRoom);
    m_preSharedKeyIdentity = VrelLinkKeys::preSharedKeyIdentity(m_preSharedKey);
    m_roomKey = VrelLinkKeys::roomAdmissionKey(m_runningRoom);

    m_runningName = firstCharacters(m_deviceName.trimmed(), VrelLinkPeer::maximumNameCharacters);
    if (m_runningName.isEmpty())
        m_runningName = m_platformName;
    m_deviceName = m_runningName;
    m_runningRole = m_role;
    m_settings.setString(QString::fromLatin1(kNameKey), m_deviceName);
    m_settings.setString(QString::fromLatin1(kRoleKey), rawValue(m_runningRole));
    m_settings.setString(QString::fromLatin1(kModeKey), rawValue(m_runningMode));
    m_errorMessage.reset();

    auto listener = std::make_unique<LinkListener>([this](qintptr descriptor) { acceptInbound(descriptor); });
    if (!listener->listen(m_options.listenAddress, 0)) {
        m_errorMessage = text("Could not create a local connection listener. Try starting again.");
        m_runningRoom.clear();
        cleanseSecret(m_preSharedKey);
        cleanseSecret(m_roomKey);
        publish();
        return;
    }
    m_listener = std::move(listener);
    const QList<std::pair<QString, QString>> txt = {
        // Sixty characters may take more bytes than a TXT string holds; the
        // hello still carries the whole name.
        {QStringLiteral("name"), truncatedToUtf8Bytes(m_runningName, kMaximumTxtStringBytes - qsizetype(sizeof("name=") - 1))},
        {QStringLiteral("platform"), m_platformName},
        {QStringLiteral("role"), rawValue(m_runningRole)},
        {QStringLiteral("v"), QStringLiteral("2")},
    };
    m_advertisement = m_discovery.advertise(m_localDeviceID, m_listener->serverPort(), txt);
    if (m_advertisement) {
        VrelLinkAdvertisement* source = m_advertisement.get();
        connect(source, &VrelLinkAdvertisement::stateChanged, this,
                [this, source](VrelLinkAdvertisement::State state, const QString& description) {
                    handleAdvertisementState(source, state, description);
                });
    }

    m_isRunning = true;
    m_status = text("Discovering your signed-in nearby devices.");
    // The listener is ready as soon as it listens; publication follows.
    m_listenerStatus = text("Listener ready · waiting for service publication");
    startBrowser();

    if (m_options.watchdogIntervalMs > 0) {
        m_timer = std::make_unique<QTimer>();
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setInterval(m_options.watchdogIntervalMs);
        connect(m_timer.get(), &QTimer::timeout, this, &VrelLinkEngine::watchdogTick);
        m_timer->start();
    }
    publish();
}

void VrelLinkEngine::stop()
{
    m_nearbyRetry.failures.clear();
    m_accountStartToken = QUuid::createUuid();
    m_preparingAccount = false;

    const QList<VrelLinkPeer> rows = m_peers;
    for (const VrelLinkPeer& row : rows) {
        if (row.isConnected && onSessionPeerDisconnected)
            onSessionPeerDisconnected(row.id);
    }
    finishTest(text("Cancelled: connections stopped"), false);
    stopFileTransfer(text("Connections stopped. The camera original is retained."), false);
    m_expectedOriginals.clear();
    m_accountCredential.reset();
    m_accountID.reset();

    m_isRunning = false;
    m_timer.reset();
    m_browser.reset();
    m_advertisement.reset();
    m_listener.reset();

    std::map<QUuid, SessionPtr> sessions;
    sessions.swap(m_sessions);
    for (auto& [token, session] : sessions) {
        session->previewRelay->invalidate();
        if (session->framePump)
            session->framePump->stop();
        session->legacyH264Sender.reset();
        session->closeSocket(this);
    }
    sessions.clear();

    m_endpoints.clear();
    m_lastReceiveStart.clear();
    m_peers.clear();
    m_runningRoom.clear();
    cleanseSecret(m_preSharedKey);
    cleanseSecret(m_preSharedKeyIdentity);
    cleanseSecret(m_roomKey);
    m_status = text("Connections stopped. Original recordings are retained.");
    m_listenerStatus = text("Not advertising");
    m_discoveryStatus = text("Not browsing");
    publish();
}

void VrelLinkEngine::handleSystemSleep()
{
    if (!m_isRunning)
        return;
    stop();
    m_status = text("Paused for sleep. Start again when ready.");
    publish();
}

void VrelLinkEngine::onPrepareForSleep(bool sleeping)
{
    if (sleeping)
        handleSystemSleep();
}

void VrelLinkEngine::updatePreviewSuspension()
{
    // Previews pause while an original-file transfer or a link measurement
    // holds the link.
    const bool suspended = m_fileTransfer != nullptr || m_test != nullptr;
    for (auto& [token, session] : m_sessions)
        session->previewRelay->setSuspended(suspended);
}

// ---- advertising and discovery ----------------------------------------------------------

void VrelLinkEngine::handleAdvertisementState(VrelLinkAdvertisement* source, VrelLinkAdvertisement::State state,
                                              const QString& description)
{
    if (source != m_advertisement.get())
        return;
    switch (state) {
    case VrelLinkAdvertisement::State::waiting:
        m_listenerStatus = text("Waiting to advertise");
        m_errorMessage = text(kAdvertisingWaiting) + description
            + text(". Check Local Network access and keep Wi-Fi enabled.");
        break;
    case VrelLinkAdvertisement::State::failed:
        stop();
        m_listenerStatus = text("Advertising failed");
        m_errorMessage = text("Nearby advertising failed: ") + description
            + text(". Check Local Network access and refresh.");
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
            + text(". Check Local Network access and refresh.");
        break;
    case VrelLinkBrowser::State::waiting:
        m_discoveryStatus = text("Discovery waiting");
        m_errorMessage = text("Nearby discovery is waiting: ") + description
            + text(". Check Local Network access and keep Wi-Fi enabled.");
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
        if (isUuidText(result.serviceName) && result.serviceName != m_localDeviceID)
            seen.insert(result.serviceName);
    }
    // Rows that vanished first, so that their places can go to new ones.
    for (VrelLinkPeer& row : m_peers) {
        if (seen.contains(row.id))
            continue;
        m_endpoints.remove(row.id);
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
    std::stable_sort(m_peers.begin(), m_peers.end(), [&collator](const VrelLinkPeer& a, const VrelLinkPeer& b) {
        return collator.compare(a.name, b.name) < 0;
    });
    publish();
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
        if (gone == m_peers.end())
            return;
        m_peers.erase(gone);
    }
    m_endpoints.insert(id, endpoint);
    const QString name = firstCharacters(txt.value(QStringLiteral("name"), text("Nearby device")),
                                         VrelLinkPeer::maximumNameCharacters);
    const QString platform = firstCharacters(txt.value(QStringLiteral("platform"), text("Device")),
                                             VrelLinkPeer::maximumPlatformCharacters);
    const VrelLinkRole role = fromRawValue<VrelLinkRole>(txt.value(QStringLiteral("role"))).value_or(VrelLinkRole::vrel);
    if (VrelLinkPeer* row = peerRow(id)) {
        row->isAvailable = true;
        if (row->isConnected)
            return;
        row->name = name;
        row->platform = platform;
        row->role = role;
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
    m_nearbyRetry.failures.clear();
    m_errorMessage.reset();
    m_browser.reset();
    startBrowser();
    dialAvailablePeers();
    publish();
}

void VrelLinkEngine::dialAvailablePeers()
{
    if (!m_isRunning || m_test || m_fileTransfer)
        return;
    const double now = m_clock.uptime();
    const QList<VrelLinkPeer> rows = m_peers;
    for (const VrelLinkPeer& row : rows) {
        if (!row.isAvailable || row.isConnected)
            continue;
        if (!m_nearbyRetry.mayDial(row.id, now))
            continue;
        const bool busy = std::any_of(m_sessions.begin(), m_sessions.end(), [&row](const auto& entry) {
            return entry.second->expectedPeerID == row.id || entry.second->challengePeerID == row.id;
        });
        if (busy)
            continue;
        dial(row.id);
    }
}

void VrelLinkEngine::dial(const QString& peerID)
{
    if (!m_isRunning || m_test || m_fileTransfer || slotCount() >= maximumSessions)
        return;
    const VrelLinkPeer* row = peerRow(peerID);
    if (row && row->isConnected)
        return;
    const auto endpoint = m_endpoints.constFind(peerID);
    if (endpoint == m_endpoints.constEnd())
        return;
    for (const auto& [token, session] : m_sessions) {
        if (session->expectedPeerID == peerID)
            return;
    }
    auto* socket = new QSslSocket();
    if (VrelLinkPeer* existing = peerRow(peerID)) {
        existing->connectionState = text("Connecting securely…");
        publish();
    }
    SessionPtr session = makeSession(socket, true, peerID);
    installSession(session);
    socket->connectToHostEncrypted(endpoint->address.toString(), endpoint->port, QString());
    const std::weak_ptr<VrelLinkSession> weak = session;
    QTimer::singleShot(m_options.connectTimeoutMs, this, [this, weak]() {
        SessionPtr live = registered(weak);
        if (live && live->socket && live->socket->state() != QAbstractSocket::ConnectedState)
            disconnectSession(live, text("Secure connection failed · Connection timed out"));
    });
}

void VrelLinkEngine::acceptInbound(qintptr descriptor)
{
    auto* socket = new QSslSocket();
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    if (!m_isRunning || slotCount() >= maximumSessions || pendingInboundCount() >= maximumPendingConnections) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    SessionPtr session = makeSession(socket, false, std::nullopt);
    installSession(session);
    socket->startServerEncryption();
}

VrelLinkEngine::SessionPtr VrelLinkEngine::makeSession(QSslSocket* socket, bool outbound,
                                                       std::optional<QString> expectedPeerID)
{
    const QString nonce = QString::fromLatin1(base64Encode(secureRandomBytes(kNonceBytes)));
    auto session =
        std::make_shared<VrelLinkSession>(socket, outbound, std::move(expectedPeerID), nonce, m_clock.uptime());
    session->ioQueue = std::make_shared<KavroLinkThreadQueue>(thread());
    session->connection = std::make_shared<VrelLinkSocketConnection>(socket, session->ioQueue);
    // The relay reads the engine's clock, which outlives every session.
    session->previewRelay = KavroLinkPreviewRelay::create(
        session->connection, session->ioQueue, std::shared_ptr<const Clock>(&m_clock, [](const Clock*) {}));
    return session;
}

void VrelLinkEngine::installSession(const SessionPtr& session)
{
    m_sessions[session->token] = session;
    session->previewRelay->setSuspended(false);
    QPointer<VrelLinkEngine> self(this);
    const std::weak_ptr<VrelLinkSession> weak = session;
    session->previewRelay->setOnSendFailure([self, weak]() {
        QMetaObject::invokeMethod(
            self.data(),
            [self, weak]() {
                if (SessionPtr live = self ? self->registered(weak) : nullptr)
                    self->disconnectSession(live, text("Preview sending failed"));
            },
            Qt::QueuedConnection);
    });
    if (session->socket)
        wireSocket(session);
}

// ---- connections -----------------------------------------------------------------------------

void VrelLinkEngine::wireSocket(const SessionPtr& session)
{
    QSslSocket* socket = session->socket;
    socket->setSslConfiguration(makeLinkConfiguration());
    // An outbound socket has no plain socket until it dials, where an option
    // set now would be dropped; so Nagle is turned off again once connected.
    socket->setSocketOption(QAbstractSocket::LowDelayOption, 1);
    connect(socket, &QAbstractSocket::connected, socket,
            [socket]() { socket->setSocketOption(QAbstractSocket::LowDelayOption, 1); });
    socket->setReadBufferSize(readChunkBytes);
    const bool server = !session->outbound;
    const std::weak_ptr<VrelLinkSession> weak = session;
    connect(socket, &QSslSocket::preSharedKeyAuthenticationRequired, this,
            [this, server](QSslPreSharedKeyAuthenticator* authenticator) { answerPreSharedKey(authenticator, server); });
    connect(socket, &QSslSocket::encrypted, this, [this, weak]() { handleEncrypted(weak); });
    const std::shared_ptr<VrelLinkSocketConnection> connection = session->connection;
    connect(socket, &QSslSocket::readyRead, this, [connection]() { connection->readable(); });
    connect(socket, &QSslSocket::bytesWritten, this, [connection](qint64 count) { connection->bytesWritten(count); });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, weak]() { handleSocketError(weak); });
    connect(socket, &QAbstractSocket::disconnected, this, [this, weak]() { handleSocketDisconnected(weak); });
    // TLS alerts and handshake failures arrive here too.
    connect(socket, &QSslSocket::handshakeInterruptedOnError, this, [this, weak]() { handleSocketError(weak); });
}

void VrelLinkEngine::answerPreSharedKey(QSslPreSharedKeyAuthenticator* authenticator, bool server)
{
    if (m_preSharedKey.isEmpty())
        return;
    if (server) {
        // Only a client that names this room's identity gets the key; any
        // other identity leaves the key empty and the handshake fails.
        if (!constantTimeEquals(authenticator->identity(), m_preSharedKeyIdentity))
            return;
    } else {
        authenticator->setIdentity(m_preSharedKeyIdentity);
    }
    authenticator->setPreSharedKey(m_preSharedKey);
}

int VrelLinkEngine::slotCount() const
{
    return int(std::count_if(m_sessions.begin(), m_sessions.end(),
                             [](const auto& entry) { return entry.second->ready || entry.second->outbound; }));
}

int VrelLinkEngine::pendingInboundCount() const
{
    return int(m_sessions.size()) - slotCount();
}

bool VrelLinkEngine::isRegistered(const VrelLinkSession* session) const
{
    if (!session)
        return false;
    const auto it = m_sessions.find(session->token);
    return it != m_sessions.end() && it->second.get() == session;
}

VrelLinkEngine::SessionPtr VrelLinkEngine::registered(const std::weak_ptr<VrelLinkSession>& weak) const
{
    SessionPtr session = weak.lock();
    return isRegistered(session.get()) ? session : nullptr;
}

void VrelLinkEngine::handleEncrypted(const std::weak_ptr<VrelLinkSession>& weak)
{
    SessionPtr session = registered(weak);
    if (!session)
        return;
    // An inbound connection takes a slot only now; when all are taken it ends.
    if (!session->outbound && slotCount() >= maximumSessions) {
        disconnectSession(session, text("Disconnected"));
        return;
    }
    session->ready = true;
    describePath(session);
    VrelLinkMessage challenge;
    challenge.type = QStringLiteral("challenge");
    challenge.version = VrelLinkMessage::protocolVersion;
    challenge.deviceID = m_localDeviceID;
    challenge.nonce = session->localNonce;
    sendLinkMessage(challenge, session);
    if (isRegistered(session.get()))
        startFramePump(session);
}

void VrelLinkEngine::startFramePump(const SessionPtr& session)
{
    if (session->framePump)
        return;
    session->framePump = KavroLinkFramePump::create(session->connection, session->ioQueue, session->previewRelay);
    QPointer<VrelLinkEngine> self(this);
    const std::weak_ptr<VrelLinkSession> weak = session;
    // Each frame is handled on the main thread; the pump reads on only after
    // the completion, so one frame per session is in flight.
    session->framePump->setOnFrame([self, weak](QByteArray frame, std::function<void(bool)> completion) {
        if (!self) {
            completion(false);
            return;
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, weak, frame = std::move(frame), completion = std::move(completion)]() mutable {
                if (self)
                    self->receiveFrame(frame, weak, std::move(completion));
                else
                    completion(false);
            },
            Qt::QueuedConnection);
    });
    session->framePump->setOnFailure([self, weak](const QString& reason) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, weak, reason]() {
                if (SessionPtr live = self ? self->registered(weak) : nullptr)
                    self->disconnectSession(live, reason);
            },
            Qt::QueuedConnection);
    });
    session->framePump->start();
}

void VrelLinkEngine::receiveFrame(const QByteArray& body, const std::weak_ptr<VrelLinkSession>& weak,
                                  std::function<void(bool)> completion)
{
    SessionPtr session = registered(weak);
    if (!session) {
        completion(false);
        return;
    }
    QByteArray length(VrelLinkFrame::kLengthBytes, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(body.size()), length.data());
    session->buffer.append(length);
    session->buffer.append(body);
    session->pendingFrameCompletion = std::move(completion);
    resumeReceiving(session);
}

void VrelLinkEngine::resumeReceiving(const SessionPtr& session)
{
    const bool proceed = drainReceiveBuffer(session);
    if (proceed && session->writingOriginal)
        return;
    // Reading ends for good; a session still registered must not hang
    // unread until its credential expires.
    if (!proceed && isRegistered(session.get()))
        disconnectSession(session, text("Connection ended"));
    if (std::function<void(bool)> completion = std::exchange(session->pendingFrameCompletion, nullptr))
        completion(proceed);
}

void VrelLinkEngine::handleSocketError(const std::weak_ptr<VrelLinkSession>& weak)
{
    SessionPtr session = registered(weak);
    if (!session || !session->socket)
        return;
    if (session->ready) {
        // The frame pump hands over what is still buffered and then reports
        // the end of the stream.
        session->connection->ended(session->socket->error() != QAbstractSocket::RemoteHostClosedError);
        return;
    }
    // A connection that ends before its TLS handshake finished failed to
    // set up (another room's key ends it so).
    disconnectSession(session, text("Secure connection failed · ") + session->socket->errorString());
}

void VrelLinkEngine::handleSocketDisconnected(const std::weak_ptr<VrelLinkSession>& weak)
{
    SessionPtr session = registered(weak);
    if (!session)
        return;
    if (session->ready) {
        session->connection->ended(false);
        return;
    }
    disconnectSession(session, text("Disconnected"));
}

void VrelLinkEngine::describePath(const SessionPtr& session)
{
    if (!session->socket)
        return;
    const QHostAddress local = session->socket->localAddress();
    QStringList interfaces;
    QList<QNetworkInterface::InterfaceType> types;
    for (const QNetworkInterface& interface : QNetworkInterface::allInterfaces()) {
        const auto entries = interface.addressEntries();
        const bool carries = std::any_of(entries.begin(), entries.end(), [&local](const QNetworkAddressEntry& entry) {
            return entry.ip().isEqual(local, QHostAddress::TolerantConversion);
        });
        if (!carries)
            continue;
        QString typeName;
        switch (interface.type()) {
        case QNetworkInterface::Wifi:
            typeName = QStringLiteral("wifi");
            break;
        case QNetworkInterface::Ethernet:
            typeName = QStringLiteral("wiredEthernet");
            break;
        case QNetworkInterface::Loopback:
            typeName = QStringLiteral("loopback");
            break;
        default:
            typeName = QStringLiteral("other");
            break;
        }
        types.append(interface.type());
        interfaces.append(interface.name() + QStringLiteral(" (") + typeName + QLatin1Char(')'));
    }
    if (interfaces.isEmpty() && local.isLoopback()) {
        interfaces.append(QStringLiteral("lo (loopback)"));
        types.append(QNetworkInterface::Loopback);
    }
    interfaces.sort();
    QString label;
    if (types.contains(QNetworkInterface::Wifi))
        label = text("Wi-Fi; direct vs router not confirmed");
    else if (types.contains(QNetworkInterface::Ethernet))
        label = text("Wired network; cable type not identified");
    else if (types.contains(QNetworkInterface::Loopback))
        label = text("Loopback · same device");
    else
        label = text("Other network path");
    setObservedPath(session, interfaces.isEmpty() ? label : label + text(" · interfaces: ") + interfaces.join(QStringLiteral(", ")));
}

void VrelLinkEngine::setObservedPath(const SessionPtr& session, const QString& pathText)
{
    if (!isRegistered(session.get()) || session->path == pathText)
        return;
    session->path = pathText;
    observeTestPath(*session, pathText);
    if (session->peerID) {
        if (VrelLinkPeer* row = peerRow(*session->peerID)) {
            row->observedPath = pathText;
            publish();
        }
    }
}

// ---- frames ----------------------------------------------------------------------------

void VrelLinkEngine::sendFrame(quint8 kind, QByteArrayView payload, const SessionPtr& session,
                               std::function<void()> completion)
{
    if (!isRegistered(session.get()))
        return;
    std::optional<QByteArray> frame = VrelLinkFrame::encode(kind, payload);
    if (!frame)
        return;
    QPointer<VrelLinkEngine> self(this);
    const std::weak_ptr<VrelLinkSession> weak = session;
    session->connection->send(std::move(*frame), [self, weak, completion = std::move(completion)](bool failed) {
        QMetaObject::invokeMethod(
            self.data(),
            [self, weak, failed, completion]() {
                SessionPtr live = self ? self->registered(weak) : nullptr;
                if (!live)
                    return;
                if (failed)
                    self->disconnectSession(live, text("Sending failed"));
                else if (completion)
                    completion();
            },
            Qt::QueuedConnection);
    });
}

void VrelLinkEngine::sendLinkMessage(const VrelLinkMessage& message, const SessionPtr& session)
{
    QByteArray json;
    try {
        json = message.encode();
    } catch (const EncodingError&) {
        return;
    }
    sendFrame(VrelLinkFrame::json, json, session);
}

bool VrelLinkEngine::receiveBytes(const SessionPtr& session, QByteArrayView bytes)
{
    if (!isRegistered(session.get()))
        return false;
    session->buffer.append(bytes.data(), bytes.size());
    return drainReceiveBuffer(session);
}

bool VrelLinkEngine::drainReceiveBuffer(const SessionPtr& session)
{
    for (;;) {
        // Frames after a block being written wait for the write.
        if (session->writingOriginal)
            return true;
        const VrelLinkFrame::Cut cut = VrelLinkFrame::next(session->buffer);
        if (cut.status == VrelLinkFrame::Cut::Status::needMore) {
            return true;
        }
        if (cut.status == VrelLinkFrame::Cut::Status::invalidLength) {
            disconnectSession(session, text("Invalid test message"));
            return false;
        }
        const QByteArray body = cut.body.toByteArray();
        session->buffer.remove(0, cut.consumed);
        const qsizetype length = body.size();
        const quint8 kind = body.isEmpty() ? 0 : quint8(body[0]);
        const QByteArrayView payload = QByteArrayView(body).sliced(std::min<qsizetype>(1, length));
        switch (kind) {
        case VrelLinkFrame::json: {
            if (length > qsizetype(VrelLinkFrame::kMaximumJsonLength)) {
                disconnectSession(session, text("Invalid test message"));
                return false;
            }
            const std::optional<VrelLinkMessage> message = VrelLinkMessage::decode(payload);
            if (!message) {
                disconnectSession(session, text("Invalid test message"));
                return false;
            }
            handleLinkMessage(*message, session);
            break;
        }
        case VrelLinkFrame::testData:
            if (!receiveTestData(payload, session))
                return false;
            break;
        case VrelLinkFrame::originalData:
            if (!receiveOriginalData(body, session))
                return false;
            break;
        case VrelLinkFrame::jpegPreview: {
            std::optional<JPEGPreviewPacket> packet;
            if (session->peerID && session->supportsSessionControl
                && verifiedSessionPtr(*session->peerID).get() == session.get())
                packet = decodeJPEGPreviewPacket(payload);
            if (!packet) {
                disconnectSession(session, text("Invalid authenticated preview frame"));
                return false;
            }
            if (onSessionPreview)
                onSessionPreview(packet->projectID, packet->jpeg, *session->peerID);
            break;
        }
        case VrelLinkFrame::h264Preview: {
            if (!session->peerID || !session->supportsSessionControl || !session->supportsH264Preview
                || verifiedSessionPtr(*session->peerID).get() != session.get()) {
                disconnectSession(session, text("Unauthenticated H.264 preview"));
                return false;
            }
            const QString peer = *session->peerID;
            const std::optional<VrelV2H264PreviewAdmission::PacketOutcome> outcome =
                session->h264Incoming.admitPacket(payload);
            if (!outcome) {
                session->h264Incoming.reset();
                if (payload.size() >= 36) {
                    const std::optional<QUuid> project = parseUuidText(payload.data(), 36);
                    if (project && onSessionH264KeyframeNeeded)
                        onSessionH264KeyframeNeeded(*project, peer);
                }
                continue;
            }
            switch (outcome->outcome) {
            case VrelV2H264PreviewAdmission::Outcome::accepted:
                if (onSessionH264Preview && outcome->frame)
                    onSessionH264Preview(outcome->projectID, *outcome->frame, peer);
                break;
            case VrelV2H264PreviewAdmission::Outcome::needKeyframe:
                if (onSessionH264KeyframeNeeded)
                    onSessionH264KeyframeNeeded(outcome->projectID, peer);
                break;
            case VrelV2H264PreviewAdmission::Outcome::stale:
                break;
            }
            break;
        }
        default:
            disconnectSession(session, text("Unknown test message"));
            return false;
        }
        if (!isRegistered(session.get()))
            return false;
    }
}

// ---- handshake ---------------------------------------------------------------------------

void VrelLinkEngine::handleLinkMessage(const VrelLinkMessage& message, const SessionPtr& session)
{
    const QString& type = message.type;
    if (type == QStringLiteral("challenge")) {
        handleChallenge(message, session);
        return;
    }
    if (type == QStringLiteral("proof")) {
        handleProof(message, session);
        return;
    }
    if (!session->proofVerified) {
        disconnectSession(session, text("Room proof required before commands"));
        return;
    }
    if (type == QStringLiteral("hello")) {
        handleHello(message, session);
        return;
    }
    if (!session->receivedHello) {
        disconnectSession(session, text("Missing device handshake"));
        return;
    }
    if (type == QStringLiteral("session")) {
        if (!session->peerID || !session->supportsSessionControl
            || verifiedSessionPtr(*session->peerID).get() != session.get() || !message.sessionMessage
            || !message.sessionMessage->isValid()) {
            disconnectSession(session, text("Invalid authenticated session command"));
            return;
        }
        if (onSessionMessage)
            onSessionMessage(*message.sessionMessage, *session->peerID);
        return;
    }
    if (type.startsWith(QStringLiteral("file"))) {
        handleFileMessage(message, session);
        return;
    }
    static const QStringList measurementTypes = {
        QStringLiteral("ping"), QStringLiteral("pong"), QStringLiteral("start"), QStringLiteral("accept"),
        QStringLiteral("end"),  QStringLiteral("ack"),  QStringLiteral("cancel"), QStringLiteral("busy"),
    };
    if (measurementTypes.contains(type)) {
        handleMeasurementMessage(message, session);
        return;
    }
    disconnectSession(session, text("Unsupported test message"));
}

namespace {

bool isNonceText(const std::optional<QString>& nonce)
{
    if (!nonce || nonce->size() != kNonceTextLength)
        return false;
    const std::optional<QByteArray> bytes = base64Decode(nonce->toLatin1());
    return bytes && bytes->size() == kNonceBytes && nonce->toLatin1().size() == kNonceTextLength
        && QString::fromLatin1(nonce->toLatin1()) == *nonce;
}

std::optional<QByteArray> nonceBytes(const QString& nonce)
{
    if (nonce.size() != kNonceTextLength)
        return std::nullopt;
    const std::optional<QByteArray> bytes = base64Decode(nonce.toLatin1());
    if (!bytes || bytes->size() != kNonceBytes)
        return std::nullopt;
    return bytes;
}

} // namespace

void VrelLinkEngine::handleChallenge(const VrelLinkMessage& message, const SessionPtr& session)
{
    const bool accepted = !session->challengePeerID && !session->receivedHello
        && message.version == VrelLinkMessage::protocolVersion && message.deviceID && isUuidText(*message.deviceID)
        && *message.deviceID != m_localDeviceID
        && (!session->expectedPeerID || *session->expectedPeerID == *message.deviceID) && isNonceText(message.nonce);
    if (!accepted) {
        disconnectSession(session, text("Room handshake rejected"));
        return;
    }
    session->challengePeerID = *message.deviceID;
    session->remoteNonce = *message.nonce;

    const QByteArray proof = VrelLinkKeys::roomProof(m_roomKey, *message.nonce, *message.deviceID, m_localDeviceID);
    const std::optional<QByteArray> localNonce = nonceBytes(session->localNonce);
    const std::optional<QByteArray> remoteNonce = nonceBytes(*message.nonce);
    QByteArray signature;
    try {
        if (!m_accountCredential || !localNonce || !remoteNonce)
            throw Error(QString());
        signature = m_account.signAccountProof(*message.deviceID, *localNonce, *remoteNonce);
    } catch (const std::exception&) {
        disconnectSession(session, text("Account identity proof unavailable"));
        return;
    }
    VrelLinkMessage answer;
    answer.type = QStringLiteral("proof");
    answer.deviceID = m_localDeviceID;
    answer.nonce = *message.nonce;
    answer.proof = QString::fromLatin1(base64Encode(proof));
    answer.accountCredential = *m_accountCredential;
    answer.accountProof = QString::fromLatin1(base64Encode(signature));
    sendLinkMessage(answer, session);
}

void VrelLinkEngine::handleProof(const VrelLinkMessage& message, const SessionPtr& session)
{
    std::optional<QByteArray> proof;
    if (message.proof && message.proof->size() == kNonceTextLength) {
        proof = base64Decode(message.proof->toLatin1());
        if (proof && proof->size() != 32)
            proof.reset();
    }
    const bool shaped = !session->proofVerified && !session->receivedHello && session->challengePeerID
        && message.deviceID && *message.deviceID == *session->challengePeerID && message.nonce
        && *message.nonce == session->localNonce && proof;
    if (!shaped
        || !constantTimeEquals(*proof, VrelLinkKeys::roomProof(m_roomKey, session->localNonce, m_localDeviceID,
                                                               *session->challengePeerID))) {
        disconnectSession(session, text("Room proof rejected"));
        return;
    }

    const QString failed = text("Device account verification failed");
    if (!m_accountID || !message.accountCredential || !message.accountProof || !session->remoteNonce) {
        disconnectSession(session, failed);
        return;
    }
    const std::optional<QByteArray> signature = base64Decode(message.accountProof->toLatin1());
    const std::optional<QByteArray> remoteNonce = base64Decode(session->remoteNonce->toLatin1());
    const std::optional<QByteArray> localNonce = base64Decode(session->localNonce.toLatin1());
    if (!signature || !remoteNonce || !localNonce) {
        disconnectSession(session, failed);
        return;
    }
    try {
        const VrelV2DeviceCredential claims =
            VrelV2DeviceTrust::verifyCredential(*message.accountCredential, *m_accountID, m_clock.now(), m_deviceTrustRoot);
        if (claims.deviceID != *message.deviceID)
            throw VrelV2DeviceTrust::Failure(VrelV2DeviceTrust::Failure::Kind::wrongPeer);
        session->accountCredentialExpiry = claims.exp;
        VrelV2DeviceTrust::verifyAccountProof(*signature, claims, m_localDeviceID, *remoteNonce, *localNonce);
    } catch (const std::exception&) {
        disconnectSession(session, failed);
        return;
    }
    session->proofVerified = true;

    VrelLinkMessage hello;
    hello.type = QStringLiteral("hello");
    hello.version = VrelLinkMessage::protocolVersion;
    hello.deviceID = m_localDeviceID;
    hello.name = m_runningName;
    hello.platform = m_platformName;
    hello.role = m_runningRole;
    hello.capabilities = VrelLinkCapability::all();
    sendLinkMessage(hello, session);
}

void VrelLinkEngine::handleHello(const VrelLinkMessage& message, const SessionPtr& session)
{
    const bool accepted = !session->receivedHello && message.version == VrelLinkMessage::protocolVersion
        && message.deviceID && isUuidText(*message.deviceID) && *message.deviceID != m_localDeviceID
        && session->challengePeerID == *message.deviceID
        && (!session->expectedPeerID || *session->expectedPeerID == *message.deviceID);
    if (!accepted) {
        disconnectSession(session, text("Incompatible device identity"));
        return;
    }
    const QString peerID = *message.deviceID;

    // Both ends keep the connection dialled by the device whose identifier
    // sorts first. The loser ends here; a winner ends the other session only
    // once it is verified itself, so the peer is never reported gone.
    SessionPtr other = sessionForPeer(peerID, session.get());
    if (other) {
        const bool keepOutbound = m_localDeviceID < peerID;
        if (session->outbound != keepOutbound) {
            disconnectSession(session, text(kDuplicateConnection));
            return;
        }
    }

    if (message.capabilities) {
        const QStringList& list = *message.capabilities;
        const bool valid = list.size() <= VrelLinkMessage::maximumCapabilities
            && std::all_of(list.begin(), list.end(), [](const QString& entry) {
                   return utf8ByteCount(entry) <= VrelLinkMessage::maximumCapabilityBytes;
               });
        if (!valid) {
            disconnectSession(session, text("Invalid device capabilities"));
            return;
        }
    }
    const QStringList capabilities = message.capabilities.value_or(QStringList());
    session->supportsOriginalFiles = capabilities.contains(QString::fromLatin1(VrelLinkCapability::originalFile));
    session->supportsSessionControl = capabilities.contains(QString::fromLatin1(VrelLinkCapability::session));
    session->supportsH264Preview = capabilities.contains(QString::fromLatin1(VrelLinkCapability::h264Preview));

    if (!m_accountID) {
        disconnectSession(session, text("Account changed during authentication"));
        return;
    }
    session->previewRelay->authorize(*m_accountID, peerID, session->token, session->accountCredentialExpiry,
                                     session->supportsH264Preview);
    session->receivedHello = true;
    session->peerID = peerID;
    session->expectedPeerID = peerID;

    if (other && isRegistered(other.get()))
        disconnectSession(other, text(kDuplicateConnection));
    if (!isRegistered(session.get()))
        return;

    if (!peerRow(peerID)) {
        VrelLinkPeer row;
        row.id = peerID;
        row.connectionState = text("Available");
        row.isAvailable = true;
        row.observedPath = text("Not connected");
        row.applyHello(message);
        row.isConnected = false;
        row.isAccountVerified = false;
        row.supportsOriginalFiles = row.supportsSessionControl = row.supportsPrompterSeek =
            row.supportsWatchControl = row.supportsH264Preview = false;
        m_peers.append(row);
    }
    markPeerConnected(message, *session);
    m_nearbyRetry.failures.remove(peerID);
    m_status = text("Connected to your account device.");
    publish();
    if (onSessionPeerConnected)
        onSessionPeerConnected(peerID);
}

VrelLinkEngine::SessionPtr VrelLinkEngine::sessionForPeer(const QString& peerID, const VrelLinkSession* excluding) const
{
    for (const auto& [token, session] : m_sessions) {
        if (session.get() != excluding && session->peerID == peerID)
            return session;
    }
    return nullptr;
}

void VrelLinkEngine::markPeerConnected(const VrelLinkMessage& hello, const VrelLinkSession& session)
{
    VrelLinkPeer* row = peerRow(*session.peerID);
    if (!row)
        return;
    row->applyHello(hello);
    row->isConnected = true;
    row->isAvailable = true;
    row->connectionState = text("Connected · account verified");
    row->isAccountVerified = true;
    row->supportsSessionControl = session.supportsSessionControl;
    row->supportsH264Preview = session.supportsH264Preview;
    row->supportsOriginalFiles = session.supportsOriginalFiles;
    row->observedPath = session.path;
}

qint64 VrelLinkEngine::wallSeconds() const
{
    return qint64(std::floor(m_clock.now().timeIntervalSince1970()));
}

bool VrelLinkEngine::identityMatches() const
{
    const std::optional<QString> deviceID = m_account.deviceID();
    return m_account.accountID() == m_accountID && deviceID && *deviceID == m_localDeviceID;
}

VrelLinkEngine::SessionPtr VrelLinkEngine::verifiedSessionPtr(const QString& peerID) const
{
    if (!identityMatches())
        return nullptr;
    for (const auto& [token, session] : m_sessions) {
        if (session->peerID == peerID && session->receivedHello && session->ready) {
            if (session->proofVerified && session->accountCredentialExpiry
                && wallSeconds() < *session->accountCredentialExpiry)
                return session;
            return nullptr;
        }
    }
    return nullptr;
}

const VrelLinkSession* VrelLinkEngine::verifiedSession(const QString& peerID) const
{
    return verifiedSessionPtr(peerID).get();
}

// ---- sending -----------------------------------------------------------------------------

void VrelLinkEngine::sendSessionMessage(const VrelV2PeerMessage& message, const QString& peerID)
{
    const SessionPtr session = message.isValid() ? verifiedSessionPtr(peerID) : nullptr;
    if (!session || !session->supportsSessionControl)
        throw VrelV2PeerFailure::unverifiedPeer();
    VrelLinkMessage wrapped;
    wrapped.type = QStringLiteral("session");
    wrapped.sessionMessage = message;
    if (wrapped.measuringForm().size() > VrelLinkMessage::maximumMeasuredBytes)
        throw VrelV2PeerFailure::oversized();
    session->carriedSessionMessages = true;
    sendLinkMessage(wrapped, session);
}

bool VrelLinkEngine::sendProjectPreview(const QByteArray& jpeg, const QUuid& projectID, const QString& peerID)
{
    // An original-file transfer or a link measurement holds the link.
    if (m_fileTransfer || m_test)
        return false;
    const SessionPtr session = verifiedSessionPtr(peerID);
    if (!session || !session->supportsSessionControl)
        return false;
    const std::optional<QByteArray> packet = encodeJPEGPreviewPacket(projectID, jpeg);
    if (!packet)
        return false;
    const std::optional<QUuid> ticket = session->previewRelay->reserveProjectPreviewSend();
    if (!ticket)
        return false;
    const std::weak_ptr<VrelLinkSession> weak = session;
    sendFrame(VrelLinkFrame::jpegPreview, *packet, session, [weak, ticket = *ticket]() {
        if (SessionPtr live = weak.lock())
            live->previewRelay->completePending(ticket);
    });
    return true;
}

bool VrelLinkEngine::sendH264Preview(const VrelV2H264PreviewFrame& frame, const QUuid& projectID,
                                     const QString& peerID, std::function<void(bool)> completion)
{
    const SessionPtr session = verifiedSessionPtr(peerID);
    if (!session || !session->supportsSessionControl || !session->supportsH264Preview)
        return false;
    if (session->legacyH264Sender && session->legacyH264Sender->first != projectID) {
        session->previewRelay->removeSender(session->legacyH264Sender->second->id());
        session->legacyH264Sender.reset();
    }
    if (!session->legacyH264Sender) {
        std::shared_ptr<KavroH264PreviewSender> sender = session->previewRelay->makeSender(projectID);
        if (!sender)
            return false;
        session->legacyH264Sender = std::make_pair(projectID, std::move(sender));
    }
    const std::shared_ptr<KavroH264PreviewSender>& sender = session->legacyH264Sender->second;
    QPointer<VrelLinkEngine> self(this);
    return session->previewRelay->send(frame, sender->projectID(), sender->id(),
                                       [self, completion = std::move(completion)](bool delivered) {
                                           if (!completion)
                                               return;
                                           QMetaObject::invokeMethod(
                                               self.data(), [completion, delivered]() { completion(delivered); },
                                               Qt::QueuedConnection);
                                       });
}

std::shared_ptr<KavroH264PreviewSender> VrelLinkEngine::makeH264PreviewSender(const QUuid& projectID,
                                                                              const QString& peerID)
{
    const SessionPtr session = verifiedSessionPtr(peerID);
    if (!session || !session->supportsSessionControl || !session->supportsH264Preview)
        return nullptr;
    return session->previewRelay->makeSender(projectID);
}

void VrelLinkEngine::accountIdentityChanged(const std::optional<QString>& accountID,
                                            const std::optional<QString>& deviceID)
{
    if (accountID == m_accountID && deviceID && *deviceID == m_localDeviceID)
        return;
    // No preview of the old identity is sent or taken any more.
    for (auto& [token, session] : m_sessions)
        session->previewRelay->invalidate();
    const QList<VrelLinkPeer> rows = m_peers;
    for (const VrelLinkPeer& row : rows) {
        if (row.isConnected && onSessionPeerDisconnected)
            onSessionPeerDisconnected(row.id);
    }
}

// ---- watchdog and ends ---------------------------------------------------------------------

void VrelLinkEngine::watchdogTick()
{
    if (!m_isRunning)
        return;
    const std::optional<QString> accountID = m_account.accountID();
    const std::optional<QString> deviceID = m_account.deviceID();
    if (accountID != m_accountID || !deviceID || *deviceID != m_localDeviceID) {
        stop();
        return;
    }
    const qint64 wall = wallSeconds();
    std::map<QUuid, SessionPtr> snapshot = m_sessions;
    for (const auto& [token, session] : snapshot) {
        if (session->accountCredentialExpiry && *session->accountCredentialExpiry <= wall)
            disconnectSession(session, text("Device credential expired; reconnect online"));
    }
    const double now = m_clock.uptime();
    snapshot = m_sessions;
    for (const auto& [token, session] : snapshot) {
        const double age = now - session->createdAt;
        if ((!session->receivedHello && age > handshakeLimitSeconds)
            || (!session->outbound && !session->ready && age > pendingLimitSeconds))
            disconnectSession(session,
                       text("Secure connection timed out · compare account IDs and check Local Network access"));
    }
    dialAvailablePeers();
    checkFileTransferTimeouts(m_clock.uptime());
    checkTestTimeouts(m_clock.uptime());
}

void VrelLinkEngine::disconnectSession(const SessionPtr& session, const QString& reason)
{
    const auto it = m_sessions.find(session->token);
    if (it == m_sessions.end() || it->second != session)
        return;
    m_sessions.erase(it);
    session->previewRelay->invalidate();
    if (session->framePump)
        session->framePump->stop();
    session->legacyH264Sender.reset();
    endFileTransferWithSession(*session, reason);
    if (m_test && m_test->sessionToken == session->token)
        finishTest(reason, false, session->path);
    m_lastReceiveStart.remove(session->token);
    session->closeSocket(this);

    const std::optional<QString> peer = session->peerID ? session->peerID : session->expectedPeerID;
    if (!peer)
        return;
    for (const auto& [token, other] : m_sessions) {
        if (other->peerID == *peer && other->receivedHello && other->ready) {
            // The peer stays connected, but what this side wrote here may be
            // lost with the connection: the peer may have closed its end
            // first, and unread bytes go with an aborted socket. The senders
            // hear of it now instead of waiting for replies that cannot come.
            if (session->carriedSessionMessages && onSessionMessagesLost)
                onSessionMessagesLost(*peer);
            return;
        }
    }
    if (reason != text(kDuplicateConnection))
        m_nearbyRetry.recordFailure(*peer, m_clock.uptime());
    if (onSessionPeerDisconnected)
        onSessionPeerDisconnected(*peer);
    markPeerDisconnected(*peer, reason);
}

void VrelLinkEngine::markPeerDisconnected(const QString& peerID, const QString& reason)
{
    VrelLinkPeer* row = peerRow(peerID);
    if (!row)
        return;
    row->isConnected = false;
    row->supportsOriginalFiles = row->supportsSessionControl = row->supportsPrompterSeek =
        row->supportsWatchControl = row->supportsH264Preview = false;
    row->isAccountVerified = false;
    row->isAvailable = m_endpoints.contains(peerID);
    row->connectionState = reason;
    publish();
}

} // namespace kavro
