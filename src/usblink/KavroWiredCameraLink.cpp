/*
 * Keeps one verified connection to a camera device over either a socket from the usbmux helpers or
 * a TCP route through a USB network interface. start() fetches a device credential and builds this
 * side's Hello, then scans: usbmux attempts run on the I/O queue, and failing those a USB network
 * route is chosen. Each connection exchanges Hello and Proof frames, checked against the account,
 * before control, preview and original frames are accepted. m_generation is replaced on every stop
 * and disconnect, and each queued callback compares the value it captured, so work meant for an
 * earlier connection is dropped. Replies to request() are matched to m_pending waiters, while
 * writes go through the network socket or a write queue on a duplicated descriptor.
 */
#include "usblink/KavroWiredCameraLink.h"

#include "account/VrelV2Account.h"
#include "account/VrelV2DeviceTrust.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "platform/ComputerName.h"
#include "protocol/JPEGPreviewPacket.h"
#include "protocol/VrelV2PeerFailure.h"
#include "usblink/KavroWiredLinkRole.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QMetaObject>
#include <QtCore/QScopedValueRollback>

#include <cerrno>
#include <climits>
#include <cmath>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro {

namespace {

// Status texts published through setStatus; kVerificationFailed and kSetupFailed are prefixes that
// get an error description appended.
const QString kNotConnected = QStringLiteral("USB camera is not connected.");
const QString kWaiting = QStringLiteral("Waiting for a same-account USB camera.");
const QString kPlugIn = QStringLiteral("Plug in an unlocked iPhone/iPad in Camera mode. USB hotspot also works.");
// The phone asks the user to trust the computer; this one is no Mac.
const QString kEnableHotspot = QStringLiteral(
    "For USB, enable Personal Hotspot on the iPhone, Trust this computer, and open Kavro Vrel in Camera mode.");
const QString kConnectingNetwork = QStringLiteral("Connecting through the USB network…");
const QString kVerifying = QStringLiteral("Verifying the connected device…");
const QString kRouteUnavailable = QStringLiteral("The USB network route is unavailable.");
const QString kVerificationFailed = QStringLiteral("USB verification failed: ");
const QString kDisconnected = QStringLiteral("USB disconnected. Camera originals are retained.");
const QString kSetupFailed = QStringLiteral("USB setup: ");
const QString kRejected = QStringLiteral("USB camera rejected the action.");
// Both sides' nonces have this length; a peer Hello whose nonce has any other length is refused.
constexpr qsizetype kNonceLength = 32;

QString describe(const std::exception& error)
{
    // The project's own Error gives its message; any other exception gives what().
    if (const auto* own = dynamic_cast<const Error*>(&error))
        return own->message();
    return QString::fromLocal8Bit(error.what());
}

// Runs `fn` on the main thread, from any thread. `fn` checks the link
// itself (through a QPointer it carries), since the link may be gone by then.
template <typename Fn>
void onMainThread(Fn fn)
{
    // Posted to the application object rather than the link, so it runs even after the link is
    // destroyed; hence the QPointer check inside fn.
    QMetaObject::invokeMethod(QCoreApplication::instance(), std::move(fn), Qt::QueuedConnection);
}

// Awaits the camera router's handler; its errors stay with the router.
QCoro::Task<void> runPacketHook(std::function<QCoro::Task<void>(VrelV2PeerMessage, QString)> hook,
    VrelV2PeerMessage message, QString peerID)
{
    try {
        // The hook arrives as a copy, so it stays callable even if onPacket is replaced meanwhile.
        auto task = hook(std::move(message), std::move(peerID));
        co_await task;
    } catch (...) {
    }
}

} // namespace

// A socket descriptor shared by the main thread and the work queued for it.
// The main thread shuts it down to wake a blocked read; whoever lets go of it
// last closes it, so a stale read can never meet a reused descriptor number.
class KavroWiredCameraLink::Descriptor {
public:
    // Takes ownership of fd, which the destructor closes.
    explicit Descriptor(int fd)
        : m_fd(fd)
    {
    }
    // Runs only when the last shared_ptr holder lets go, so a read still running on the I/O queue
    // keeps the number reserved.
    ~Descriptor() { ::close(m_fd); }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int fd() const { return m_fd; }
    // Shutdown leaves the number open but makes a blocked read return, which ends the read loop.
    void shutdown() const { ::shutdown(m_fd, SHUT_RDWR); }

private:
    int m_fd;
};

KavroWiredCameraLink::Hello KavroWiredCameraLink::Hello::fromJson(const JsonReader& reader)
{
    Hello hello;
    hello.credential = reader.read<QString>("credential");
    hello.nonce = reader.read<QByteArray>("nonce");
    hello.name = reader.read<QString>("name");
    // capabilities may be absent; the other three fields use read rather than readOptional.
    hello.capabilities = reader.readOptional<QList<QString>>("capabilities");
    return hello;
}

void KavroWiredCameraLink::Hello::toJson(JsonWriter& writer) const
{
    writer.write("credential", credential);
    writer.write("nonce", nonce);
    writer.write("name", name);
    writer.write("capabilities", capabilities);
}

KavroWiredCameraLink::Proof KavroWiredCameraLink::Proof::fromJson(const JsonReader& reader)
{
    return Proof { reader.read<QByteArray>("signature") };
}

void KavroWiredCameraLink::Proof::toJson(JsonWriter& writer) const
{
    writer.write("signature", signature);
}

// Delegates with default Options; the second constructor fills in every unset member.
KavroWiredCameraLink::KavroWiredCameraLink(VrelV2Account& account, KavroWiredLinkRole& role, const Clock& clock,
    QObject* parent)
    : KavroWiredCameraLink(account, role, clock, Options {}, parent)
{
}

