/*
 * Runs the nearby link: it prepares the signed-in account's credential and room secret, then
 * listens, advertises, browses and keeps TLS pre-shared-key sessions with other devices. Each
 * session owns a socket, a connection, a preview relay and, once encrypted, a frame pump. The pump
 * hands frames to the engine's thread one at a time, where receiveFrame and drainReceiveBuffer cut
 * and dispatch them. Asynchronous callbacks hold a weak pointer and act only if registered() still
 * finds that same session. disconnectSession removes one session and updates its peer row, while
 * stop drops every session and wipes the keys; a watchdog timer does the periodic checks.
 */
#include "link/VrelLinkEngine.h"
#include "link/VrelLinkTlsSocket.h"

#include "account/VrelV2AccountRecords.h"
#include "account/VrelV2DeviceTrust.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Text.h"
#include "base/UuidText.h"
#include "link/VrelLinkFrame.h"
#include "link/VrelLinkEngineInternal.h"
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
#include <QtDBus/QDBusConnection>
#include <QtNetwork/QNetworkInterface>
#include <QtNetwork/QTcpServer>

#include <algorithm>
#include <cmath>

namespace kavro {

using linkengine::text;

namespace {

// Settings keys for the persisted device ID, name, role and mode.
constexpr char kDeviceIDKey[] = "KavroVrel.link.deviceID";
constexpr char kNameKey[] = "KavroVrel.link.name";
constexpr char kRoleKey[] = "KavroVrel.link.role";
constexpr char kModeKey[] = "KavroVrel.link.mode";

} // namespace

// ---- back-off ------------------------------------------------------------------

void KavroNearbyRetry::recordFailure(const QString& peerID, double now)
{
    // Each failure raises the count, capped at maximumCount, and waits 2^count seconds, capped at
    // maximumWaitSeconds. For example, a third failure at uptime 100 gives count 3 and a next
    // attempt at 108.
    const int previous = failures.contains(peerID) ? failures.value(peerID).count : 0;
    const int count = std::min(previous + 1, maximumCount);
    failures.insert(peerID, Failure{count, now + std::min(std::pow(2.0, count), maximumWaitSeconds)});
}

bool KavroNearbyRetry::mayDial(const QString& peerID, double now) const
{
    const auto it = failures.constFind(peerID);
    if (it == failures.constEnd())
        return true;
    // A peer without a record may always be dialled. A peer that reached maximumCount is refused
    // until its failures are cleared, which stop does.
    return it->count < maximumCount && now >= it->nextAttempt;
}

// ---- sessions ------------------------------------------------------------------

VrelLinkSession::VrelLinkSession(VrelLinkTlsSocket* socket_, bool outbound_, std::optional<QString> expectedPeerID_,
                                 QString localNonce_, double createdAt_)
    : socket(socket_)
    , outbound(outbound_)
    , expectedPeerID(std::move(expectedPeerID_))
    , localNonce(std::move(localNonce_))
    , createdAt(createdAt_)
{
}

// The relay is invalidated and the pump stopped before the socket goes. The socket's signals are
// cut so no handler runs for a session being destroyed, and the socket's deletion is deferred to
// the event loop.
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

// socket is cleared before the close is started, so the destructor no longer aborts this socket
// and later checks see the session as socketless.
void VrelLinkSession::closeSocket()
{
    VrelLinkTlsSocket* closing = socket.data();
    socket = nullptr;
    if (closing)
        closing->closeAfterWriting(closeLingerMs);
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
    // A stored ID that parses as a UUID is kept; otherwise a new one is made. Either way it is
    // written back in upper-case form.
    const std::optional<QString> storedID = m_settings.string(QString::fromLatin1(kDeviceIDKey));
    const std::optional<QUuid> parsed = storedID ? parseUuidText(*storedID) : std::nullopt;
    m_localDeviceID = uuidUpperString(parsed ? *parsed : QUuid::createUuid());
    m_settings.setString(QString::fromLatin1(kDeviceIDKey), m_localDeviceID);

    const std::optional<QString> storedName = m_settings.string(QString::fromLatin1(kNameKey));
    m_deviceName = storedName ? *storedName : computerName();
    const std::optional<QString> storedRole = m_settings.string(QString::fromLatin1(kRoleKey));
    // An unknown stored role falls back to vrel. Any stored mode other than exactly nearbyAllowed
    // means localNetwork.
    m_role = storedRole ? fromRawValue<VrelLinkRole>(*storedRole).value_or(VrelLinkRole::vrel) : VrelLinkRole::vrel;
    m_mode = m_settings.string(QString::fromLatin1(kModeKey)) == QStringLiteral("nearbyAllowed")
        ? VrelLinkMode::nearbyAllowed
        : VrelLinkMode::localNetwork;
    // A default code until account preparation replaces it with the account's pairing secret.
    m_roomCode = VrelLinkKeys::makeDefaultRoomCode();

    m_storageBaseRoot = m_options.storageFolder
        ? QDir::cleanPath(*m_options.storageFolder)
        : standardPath(StandardFolder::applicationSupport, QStringLiteral("KavroVrel/Link"));

    // Until an account is known, files are received under the base root with no account attached.
    m_fileStorage = std::make_shared<VrelLinkFileStorage>(
        canonicalStorageURL(m_storageBaseRoot) + QStringLiteral("/Received"), std::nullopt);

    // The measurement history; a file that cannot be read or decoded is
    // left as it is and the history starts empty.
    QFile history(m_storageBaseRoot + QStringLiteral("/connection-results.json"));
    if (history.open(QIODevice::ReadOnly)) {
        try {
            // At most maximumResults entries are kept, taken from the front of the decoded list.
            m_results = VrelLinkResult::decodeResultsFile(history.readAll()).mid(0, maximumResults);
        } catch (const Error&) {
            m_results.clear();
        }
    }

    // Subscribes to logind's PrepareForSleep on the system bus; its argument is true just before
    // the system sleeps.
    if (m_options.observeSystemSleep) {
        QDBusConnection::systemBus().connect(QStringLiteral("org.freedesktop.login1"),
                                             QStringLiteral("/org/freedesktop/login1"),
                                             QStringLiteral("org.freedesktop.login1.Manager"),
                                             QStringLiteral("PrepareForSleep"), this, SLOT(onPrepareForSleep(bool)));
    }
}

VrelLinkEngine::~VrelLinkEngine()
{
    // The outside callbacks are cleared first, so nothing beyond the engine is called during
    // teardown.
    onSessionPeerDisconnected = nullptr;
    onSessionMessagesLost = nullptr;
    if (m_fileTransfer)
        m_fileTransfer->cancellation->cancel();
    // Destroys the sessions that nothing else holds, which aborts and deletes their sockets
    // through the session destructor.
    m_sessions.clear();
}

void VrelLinkEngine::setDeviceName(const QString& name)
{
    m_deviceName = name;
    // m_runningName is copied from this only by start, so a running link keeps its old name until
    // restarted. Role and mode behave the same way.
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
    // 0 while nothing is listening.
    return m_listener ? m_listener->serverPort() : 0;
}

void VrelLinkEngine::publish()
{
    emit changed();
}

// ---- account preparation ------------------------------------------------------------

void VrelLinkEngine::prepareAccount()
{
    // Only one preparation runs at a time, and none runs while the link is running.
    if (m_isRunning || m_preparingAccount)
        return;
    m_preparingAccount = true;
    m_errorMessage.reset();
    m_status = text("Checking this device's signed-in account…");
    m_listenerStatus = text("Waiting for account verification");
    m_discoveryStatus = text("Waiting for account verification");
    // Marks this run. A later prepareAccount or stop replaces the token, and the older run then
    // drops its results after its next await.
    m_accountStartToken = QUuid::createUuid();
    publish();
    runAccountPreparation(m_accountStartToken);
}

QCoro::Task<void> VrelLinkEngine::runAccountPreparation(QUuid token)
{
    // The engine may be destroyed or restarted during either await, so self and the token are
    // checked after each one.
    QPointer<VrelLinkEngine> self(this);
    std::optional<VrelV2LinkCredential> material;
    QString failure;
    try {
        QCoro::Task<VrelV2LinkCredential> pending = m_account.deviceCredential();
        material = co_await std::move(pending);
    } catch (const Error& error) {
        failure = error.message();
    } catch (const std::exception&) {
        // Any other exception is reported as an invalid account response.
        failure = VrelV2AccountError::invalidResponse().message();
    }
    // The engine is gone or this run was superseded, so nothing more is done.
    if (!self || m_accountStartToken != token)
        co_return;
    if (!material) {
        failPreparation(failure);
        co_return;
    }
    const std::optional<QString> accountID = m_account.accountID();
    const std::optional<QString> deviceID = m_account.deviceID();
    // The credential is of no use without both IDs.
    if (!accountID || !deviceID) {
        failPreparation(VrelV2AccountError::invalidResponse().message());
        co_return;
    }
    m_accountCredential = material->credential;
    m_accountID = *accountID;
    // The account's device ID replaces the local one for this run only; it is not written to
    // settings.
    m_localDeviceID = *deviceID;
    m_roomCode = material->pairingSecret;
    // The credential object is dropped once its parts have been copied out.
    material.reset();
    m_mode = VrelLinkMode::nearbyAllowed;
    // The receiving storage of this account is chosen here; its receipts are
    // listed (and abandoned staging removed) off the main thread.
    m_fileStorage = std::make_shared<VrelLinkFileStorage>(
        canonicalStorageURL(m_storageBaseRoot + QStringLiteral("/Accounts/") + sha256HexText(m_accountID->toUtf8()))
            + QStringLiteral("/Received"),
        m_accountID);
    // The new storage folder is named by the SHA-256 hex of the account ID, so each account
    // receives into its own place. The old list is cleared before the new one loads.
    m_receivedFiles.clear();
    // The files already received are listed before the engine starts.
    QCoro::Task<void> listing = loadReceivedFiles(m_fileStorage);
    co_await std::move(listing);
    if (!self || m_accountStartToken != token)
        co_return;
    // If the signed-in account changed during the listing, preparation ends without starting.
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

void VrelLinkEngine::start()
{
    if (m_isRunning)
        return;
    // Without a valid normalized code nothing starts, and only the error is published.
    const std::optional<QString> room = VrelLinkKeys::normalizedRoomCode(m_roomCode);
    if (!room) {
        m_errorMessage = text("Use the same room code on every device: 12–64 letters or numbers.");
        publish();
        return;
    }
    m_roomCode = *room;
    m_runningRoom = *room;
    m_runningMode = m_mode;
    // All three secrets derive from the normalized room; stop wipes them again.
    m_preSharedKey = VrelLinkKeys::preSharedKey(m_runningRoom);
    m_preSharedKeyIdentity = VrelLinkKeys::preSharedKeyIdentity(m_preSharedKey);
    m_roomKey = VrelLinkKeys::roomAdmissionKey(m_runningRoom);

    // The name is trimmed and cut to maximumNameCharacters graphemes. An empty result takes the
    // platform name.
    m_runningName = truncatedToGraphemes(m_deviceName.trimmed(), VrelLinkPeer::maximumNameCharacters);
    if (m_runningName.isEmpty())
        m_runningName = m_platformName;
    m_deviceName = m_runningName;
    m_runningRole = m_role;
    // Only the values actually used for this run are saved.
    m_settings.setString(QString::fromLatin1(kNameKey), m_deviceName);
    m_settings.setString(QString::fromLatin1(kRoleKey), rawValue(m_runningRole));
    m_settings.setString(QString::fromLatin1(kModeKey), rawValue(m_runningMode));
    m_errorMessage.reset();

    // If no listener can be made, the derived secrets are wiped and the engine stays stopped.
    // m_isRunning is never set in that case.
    if (!listen()) {
        m_errorMessage = text("Could not create a local connection listener. Try starting again.");
        m_runningRoom.clear();
        cleanseSecret(m_preSharedKey);
        cleanseSecret(m_roomKey);
        publish();
        return;
    }
    advertise();

    m_isRunning = true;
    m_status = text("Discovering your signed-in nearby devices.");
    // The listener is ready as soon as it listens; publication follows.
    m_listenerStatus = text("Listener ready · waiting for service publication");
    startBrowser();

    // A non-positive interval runs no watchdog at all, so no expiry, timeout or redial checks
    // happen.
    if (m_options.watchdogIntervalMs > 0) {
        m_timer = std::make_unique<QTimer>();
        m_timer->setTimerType(Qt::PreciseTimer);
        m_timer->setInterval(m_options.watchdogIntervalMs);
        connect(m_timer.get(), &QTimer::timeout, this, &VrelLinkEngine::watchdogTick);
        m_timer->start();
    }
    publish();
}

// Clears the back-off and supersedes any running account preparation through a new token, then
// tells the owner about each connected peer before the rows go.
void VrelLinkEngine::stop()
{
    m_nearbyRetry.failures.clear();
    m_accountStartToken = QUuid::createUuid();
    m_preparingAccount = false;

    // A copy is walked so a callback cannot change the list under the loop.
    const QList<VrelLinkPeer> rows = m_peers;
    for (const VrelLinkPeer& row : rows) {
        if (row.isConnected && onSessionPeerDisconnected)
            onSessionPeerDisconnected(row.id);
    }
    finishTest(text("Cancelled: connections stopped"), false);
    stopFileTransfer(text("Connections stopped. The camera original is retained."), false);
    m_expectedOriginals.clear();
    // Given-up transfers stay given up across a restart: the request may
    // still reach the camera, whose offer then comes on the new session.
    m_accountCredential.reset();
    m_accountID.reset();

    m_isRunning = false;
    m_timer.reset();
    m_browser.reset();
    m_advertisement.reset();
    m_listener.reset();

    // Sessions are moved out first, so anything reached while closing them finds m_sessions empty.
    // Unlike disconnectSession, this touches no rows and records no back-off; the rows are cleared
    // below.
    std::map<QUuid, SessionPtr> sessions;
    sessions.swap(m_sessions);
    for (auto& [token, session] : sessions) {
        session->previewRelay->invalidate();
        if (session->framePump)
            session->framePump->stop();
        session->legacyH264Sender.reset();
        session->closeSocket();
    }
    sessions.clear();

    m_endpoints.clear();
    m_lastReceiveStart.clear();
    m_peers.clear();
    m_runningRoom.clear();
    // The secrets are cleansed, not merely cleared, as the listen failure in start does too.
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
    // Only a running engine pauses. The sleep message then replaces stop's status.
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

// Dials only while running, with no measurement or transfer holding the link, a free slot, no
// connected row for the peer, a known endpoint and no session already aimed at this peer.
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
    // From here the session owns the socket, which goes through closeSocket or the session
    // destructor.
    auto* socket = new VrelLinkTlsSocket();
    if (VrelLinkPeer* existing = peerRow(peerID)) {
        existing->connectionState = text("Connecting securely…");
        publish();
    }
    SessionPtr session = makeSession(socket, true, peerID);
    installSession(session);
    // The connect starts after the session is installed, so the socket's signals already reach the
    // engine's handlers.
    socket->connectToHost(endpoint->address, endpoint->port);
    socket->setLiveness(livenessIdleSeconds, livenessIntervalSeconds, livenessProbes, livenessTimeoutMs);
    const std::weak_ptr<VrelLinkSession> weak = session;
    // The session is ended only if it is still registered and its socket still has not connected.
    // A session that ended or connected earlier is left alone.
    QTimer::singleShot(m_options.connectTimeoutMs, this, [this, weak]() {
        SessionPtr live = registered(weak);
        if (live && live->socket && !live->socket->isConnected())
            disconnectSession(live, text("Secure connection failed · Connection timed out"));
    });
}

VrelLinkEngine::SessionPtr VrelLinkEngine::makeSession(VrelLinkTlsSocket* socket, bool outbound,
                                                       std::optional<QString> expectedPeerID)
{
    // Each session gets a fresh random nonce, which is sent in its challenge.
    const QString nonce = QString::fromLatin1(base64Encode(secureRandomBytes(linkengine::kNonceBytes)));
    auto session =
        std::make_shared<VrelLinkSession>(socket, outbound, std::move(expectedPeerID), nonce, m_clock.uptime());
    // The session's I/O queue belongs to the engine's thread.
    session->ioQueue = std::make_shared<KavroLinkThreadQueue>(thread());
    session->connection = std::make_shared<VrelLinkSocketConnection>(socket, session->ioQueue);
    // The relay reads the engine's clock, which outlives every session.
    session->previewRelay = KavroLinkPreviewRelay::create(
        session->connection, session->ioQueue, std::shared_ptr<const Clock>(&m_clock, [](const Clock*) {}));
    return session;
}

void VrelLinkEngine::installSession(const SessionPtr& session)
{
    // Keyed by the session's token. From here on registered() finds the session.
    m_sessions[session->token] = session;
    session->previewRelay->setSuspended(false);
    QPointer<VrelLinkEngine> self(this);
    const std::weak_ptr<VrelLinkSession> weak = session;
    // The relay may report a failure from another thread, so the disconnect is queued to the
    // engine's thread and runs only if the session is still registered.
    session->previewRelay->setOnSendFailure([self, weak]() {
        QMetaObject::invokeMethod(
            self.data(),
            [self, weak]() {
                if (SessionPtr live = self ? self->registered(weak) : nullptr)
                    self->disconnectSession(live, text("Preview sending failed"));
            },
            Qt::QueuedConnection);
    });
    // A session without a socket is registered but not wired.
    if (session->socket)
        wireSocket(session);
}

// ---- connections -----------------------------------------------------------------------------

void VrelLinkEngine::wireSocket(const SessionPtr& session)
{
    VrelLinkTlsSocket* socket = session->socket;
    QPointer<VrelLinkEngine> self(this);
    // An outbound socket offers the room identity and key. Once stop has wiped the key it offers
    // none, and the handshake fails.
    if (session->outbound) {
        socket->setClientKey([self]() -> std::optional<VrelLinkTlsSocket::PreSharedKey> {
            if (!self || self->m_preSharedKey.isEmpty())
                return std::nullopt;
            return VrelLinkTlsSocket::PreSharedKey{self->m_preSharedKeyIdentity, self->m_preSharedKey};
        });
    } else {
        socket->setServerKey([self](const QByteArray& identity) -> std::optional<QByteArray> {
            // Only a client that names this room's identity gets the key; any
            // other identity gets none and the handshake fails.
            if (!self || self->m_preSharedKey.isEmpty() || !constantTimeEquals(identity, self->m_preSharedKeyIdentity))
                return std::nullopt;
            return self->m_preSharedKey;
        });
    }
    const std::weak_ptr<VrelLinkSession> weak = session;
    connect(socket, &VrelLinkTlsSocket::encrypted, this, [this, weak]() { handleEncrypted(weak); });
    const std::shared_ptr<VrelLinkSocketConnection> connection = session->connection;
    // Reads and writes go straight to the connection. The connection is captured rather than the
    // session, so these lambdas do not keep the session alive.
    connect(socket, &VrelLinkTlsSocket::readyRead, this, [connection]() { connection->readable(); });
    connect(socket, &VrelLinkTlsSocket::bytesWritten, this, [connection]() { connection->bytesWritten(); });
    // Handshake failures and TLS alerts arrive here too.
    connect(socket, &VrelLinkTlsSocket::errorOccurred, this, [this, weak]() { handleSocketError(weak); });
    connect(socket, &VrelLinkTlsSocket::disconnected, this, [this, weak]() { handleSocketDisconnected(weak); });
}

// A slot is taken by every outbound session from its dial, and by an inbound one only once it is
// ready. For example, two pending dials, one ready inbound and one handshaking inbound use 3
// slots.
int VrelLinkEngine::slotCount() const
{
    return int(std::count_if(m_sessions.begin(), m_sessions.end(),
                             [](const auto& entry) { return entry.second->ready || entry.second->outbound; }));
}

// True only if the map entry under this token is this very object. A session removed by
// disconnectSession or stop therefore reads as unregistered.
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
    // Marks the handshake as done. From here socket errors and disconnects end the session through
    // the connection and the pump.
    session->ready = true;
    describePath(session);
    VrelLinkMessage challenge;
    challenge.type = QStringLiteral("challenge");
    challenge.version = VrelLinkMessage::protocolVersion;
    challenge.deviceID = m_localDeviceID;
    challenge.nonce = session->localNonce;
    // Sending may already have disconnected the session, so registration is checked before the
    // pump starts.
    sendLinkMessage(challenge, session);
    if (isRegistered(session.get()))
        startFramePump(session);
}

// At most one pump per session.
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
        // With the engine gone, the frame is refused with completion(false).
        if (!self) {
            completion(false);
            return;
        }
        QMetaObject::invokeMethod(
            self.data(),
            [self, weak, frame = std::move(frame), completion = std::move(completion)]() mutable {
                if (self)
                    self->receiveFrame(std::move(frame), weak, std::move(completion));
                else
                    completion(false);
            },
            Qt::QueuedConnection);
    });
    // A pump failure disconnects the session on the engine's thread, provided it is still
    // registered.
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