KavroWiredCameraLink::KavroWiredCameraLink(VrelV2Account& account, KavroWiredLinkRole& role, const Clock& clock,
    Options options, QObject* parent)
    : QObject(parent)
    , m_account(account)
    , m_role(role)
    , m_clock(clock)
    , m_options(std::move(options))
    , m_status(kNotConnected)
    , m_generation(QUuid::createUuid())
    , m_writeQueue(std::make_unique<SerialQueue>(QString::fromLatin1(writeQueueName)))
    , m_ioQueue(std::make_unique<SerialQueue>(QString::fromLatin1(ioQueueName)))
{
    // Each option left empty falls back to the Linux implementation or the built-in function.
    if (!m_options.sandboxed)
        m_options.sandboxed = &KavroWiredCameraLink::isSandboxed;
    if (!m_options.computerName)
        m_options.computerName = &kavro::computerName;
    if (!m_options.interfaceSource)
        m_options.interfaceSource = std::make_shared<LinuxNetworkInterfaceSource>();
    if (!m_options.pathSource)
        m_options.pathSource = std::make_shared<LinuxNetworkPathSource>();
    if (!m_options.validateOriginal)
        m_options.validateOriginal = &validatePlayableOriginal;
    m_retryTimer.setSingleShot(true);
    // A timeout left over from an earlier connection finds another generation and does nothing.
    QObject::connect(&m_retryTimer, &QTimer::timeout, this, [this] {
        if (m_running && m_retryGeneration == m_generation)
            scan(m_retryGeneration);
    });
    QObject::connect(&m_account, &VrelV2Account::changed, this, [this] { followAccount(); });
    QObject::connect(&m_role, &KavroWiredLinkRole::changed, this, [this] { followRole(); });
}

KavroWiredCameraLink::~KavroWiredCameraLink()
{
    // Marked not running first, so any callback still arriving takes no action.
    m_running = false;
    m_retryTimer.stop();
    if (m_pathMonitor)
        m_pathMonitor->cancel();
    cancelConnection();
    // Wakes a blocked read; the queues then finish their running item.
    closeDescriptor();
    // No caller is left waiting on a link that is gone.
    failPending();
    clearIncoming();
    // The queues shut down last, after the descriptor shutdown has woken a blocked read.
    m_ioQueue->shutdown();
    m_writeQueue->shutdown();
}

int KavroWiredCameraLink::fd() const
{
    // -1 when no usbmux descriptor is held, including while the USB network socket is in use.
    return m_descriptor ? m_descriptor->fd() : -1;
}

// ---- published fields -----------------------------------------------------------------

void KavroWiredCameraLink::setPeer(std::optional<KavroWiredPeer> peer)
{
    if (m_peer == peer)
        return;
    m_peer = std::move(peer);
    emit changed();
}

void KavroWiredCameraLink::setStatus(const QString& status)
{
    if (m_status == status)
        return;
    m_status = status;
    emit changed();
}

void KavroWiredCameraLink::setOriginalTransferProgress(std::optional<VrelLinkFileProgress> progress)
{
    // Only a change from none to none is skipped; any new progress value emits changed, even an
    // equal one.
    if (!m_originalTransferProgress && !progress)
        return;
    m_originalTransferProgress = std::move(progress);
    emit changed();
}

void KavroWiredCameraLink::setUsesUSBNetwork(bool uses)
{
    if (m_usesUSBNetwork == uses)
        return;
    m_usesUSBNetwork = uses;
    emit changed();
}

QString KavroWiredCameraLink::initialStatus()
{
    return kNotConnected;
}

// ---- starting and stopping ------------------------------------------------------------

QCoro::Task<void> KavroWiredCameraLink::start()
{
    const std::optional<VrelV2Account::Session> session = m_account.session();
    // Without a session nothing changes, not even a running link.
    if (!session)
        co_return;
    if (m_role.role() != KavroDeviceRole::control) {
        stop();
        co_return;
    }
    // Already running for this account: the current scan and connection carry on.
    if (m_running && m_accountID == session->accountID)
        co_return;
    stop();
    // stop() bumps m_startTicket, so a stop during the fetch leaves this copy stale; with ticket 3
    // captured and a stop making it 4, the fetch result is dropped.
    const quint64 ticket = m_startTicket;
    QPointer<KavroWiredCameraLink> self(this);
    QString credential;
    try {
        auto fetch = m_account.deviceCredential();
        const VrelV2Account::DeviceCredentialResponse response = co_await fetch;
        credential = response.credential;
    } catch (const std::exception& error) {
        if (self && ticket == m_startTicket)
            setStatus(kSetupFailed + describe(error));
        co_return;
    }
    // A stop or a later start while the credential was fetched wins; so does
    // a change of account or role meanwhile.
    if (!self || ticket != m_startTicket)
        co_return;
    const std::optional<VrelV2Account::Session>& now = m_account.session();
    if (!now || now->accountID != session->accountID || m_role.role() != KavroDeviceRole::control)
        co_return;

    m_accountID = session->accountID;
    removeStagingLeftovers();
    QString name = m_options.computerName();
    // An empty computer name is replaced by a fixed one so the Hello always carries a name.
    if (name.isEmpty())
        name = QStringLiteral("Mac");
    m_hello = Hello { credential, secureRandomBytes(kNonceLength), name, QList<QString> { previewCapability } };
    m_running = true;
    // A fresh generation so nothing queued by an earlier run can act on this one.
    m_generation = QUuid::createUuid();
    setStatus(kWaiting);
    // When sandboxed, scan skips usbmux and goes straight to the USB network route.
    setUsesUSBNetwork(m_options.sandboxed());

    m_pathMonitor = m_options.pathSource->makeMonitor();
    // The monitor's address is captured so updates from a monitor that was since replaced are
    // ignored in handlePathUpdate.
    const NetworkPathMonitor* monitor = m_pathMonitor.get();
    QObject::connect(m_pathMonitor.get(), &NetworkPathMonitor::pathUpdated, this,
        [this, monitor](const QList<NetworkPathInterface>& interfaces) { handlePathUpdate(monitor, interfaces); });
    m_pathMonitor->start();

    scan(m_generation);
}

void KavroWiredCameraLink::stop()
{
    setOriginalTransferProgress(std::nullopt);
    const bool wasRunning = m_running;
    m_running = false;
    // Replacing the generation and bumping the ticket disowns every callback and pending start at
    // once; calling stop() on a stopped link is harmless.
    m_generation = QUuid::createUuid();
    ++m_startTicket;
    m_authenticated = false;
    setPeer(std::nullopt);
    m_previewGate = KavroPreviewSendGate {};
    m_h264PreviewInFlight = false;
    cancelConnection();
    // The monitor is moved out before cancel, so m_pathMonitor is already empty during its
    // cancellation.
    if (auto monitor = std::move(m_pathMonitor))
        monitor->cancel();
    m_interfaces.clear();
    m_usbNetworkInterface.reset();
    m_retryTimer.stop();
    m_scanning = false;
    closeDescriptor();
    m_parser.reset();
    m_afterWrites = nullptr;
    m_remoteHello.reset();
    m_remoteCredential.reset();
    m_hello.reset();
    failPending();
    clearIncoming();
    m_expected.clear();
    // Whether the link runs is published too: the Camera role's screen reads it.
    if (wasRunning)
        emit changed();
}

void KavroWiredCameraLink::followAccount()
{
    // A link left running after sign-out (or for the previous account) would
    // keep presenting that account's device credential in every Hello.
    if (!m_running)
        return;
    const std::optional<VrelV2Account::Session>& session = m_account.session();
    // Stops on sign-out or when the session now belongs to another account.
    if (!session || session->accountID != m_accountID)
        stop();
}

void KavroWiredCameraLink::followRole()
{
    if (m_running && m_role.role() != KavroDeviceRole::control)
        stop();
}

bool KavroWiredCameraLink::isSandboxed()
{
    // The Flatpak sandbox provides this file at the root of the filesystem.
    return QFileInfo::exists(QStringLiteral("/.flatpak-info"));
}

// ---- scanning and connections ------------------------------------------------------------

void KavroWiredCameraLink::handlePathUpdate(const NetworkPathMonitor* monitor,
    const QList<NetworkPathInterface>& interfaces)
{
    // Updates after a stop, or from a monitor other than the current one, are ignored.
    if (!m_running || !monitor || monitor != m_pathMonitor.get())
        return;
    m_interfaces = interfaces;
    scan(m_generation);
}

void KavroWiredCameraLink::scan(const QUuid& generation)
{
    // At most one attempt at a time: nothing happens while a usbmux scan runs or a descriptor or
    // network connection is held.
    if (!m_running || generation != m_generation || m_descriptor || m_connection || m_scanning)
        return;
    if (m_usesUSBNetwork) {
        connectUSBNetwork(generation);
        return;
    }
    m_scanning = true;
    QPointer<KavroWiredCameraLink> self(this);
    // Listing and connecting block, so they run on the I/O queue with copies of the options, port
    // and generation.
    m_ioQueue->post([self, options = m_options.usbmux, port = m_options.devicePort, generation] {
        const int fd = connectUsbmux(options, port);
        onMainThread([self, fd, generation] {
            if (self)
                self->finishUsbmuxAttempt(fd, generation);
            else if (fd >= 0)
                ::close(fd);
        });
    });
}

int KavroWiredCameraLink::connectUsbmux(const UsbmuxOptions& options, quint16 port)
{
    QList<UsbmuxDevice> devices;
    try {
        devices = usbmuxListDevices(options);
    } catch (const std::exception&) {
        return -1; // a failing list counts as no device
    }
    // The first device that accepts the port wins; -1 when the list fails, is empty, or every
    // device refuses.
    for (const UsbmuxDevice& device : devices) {
        try {
            return usbmuxConnect(device.deviceID, port, options);
        } catch (const std::exception&) {
            // this device refused: try the next one
        }
    }
    return -1;
}

void KavroWiredCameraLink::finishUsbmuxAttempt(int fd, const QUuid& generation)
{
    // A result for a stopped or superseded scan is closed rather than adopted.
    if (!m_running || generation != m_generation) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    m_scanning = false;
    if (fd < 0) {
        // No usbmux device answered, so the USB network route is tried next.
        connectUSBNetwork(generation);
        return;
    }
    // Writes pass MSG_NOSIGNAL, so a peer that has gone raises no SIGPIPE.
    m_descriptor = std::make_shared<Descriptor>(fd);
    // Verification state is reset and its timeout started before the Hello goes out and the first
    // read is queued.
    beginVerification();
    sendHello();
    scheduleRead(m_descriptor, generation);
}

// Each work item does one blocking read of up to readLimit bytes. The lambda's descriptor copy
// keeps the number open until the result is back on the main thread. End of stream or a read error
// arrive as nullopt.
void KavroWiredCameraLink::scheduleRead(const std::shared_ptr<Descriptor>& descriptor, const QUuid& generation)
{
    QPointer<KavroWiredCameraLink> self(this);
    m_ioQueue->post([self, descriptor, generation] {
        QByteArray buffer(readLimit, '\0');
        ssize_t count;
        do
            count = ::read(descriptor->fd(), buffer.data(), size_t(buffer.size()));
        while (count < 0 && errno == EINTR);
        std::optional<QByteArray> bytes;
        if (count > 0) {
            buffer.truncate(count);
            bytes = std::move(buffer);
        }
        onMainThread([self, descriptor, generation, bytes = std::move(bytes)] {
            if (self)
                self->handleRead(descriptor, generation, bytes);
        });
    });
}