void VrelLinkEngine::receiveFrame(QByteArray body, const std::weak_ptr<VrelLinkSession>& weak,
                                  std::function<void(bool)> completion)
{
    SessionPtr session = registered(weak);
    if (!session) {
        completion(false);
        return;
    }
    // The pump hands the next frame over only once the previous one was
    // taken, so the buffer is empty then unless bytes came in another way;
    // the frame is kept whole instead of being copied in and out again.
    if (session->buffer.isEmpty() && !session->wholeFrame) {
        session->wholeFrame = std::move(body);
    } else {
        QByteArray length(VrelLinkFrame::kLengthBytes, Qt::Uninitialized);
        qToBigEndian<quint32>(quint32(body.size()), length.data());
        session->buffer.append(length);
        session->buffer.append(body);
    }
    // The completion is held until the frame has been processed. If draining pauses for original
    // writes, it stays held and the pump reads no further.
    session->pendingFrameCompletion = std::move(completion);
    resumeReceiving(session);
}

void VrelLinkEngine::resumeReceiving(const SessionPtr& session)
{
    const bool proceed = drainReceiveBuffer(session);
    // Still waiting for original-file writes, so the stored completion is kept for a later resume.
    if (proceed && session->waitingForWrites)
        return;
    // Reading ends for good; a session still registered must not hang
    // unread until its credential expires.
    if (!proceed && isRegistered(session.get()))
        disconnectSession(session, text("Connection ended"));
    // exchange clears the stored completion before calling it, so a re-entrant resume cannot call
    // it twice.
    if (std::function<void(bool)> completion = std::exchange(session->pendingFrameCompletion, nullptr))
        completion(proceed);
}