void KavroWiredCameraLink::handleRead(const std::shared_ptr<Descriptor>& descriptor, const QUuid& generation,
    const std::optional<QByteArray>& bytes)
{
    // Results for an older connection, or for a descriptor since replaced, are dropped.
    if (generation != m_generation || descriptor != m_descriptor)
        return;
    if (!bytes) {
        disconnect(generation); // end of stream or a read failure
        return;
    }
    handleBytes(*bytes);
    // A frame may have ended this connection, so the check repeats before the next read.
    if (generation != m_generation || descriptor != m_descriptor)
        return;
    // The read loop stops here, and m_afterWrites holds its continuation until resumeReceiving
    // runs it.
    if (isReceivingPaused()) {
        // Read on once the staging writes caught up.
        m_afterWrites = [this, descriptor, generation] {
            if (generation == m_generation && descriptor == m_descriptor)
                scheduleRead(descriptor, generation);
        };
        return;
    }
    scheduleRead(descriptor, generation);
}

void KavroWiredCameraLink::connectUSBNetwork(const QUuid& generation)
{
    // With no route, the status tells the user what to set up, and a retry is scheduled for this
    // generation.
    const QList<USBNetworkRoute> routes = usbNetworkRoutes(*m_options.interfaceSource);
    const std::optional<USBNetworkConnection> chosen = chooseUSBNetworkRoute(routes, m_interfaces);
    if (!chosen) {
        setStatus(m_usesUSBNetwork ? kEnableHotspot : kPlugIn);
        scheduleRetry(generation);
        return;
    }
    m_usbNetworkInterface = chosen->interfaceName;
    setStatus(kConnectingNetwork);
    adoptConnection(std::make_unique<KavroUSBNetworkSocket>(chosen->interfaceName, chosen->host, m_options.devicePort));
}

void KavroWiredCameraLink::adoptConnection(std::unique_ptr<KavroUSBNetworkSocket> connection)
{
    // A connection offered while not running, or while one is already held, is cancelled and
    // dropped.
    if (!m_running || m_connection) {
        connection->cancel();
        return;
    }
    m_connection = std::move(connection);
    beginVerification();
    QPointer<KavroWiredCameraLink> self(this);
    // The raw pointer is only compared with m_connection to spot a replaced connection, never
    // dereferenced.
    const KavroUSBNetworkSocket* raw = m_connection.get();
    m_connection->setStateHandler(
        [self, raw, generation = m_generation](KavroUSBNetworkSocket::State state, const std::optional<QString>&) {
            if (self)
                self->handleConnectionState(raw, generation, state);
        });
    // State changes come back by queued calls, so handleConnectionState never runs inside start().
    m_connection->start();
}

void KavroWiredCameraLink::handleConnectionState(const KavroUSBNetworkSocket* connection, const QUuid& generation,
    KavroUSBNetworkSocket::State state)
{
    if (generation != m_generation || connection != m_connection.get())
        return;
    switch (state) {
    case KavroUSBNetworkSocket::State::failed:
    case KavroUSBNetworkSocket::State::cancelled:
        disconnect(generation);
        return;
    case KavroUSBNetworkSocket::State::ready: {
        // Before trusting the connection, the path monitor must still list the chosen interface;
        // otherwise the connection is dropped.
        if (m_usbNetworkInterface) {
            const QList<NetworkPathInterface> available = m_options.pathSource->availableInterfaces();
            const bool offered = std::any_of(available.begin(), available.end(),
                [this](const NetworkPathInterface& candidate) { return candidate.name == *m_usbNetworkInterface; });
            if (!offered) {
                setStatus(kRouteUnavailable);
                disconnect(generation);
                return;
            }
        }
        // The Hello goes out and the receive loop starts only once the socket is ready.
        sendHello();
        receiveNext(generation);
        return;
    }
    case KavroUSBNetworkSocket::State::setup:
    case KavroUSBNetworkSocket::State::preparing:
        return; // a connection that never gets ready meets the verification limit
    }
}

void KavroWiredCameraLink::receiveNext(const QUuid& generation)
{
    // Nothing to receive from once the connection has been released.
    if (!m_connection)
        return;
    QPointer<KavroWiredCameraLink> self(this);
    const KavroUSBNetworkSocket* raw = m_connection.get();
    m_connection->receive(readLimit, [self, raw, generation](const KavroUSBNetworkSocket::Receive& receive) {
        if (self)
            self->handleReceive(raw, generation, receive);
    });
}

void KavroWiredCameraLink::handleReceive(const KavroUSBNetworkSocket* connection, const QUuid& generation,
    const KavroUSBNetworkSocket::Receive& receive)
{
    // A completion for an older connection or generation is ignored.
    if (generation != m_generation || connection != m_connection.get())
        return;
    if (!receive.content.isEmpty())
        handleBytes(receive.content);
    if (generation != m_generation)
        return; // the bytes ended the connection
    // A final chunk can carry both bytes and the end, so the bytes are handled first and the end
    // afterwards.
    const bool ended = receive.isComplete || receive.error;
    const auto next = [this, connection, generation, ended] {
        if (generation != m_generation || connection != m_connection.get())
            return;
        // The end comes after every frame before it was handled.
        if (ended)
            disconnect(generation);
        else
            receiveNext(generation);
    };
    // While the original's writes are at their bound, the next receive or the disconnect waits in
    // m_afterWrites.
    if (isReceivingPaused()) {
        m_afterWrites = next;
        return;
    }
    next();
}

// ---- received bytes, verification and the Hello -------------------------------------------

void KavroWiredCameraLink::handleBytes(const QByteArray& bytes)
{
    m_parser.append(bytes);
    dispatchFrames();
}

void KavroWiredCameraLink::dispatchFrames()
{
    // Guards against re-entry: a frame handler that reaches dispatchFrames again returns here, and
    // the outer loop carries on.
    if (m_dispatching)
        return;
    // m_dispatching returns to false when the function leaves, whether normally or by an
    // exception.
    const QScopedValueRollback dispatching(m_dispatching, true);
    // The loop stops as soon as a frame disconnects or stops the link, which replaces
    // m_generation.
    const QUuid generation = m_generation;
    try {
        // While the incoming original's writes are at their bound the rest
        // stays in the parser; resumeReceiving hands it over later.
        while (generation == m_generation && !isReceivingPaused()) {
            std::optional<CamLinkFrame::Message> frame = m_parser.next();
            if (!frame)
                break;
            handleFrame(*frame);
        }
    } catch (const std::exception& error) {
        // Any exception a frame raises ends this connection with a verification-failed status.
        failConnection(generation, error);
    }
}

bool KavroWiredCameraLink::isReceivingPaused() const
{
    // Paused only while an original is incoming and its queued writes have reached
    // queuedChunkLimit.
    return m_incoming && m_incoming->writing >= queuedChunkLimit;
}

void KavroWiredCameraLink::resumeReceiving()
{
    // Inside the frame loop its caller reads on once the loop ends.
    if (isReceivingPaused() || m_dispatching)
        return;
    const QUuid generation = m_generation;
    dispatchFrames();
    if (generation != m_generation || isReceivingPaused())
        return;
    // The parser is drained and writes are below the bound, so the deferred read or end now runs.
    if (auto next = std::exchange(m_afterWrites, nullptr))
        next();
}

void KavroWiredCameraLink::failConnection(const QUuid& generation, const std::exception& error)
{
    if (generation != m_generation)
        return;
    setStatus(kVerificationFailed + describe(error));
    disconnect(generation);
}

// ---- the frame dispatcher ----------------------------------------------------------------

void KavroWiredCameraLink::handleFrame(const CamLinkFrame::Message& frame)
{
    // With an interceptor set, every frame goes to it and skips every check below.
    if (frameInterceptor) {
        frameInterceptor(frame);
        return;
    }
    if (!m_running)
        throw VrelV2PeerFailure::unverifiedPeer();
    const std::optional<VrelV2Account::Session>& session = m_account.session();
    // The account signed in now must be the one this link started for; otherwise the frame is
    // refused.
    if ((session ? std::optional(session->accountID) : std::nullopt) != m_accountID)
        throw VrelV2PeerFailure::unverifiedPeer();

    const qsizetype size = frame.payload.size();
    // Verified means the Proof checked out and a peer was published.
    const bool verified = m_authenticated && m_peer;
    switch (frame.type) {
    case CamLinkFrameType::control:
        // Control frames need a verified peer and are capped at controlLimit bytes.
        if (!verified || size > controlLimit)
            throw VrelV2PeerFailure::unverifiedPeer();
        handleControl(frame.payload);
        return;
    case CamLinkFrameType::video: {
        if (!verified)
            throw VrelV2PeerFailure::identity();
        std::optional<JPEGPreviewPacket> packet = decodeJPEGPreviewPacket(frame.payload);
        if (!packet)
            throw VrelV2PeerFailure::identity();
        if (onPreview)
            onPreview(packet->projectID, packet->jpeg, m_peer->id);
        return;
    }
    case CamLinkFrameType::h264Preview: {
        if (!verified)
            throw VrelV2PeerFailure::identity();
        std::optional<VrelV2H264PreviewPacket> packet = VrelV2H264PreviewFrame::decodePacket(frame.payload);
        if (!packet || !packet->frame.isValid())
            throw VrelV2PeerFailure::identity();
        if (onH264Preview)
            onH264Preview(packet->projectID, packet->frame, m_peer->id);
        return;
    }
    case CamLinkFrameType::pairHello:
        // Only one Hello per connection, capped at helloLimit bytes.
        if (m_remoteHello || size > helloLimit)
            throw VrelV2PeerFailure::identity();
        handlePeerHello(frame.payload);
        return;
    case CamLinkFrameType::pairResponse:
        // A Proof is refused once authenticated, or above proofLimit bytes.
        if (m_authenticated || size > proofLimit)
            throw VrelV2PeerFailure::identity();
        handlePeerProof(frame.payload);
        return;
    case CamLinkFrameType::fileAck:
        if (!m_authenticated)
            throw VrelV2PeerFailure::unverifiedPeer();
        handleOriginalFrame(frame);
        return;
    case CamLinkFrameType::fileMeta:
        // One original at a time: its chunks carry no transfer of their own.
        if (!m_authenticated || m_incoming || size > fileMetaLimit)
            throw VrelV2PeerFailure::identity();
        handleOriginalFrame(frame);
        return;
    case CamLinkFrameType::fileChunk:
    case CamLinkFrameType::fileDone:
        // Both need an original in progress, which only an accepted
        // announcement starts.
        handleOriginalFrame(frame);
        return;
    default:
        throw VrelV2PeerFailure::identity();
    }
}