void VrelLinkEngine::handleSocketError(const std::weak_ptr<VrelLinkSession>& weak)
{
    SessionPtr session = registered(weak);
    if (!session || !session->socket)
        return;
    // Once ready, the error is passed on as the end of the stream. The flag is true for any error
    // other than a remote close.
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
    // A ready session ends through its connection and pump; one still handshaking is disconnected
    // here.
    if (session->ready) {
        session->connection->ended(false);
        return;
    }
    disconnectSession(session, text("Disconnected"));
}

// Names the path by the interfaces that carry the socket's local address. Wi-Fi takes priority
// over Ethernet, then loopback, then other. For example, a local address on a Wi-Fi interface
// wlan0 gives "Wi-Fi; direct vs router not confirmed · interfaces: wlan0 (wifi)".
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
            // Tolerant conversion lets an IPv4-mapped IPv6 local address match its IPv4 entry.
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
    // A loopback address that no listed interface carries is still named lo.
    if (interfaces.isEmpty() && local.isLoopback()) {
        interfaces.append(QStringLiteral("lo (loopback)"));
        types.append(QNetworkInterface::Loopback);
    }
    // Sorting keeps the text stable, so setObservedPath publishes only real changes.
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
    // Unregistered sessions and unchanged text do nothing, which avoids a publish for each
    // duplicate.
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
    // A payload the frame encoder rejects is dropped, and its completion is never called.
    if (std::optional<QByteArray> frame = VrelLinkFrame::encode(kind, payload))
        sendWholeFrame(std::move(*frame), session, std::move(completion));
}