void KavroWiredCameraLink::handlePeerHello(const QByteArray& payload)
{
    // A Hello is answered only while this side has its own Hello and an account.
    if (!m_hello || !m_accountID)
        throw VrelV2PeerFailure::identity();
    Hello peer = JsonReader::decode<Hello>(payload);
    // The nonce must be exactly 32 bytes and the name at most nameLimit bytes of UTF-8.
    if (peer.nonce.size() != kNonceLength || peer.name.toUtf8().size() > nameLimit)
        throw VrelV2PeerFailure::identity();
    if (peer.capabilities) {
        if (peer.capabilities->size() > capabilityCountLimit)
            throw VrelV2PeerFailure::identity();
        for (const QString& capability : std::as_const(*peer.capabilities)) {
            if (capability.toUtf8().size() > capabilityLimit)
                throw VrelV2PeerFailure::identity();
        }
    }
    // The peer's credential is checked for this account, at the current time, against the
    // account's issuer key before anything is stored.
    VrelV2DeviceCredential credential =
        VrelV2DeviceTrust::verifyCredential(peer.credential, *m_accountID, m_clock.now(), m_account.issuerKey());
    const std::optional<VrelV2Account::Session>& session = m_account.session();
    if (session && credential.deviceID == session->deviceID)
        throw VrelV2PeerFailure::identity(); // a device never pairs with itself
    const QString receiver = credential.deviceID;
    const QByteArray receiverNonce = peer.nonce;
    m_remoteHello = std::move(peer);
    m_remoteCredential = std::move(credential);
    // The signature covers the peer's device, this side's nonce and the peer's nonce, in that
    // order.
    const QByteArray signature = m_account.signAccountProof(receiver, m_hello->nonce, receiverNonce);
    // Tied to this generation, so a Proof for one phone is never written to the next connection.
    sendLater(m_generation, CamLinkFrameType::pairResponse, JsonWriter::encode(Proof { signature }));
}

void KavroWiredCameraLink::handlePeerProof(const QByteArray& payload)
{
    // The peer's Hello must have been accepted before its Proof.
    if (!m_remoteHello || !m_hello || !m_remoteCredential)
        throw VrelV2PeerFailure::identity(); // a Proof before the peer's Hello
    const std::optional<VrelV2Account::Session>& session = m_account.session();
    if (!session)
        throw VrelV2PeerFailure::identity();
    const Proof proof = JsonReader::decode<Proof>(payload);
    // The mirror of the signature sent in handlePeerHello: the peer signs for this device with its
    // own nonce first and this side's second.
    VrelV2DeviceTrust::verifyAccountProof(
        proof.signature, *m_remoteCredential, session->deviceID, m_remoteHello->nonce, m_hello->nonce);
    // Only past this check do control, preview and original frames pass handleFrame.
    m_authenticated = true;
    setPeer(KavroWiredPeer { m_remoteCredential->deviceID, m_remoteHello->name });
    setStatus((m_usbNetworkInterface ? QStringLiteral("USB network connected · ") : QStringLiteral("USB connected · "))
        + m_remoteHello->name);
}

void KavroWiredCameraLink::handleControl(const QByteArray& payload)
{
    VrelV2PeerMessage message = JsonReader::decode<VrelV2PeerMessage>(payload);
    if (!message.isValid())
        throw VrelV2PeerFailure::identity();
    // A response to a pending request goes to its waiter; any other response falls through to the
    // sender checks below.
    if (message.kind == VrelV2PeerMessage::Kind::response && message.replyTo) {
        if (auto waiter = m_pending.take(*message.replyTo)) {
            // Taken now, so neither the time-out nor a disconnect can end it
            // as well; resumed at the next turn, so the caller's continuation
            // never runs inside this parser loop (and it may send, stop or
            // disconnect as it likes). Not tied to the link: a caller is
            // resumed even when the link has gone by then.
            onMainThread([waiter, message]() mutable {
                if (message.outcome == QStringLiteral("ok"))
                    waiter->resolve(std::move(message));
                else
                    waiter->fail(VrelV2PeerFailure::rejected(message.detail.value_or(kRejected)));
            });
            return;
        }
    }
    const std::optional<VrelV2Account::Session>& session = m_account.session();
    // m_peer is set here, since handleFrame passes control frames only once verified.
    const bool fromPeer = message.controllerID == m_peer->id;
    // A camera this computer controls tells it about its preview under this
    // computer's own identifier.
    const bool ownPreviewNotice = message.kind == VrelV2PeerMessage::Kind::cameraPreview && !message.previewEnabled
        && !message.previewKeyframeRequested && message.previewDetail && session
        && message.controllerID == session->deviceID;
    // Anything else, from neither the verified peer nor this computer's own preview notice, ends
    // the connection.
    if (!fromPeer && !ownPreviewNotice)
        throw VrelV2PeerFailure::identity();
    // The router works on it in a task of its own; the next frame does not
    // wait for it.
    if (onPacket) {
        // Runs at the next turn with copies of the hook, message and peer id.
        QTimer::singleShot(0, this, [hook = onPacket, message = std::move(message), peerID = m_peer->id] {
            runPacketHook(hook, message, peerID);
        });
    }
}

// Run for each new connection; the generation stays as it is, but the verification limit starts
// counting.
void KavroWiredCameraLink::beginVerification()
{
    m_parser.reset();
    m_afterWrites = nullptr;
    m_remoteHello.reset();
    m_remoteCredential.reset();
    m_authenticated = false;
    setPeer(std::nullopt);
    renewHelloNonce();
    setStatus(kVerifying);
    verificationTimeout(m_generation);
}

void KavroWiredCameraLink::renewHelloNonce()
{
    // No nonce to renew before start() has built the Hello.
    if (!m_hello)
        return;
    // Each connection gets a new nonce, so every proof signs over a fresh value.
    m_hello->nonce = secureRandomBytes(kNonceLength);
    m_hello->capabilities = QList<QString> { previewCapability };
}

void KavroWiredCameraLink::verificationTimeout(const QUuid& generation)
{
    // Never cancelled: a later connection has another generation.
    QTimer::singleShot(m_options.verificationLimit, this, [this, generation] {
        // Ends the connection if it is still the same one and still unverified once the limit
        // passes.
        if (generation == m_generation && !m_authenticated)
            disconnect(generation);
    });
}

void KavroWiredCameraLink::sendHello()
{
    if (!m_hello)
        return;
    QByteArray json;
    try {
        // If the Hello cannot be encoded, nothing is sent and the verification limit ends the
        // connection.
        json = JsonWriter::encode(*m_hello);
    } catch (const std::exception&) {
        return;
    }
    // A Hello that cannot be written is noticed by the receive side.
    [](QPointer<KavroWiredCameraLink> self, QByteArray payload) -> QCoro::Task<void> {
        if (!self)
            co_return;
        try {
            auto send = self->sendAwait(CamLinkFrameType::pairHello, std::move(payload));
            co_await send;
        } catch (...) {
        }
    }(QPointer<KavroWiredCameraLink>(this), std::move(json));
}

// ---- disconnecting and retrying --------------------------------------------------------------

void KavroWiredCameraLink::disconnect(const QUuid& generation)
{
    if (generation != m_generation)
        return;
    setOriginalTransferProgress(std::nullopt);
    // The generation is replaced first, so every callback from here on sees this connection as
    // stale.
    m_generation = QUuid::createUuid();
    m_previewGate = KavroPreviewSendGate {};
    m_h264PreviewInFlight = false;
    m_authenticated = false;
    setPeer(std::nullopt);
    m_parser.reset();
    m_afterWrites = nullptr;
    m_remoteHello.reset();
    m_remoteCredential.reset();
    failPending();
    clearIncoming();
    cancelConnection();
    m_usbNetworkInterface.reset();
    closeDescriptor();
    // The retry is tied to the new generation, so the retry timer's check lets it through.
    if (m_running)
        scheduleRetry(m_generation);
    setStatus(kDisconnected);
}

void KavroWiredCameraLink::scheduleRetry(const QUuid& generation)
{
    // Restarting the timer replaces any earlier retry and its generation.
    m_retryGeneration = generation;
    m_retryTimer.start(m_options.retryDelay);
}

void KavroWiredCameraLink::cancelConnection()
{
    // Possibly called from inside the connection's own callback: let it go
    // once control has returned to the event loop.
    if (KavroUSBNetworkSocket* connection = m_connection.release()) {
        connection->cancel();
        connection->deleteLater();
    }
}

void KavroWiredCameraLink::closeDescriptor()
{
    // Only shut down here: the number is closed when the last read or write holder lets go.
    if (auto descriptor = std::exchange(m_descriptor, nullptr))
        descriptor->shutdown();
}

void KavroWiredCameraLink::failPending()
{
    // The map is emptied first, so each waiter fails with disconnected exactly once.
    const auto pending = std::exchange(m_pending, {});
    for (const auto& waiter : pending)
        waiter->fail(VrelV2PeerFailure::disconnected());
}

// ---- sending ------------------------------------------------------------------------------------