void VrelLinkEngine::sendWholeFrame(QByteArray frame, const SessionPtr& session, std::function<void()> completion)
{
    if (!isRegistered(session.get()))
        return;
    QPointer<VrelLinkEngine> self(this);
    const std::weak_ptr<VrelLinkSession> weak = session;
    // The callback may run on another thread. Both paths recheck registration before acting, and a
    // failed send disconnects the session.
    session->connection->send(std::move(frame), [self, weak, completion = std::move(completion)](bool failed) {
        auto finish = [self, weak, failed, completion]() {
            SessionPtr live = self ? self->registered(weak) : nullptr;
            if (!live)
                return;
            if (failed)
                self->disconnectSession(live, text("Sending failed"));
            else if (completion)
                completion();
        };
        // The connection completes from its session queue, never inside a
        // send: on the engine's own thread the outcome is taken at once (a
        // streamed original waits for it before its next block).
        if (self && QThread::currentThread() == self->thread())
            finish();
        else
            QMetaObject::invokeMethod(self.data(), std::move(finish), Qt::QueuedConnection);
    });
}

// A message that fails to encode is not sent, and the session goes on.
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

// Bytes that come this way fill the buffer, so receiveFrame then falls back to appending
// length-prefixed copies.
bool VrelLinkEngine::receiveBytes(const SessionPtr& session, QByteArrayView bytes)
{
    if (!isRegistered(session.get()))
        return false;
    session->buffer.append(bytes.data(), bytes.size());
    return drainReceiveBuffer(session);
}