QCoro::Task<void> KavroWiredCameraLink::sendAwait(CamLinkFrameType type, QByteArray data)
{
    const QByteArray frame = CamLinkFrame::encode(type, data);
    // A network connection takes the frame through its ordered send queue.
    if (m_connection) {
        auto send = m_connection->send(frame);
        co_await send;
        co_return;
    }
    if (!m_descriptor)
        throw VrelV2PeerFailure::disconnected();
    // The work item owns its own duplicate, so closing the shared descriptor never closes the
    // number it writes to.
    const int copy = ::fcntl(m_descriptor->fd(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0)
        throw VrelV2PeerFailure::disconnected();
    // One work item writes one whole frame, so frames never interleave.
    auto duplicate = std::make_shared<Descriptor>(copy);
    auto write = m_writeQueue->run([duplicate, frame]() -> bool {
        qsizetype offset = 0;
        while (offset < frame.size()) {
            const ssize_t written = ::send(duplicate->fd(), frame.constData() + offset,
                size_t(frame.size() - offset), MSG_NOSIGNAL);
            if (written < 0 && errno == EINTR)
                continue;
            // A write of 0 bytes, or any error other than EINTR, counts as a broken connection.
            if (written < 1)
                return false;
            offset += written;
        }
        return true;
    });
    bool written = false;
    try {
        written = co_await write;
    } catch (const CancellationError&) {
        written = false;
    }
    if (!written)
        throw VrelV2PeerFailure::disconnected();
}

void KavroWiredCameraLink::sendLater(const QUuid& generation, CamLinkFrameType type, QByteArray data)
{
    // Written at the next turn, and only on the connection it was meant for:
    // a reply or a Proof for one phone never reaches the next connection.
    QTimer::singleShot(0, this, [this, generation, type, data = std::move(data)] {
        if (generation != m_generation)
            return;
        // Errors are swallowed here; a dead connection shows up as a failed read or receive.
        [](QPointer<KavroWiredCameraLink> self, CamLinkFrameType type, QByteArray data) -> QCoro::Task<void> {
            try {
                auto write = self->sendAwait(type, std::move(data));
                co_await write;
            } catch (...) {
                // a broken connection is noticed by the receive side
            }
        }(QPointer<KavroWiredCameraLink>(this), type, data);
    });
}

void KavroWiredCameraLink::send(const VrelV2PeerMessage& message)
{
    // Throws synchronously when not authenticated, and when the message is invalid or its JSON
    // exceeds controlLimit.
    if (!m_authenticated)
        throw VrelV2PeerFailure::unverifiedPeer();
    QByteArray json = message.encode();
    if (!message.isValid() || json.size() > controlLimit)
        throw VrelV2PeerFailure::oversized();
    sendLater(m_generation, CamLinkFrameType::control, std::move(json));
}

QCoro::Task<VrelV2PeerMessage> KavroWiredCameraLink::request(VrelV2PeerMessage message, double timeoutSeconds)
{
    if (!m_authenticated || !m_peer)
        throw VrelV2PeerFailure::disconnected();
    const QUuid id = message.id;
    // A second request with the same id is refused and leaves the first one waiting.
    if (m_pending.contains(id))
        throw VrelV2PeerFailure::identity(); // the caller waiting under this identifier keeps its wait
    auto waiter = Waiter<VrelV2PeerMessage>::make();
    m_pending.insert(id, waiter);
    // If sending throws, the waiter is failed with that exception, and the wait below returns it.
    try {
        send(message);
    } catch (...) {
        if (m_pending.value(id) == waiter) {
            m_pending.remove(id);
            waiter->fail(std::current_exception());
        }
    }
    // A time-out that is not a finite, positive number of seconds ends the
    // wait at the next turn.
    const double milliseconds = std::isfinite(timeoutSeconds) && timeoutSeconds > 0
        ? std::min(std::ceil(timeoutSeconds * 1000.0), double(INT_MAX))
        : 0.0;
    QTimer::singleShot(int(milliseconds), this, [this, id, waiter] {
        // Fails the waiter only if no reply or disconnect took it first.
        if (m_pending.value(id) == waiter) {
            m_pending.remove(id);
            waiter->fail(VrelV2PeerFailure::timeout());
        }
    });
    // From here on only the waiter is touched: the link may go meanwhile.
    auto reply = Waiter<VrelV2PeerMessage>::wait(waiter);
    co_return co_await reply;
}

bool KavroWiredCameraLink::supportsH264Preview() const
{
    // Only after authentication, and only if the peer's Hello listed the preview capability.
    return m_authenticated && m_remoteHello && m_remoteHello->capabilities
        && m_remoteHello->capabilities->contains(QString::fromLatin1(previewCapability));
}

bool KavroWiredCameraLink::previewsBlocked() const
{
    // An original moving in either direction has the connection to itself.
    return m_incoming.has_value() || !m_outgoingOriginals.isEmpty() || m_h264PreviewInFlight;
}

void KavroWiredCameraLink::sendPreview(const QUuid& projectID, const QByteArray& jpeg)
{
    // JPEG previews go only to a verified peer and only while no original or H.264 preview holds
    // the connection.
    if (!m_authenticated || previewsBlocked())
        return;
    std::optional<QByteArray> packet = encodeJPEGPreviewPacket(projectID, jpeg);
    if (!packet)
        return;
    // The gate gives a token only when it admits a preview now; otherwise the preview is dropped.
    const std::optional<QUuid> token = m_previewGate.admit(m_clock.uptime());
    if (!token)
        return;
    QTimer::singleShot(0, this, [this, generation = m_generation, token = *token, packet = std::move(*packet)] {
        [](QPointer<KavroWiredCameraLink> self, QUuid generation, QUuid token, QByteArray packet) -> QCoro::Task<void> {
            if (generation == self->m_generation && self->m_authenticated) {
                try {
                    auto write = self->sendAwait(CamLinkFrameType::video, std::move(packet));
                    co_await write;
                } catch (...) {
                    if (self)
                        self->disconnect(generation);
                }
            }
            // The token goes back to the gate whether the write succeeded or failed.
            if (self)
                self->m_previewGate.complete(token);
        }(QPointer<KavroWiredCameraLink>(this), generation, token, packet);
    });
}

bool KavroWiredCameraLink::sendH264Preview(const QUuid& projectID, const VrelV2H264PreviewFrame& frame,
    std::function<void(bool)> completion)
{
    // Returns false without calling completion when the peer lacks the capability, previews are
    // blocked, or the frame cannot be encoded.
    if (!supportsH264Preview() || previewsBlocked())
        return false;
    std::optional<QByteArray> packet = VrelV2H264PreviewFrame::encodePacket(projectID, frame);
    if (!packet)
        return false;
    // Blocks further previews until this one's write has finished.
    m_h264PreviewInFlight = true;
    const QUuid generation = m_generation;
    const auto finish = [](QPointer<KavroWiredCameraLink> self, QUuid generation, QByteArray packet,
                            std::function<void(bool)> completion) -> QCoro::Task<void> {
        bool outcome = false;
        if (generation == self->m_generation && self->m_authenticated) {
            try {
                auto write = self->sendAwait(CamLinkFrameType::h264Preview, std::move(packet));
                co_await write;
                // Success needs the same generation and authentication still in place after the
                // write.
                outcome = self && generation == self->m_generation && self->m_authenticated;
            } catch (...) {
                if (self)
                    self->disconnect(generation);
            }
        }
        // The flag clears only for the same generation; a disconnect has already cleared it.
        if (self && generation == self->m_generation)
            self->m_h264PreviewInFlight = false;
        if (completion)
            completion(outcome);
    };
    QPointer<KavroWiredCameraLink> self(this);
    QTimer::singleShot(0, this, [self, generation, finish, packet = std::move(*packet), completion = std::move(completion)] {
        finish(self, generation, packet, completion);
    });
    // true means the write is queued and completion will be called with its outcome.
    return true;
}

} // namespace kavro