// Loops until more bytes are needed, original writes must finish first, or the session has ended.
// Returns true to keep reading and false once the session was disconnected.
bool VrelLinkEngine::drainReceiveBuffer(const SessionPtr& session)
{
    session->waitingForWrites = false;
    for (;;) {
        // Too many original blocks are still being written, so cutting stops until some of them
        // finish.
        if (session->originalWrites >= VrelLinkSession::kMaximumOriginalWrites) {
            session->waitingForWrites = true;
            return true;
        }
        // The frame the pump handed over whole comes first (the buffer is
        // empty then); its length was checked by the pump.
        const VrelLinkFrame::Cut cut = session->wholeFrame ? VrelLinkFrame::Cut{VrelLinkFrame::Cut::Status::frame,
                                                                                *session->wholeFrame, 0}
                                                           : VrelLinkFrame::next(session->buffer);
        // An incomplete frame: keep reading.
        if (cut.status == VrelLinkFrame::Cut::Status::needMore) {
            return true;
        }
        // A length the frame format rejects ends the session.
        if (cut.status == VrelLinkFrame::Cut::Status::invalidLength) {
            disconnectSession(session, text("Invalid test message"));
            return false;
        }
        // Any other frame waits until every block before it is written, so a
        // message (the end of the transfer above all) sees them all.
        if (session->originalWrites > 0
            && (cut.body.isEmpty() || quint8(cut.body.front()) != VrelLinkFrame::originalData)) {
            session->waitingForWrites = true;
            return true;
        }
        QByteArray body;
        if (session->wholeFrame) {
            body = std::move(*session->wholeFrame);
            session->wholeFrame.reset();
        } else {
            body = cut.body.toByteArray();
            session->buffer.remove(0, cut.consumed);
        }
        const qsizetype length = body.size();
        // The first byte is the kind and the rest is the payload. An empty body gets kind 0 and an
        // empty payload, since the slice starts at min(1, length), and kind 0 then falls to the
        // unknown-message case.
        const quint8 kind = body.isEmpty() ? 0 : quint8(body[0]);
        const QByteArrayView payload = QByteArrayView(body).sliced(std::min<qsizetype>(1, length));
        switch (kind) {
        case VrelLinkFrame::json: {
            // The limit counts the whole body, including the kind byte.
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
            // The original's block takes the whole body, so it is passed on without another copy.
            if (!receiveOriginalData(std::move(body), session))
                return false;
            break;
        case VrelLinkFrame::jpegPreview: {
            std::optional<JPEGPreviewPacket> packet;
            // A JPEG preview counts only from the session that is currently verified for its peer
            // and supports session control. Otherwise the packet stays empty and the session ends.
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
            // The same rule as the JPEG case, plus H.264 support on the session.
            if (!session->peerID || !session->supportsSessionControl || !session->supportsH264Preview
                || verifiedSessionPtr(*session->peerID).get() != session.get()) {
                disconnectSession(session, text("Unauthenticated H.264 preview"));
                return false;
            }
            const QString peer = *session->peerID;
            const std::optional<VrelV2H264PreviewAdmission::PacketOutcome> outcome =
                session->h264Incoming.admitPacket(payload);
            // A packet the admission rejects resets its state. If the payload holds at least 36
            // bytes and they parse as a UUID, a keyframe is requested for that project. continue
            // then moves to the next frame without the registration check below.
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
            // Stale packets are dropped without any action.
            case VrelV2H264PreviewAdmission::Outcome::stale:
                break;
            }
            break;
        }
        default:
            disconnectSession(session, text("Unknown test message"));
            return false;
        }
        // Any handler above may have disconnected the session, and then reading stops.
        if (!isRegistered(session.get()))
            return false;
    }
}

// ---- sending -----------------------------------------------------------------------------

void VrelLinkEngine::sendSessionMessage(const VrelV2PeerMessage& message, const QString& peerID)
{
    // An invalid message, an unverified peer or a session without session control all throw
    // unverifiedPeer.
    const SessionPtr session = message.isValid() ? verifiedSessionPtr(peerID) : nullptr;
    if (!session || !session->supportsSessionControl)
        throw VrelV2PeerFailure::unverifiedPeer();
    VrelLinkMessage wrapped;
    wrapped.type = QStringLiteral("session");
    wrapped.sessionMessage = message;
    // An over-long measured form throws before anything is sent.
    if (wrapped.measuringForm().size() > VrelLinkMessage::maximumMeasuredBytes)
        throw VrelV2PeerFailure::oversized();
    // Marks that losing this connection may lose session messages, which disconnectSession reports
    // through onSessionMessagesLost.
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
    // Without a ticket from the relay nothing is sent. The ticket is completed once the frame has
    // been written.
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
    // Each session has one legacy sender. A different project replaces it, and the old one is
    // removed from the relay.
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
    // The completion is posted to the engine's thread; when no completion is given, nothing is
    // posted.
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
    // Same account and same device mean nothing to do. Otherwise previews stop and the owner hears
    // every connected peer as disconnected, while sessions and rows stay until the watchdog sees
    // the changed identity and stops the engine.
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
    // Any change of the signed-in account or device, or a missing device ID, stops the link.
    if (accountID != m_accountID || !deviceID || *deviceID != m_localDeviceID) {
        stop();
        return;
    }
    const qint64 wall = wallSeconds();
    // Snapshots are walked because disconnectSession erases from m_sessions.
    std::map<QUuid, SessionPtr> snapshot = m_sessions;
    for (const auto& [token, session] : snapshot) {
        // Credential expiry is compared with wall-clock seconds; the age limits below use uptime.
        if (session->accountCredentialExpiry && *session->accountCredentialExpiry <= wall)
            disconnectSession(session, text("Device credential expired; reconnect online"));
    }
    const double now = m_clock.uptime();
    snapshot = m_sessions;
    for (const auto& [token, session] : snapshot) {
        const double age = now - session->createdAt;
        // A session with no hello after handshakeLimitSeconds ends, as does an inbound one that is
        // still not encrypted after pendingLimitSeconds.
        if ((!session->receivedHello && age > handshakeLimitSeconds)
            || (!session->outbound && !session->ready && age > pendingLimitSeconds))
            disconnectSession(session,
                       text("Secure connection timed out · compare account IDs and check the local network"));
    }
    // Dialling comes after the expired and stale sessions were removed, so their slots are free
    // again.
    dialAvailablePeers();
    checkFileTransferTimeouts(m_clock.uptime());
    checkTestTimeouts(m_clock.uptime());
}

// Only the registered object under its token is removed, so a second call for the same session
// returns here.
void VrelLinkEngine::disconnectSession(const SessionPtr& session, const QString& reason)
{
    const auto it = m_sessions.find(session->token);
    if (it == m_sessions.end() || it->second != session)
        return;
    // Erased first, so the cleanup below and any callbacks it triggers see the session as
    // unregistered.
    m_sessions.erase(it);
    session->previewRelay->invalidate();
    if (session->framePump)
        session->framePump->stop();
    session->legacyH264Sender.reset();
    endFileTransferWithSession(*session, reason);
    if (m_test && m_test->sessionToken == session->token)
        finishTest(reason, false, session->path);
    m_lastReceiveStart.remove(session->token);
    session->closeSocket();

    // The verified peer ID, or for a dial not yet verified, the ID that was dialled.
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
    // A duplicate-connection close is not a failure and adds no back-off.
    if (reason != text(linkengine::kDuplicateConnection))
        m_nearbyRetry.recordFailure(*peer, m_clock.uptime());
    // A connection that never became ready (a dial to a stale record, a
    // refused or timed-out connect, another room's key) lost no peer: it
    // counts toward the back-off and shows on the row only.
    if (session->ready && onSessionPeerDisconnected)
        onSessionPeerDisconnected(*peer);
    markPeerDisconnected(*peer, reason);
}

// Clears the connection and every capability flag. The row stays available if the peer's endpoint
// is still known.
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
