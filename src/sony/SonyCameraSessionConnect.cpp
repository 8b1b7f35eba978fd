// Finding cameras (network search, typed description address) and the two
// connection handshakes (paired PTP/IP, USB) of the Sony session.

#include "sony/SonyCameraSession.h"

#include "sony/SonyCameraError.h"
#include "sony/SonyCameraSessionSupport.h"
#include "sony/SonyDescriptorRequest.h"
#include "sony/SonyDeviceDescription.h"
#include "sony/SonySSDPSearch.h"

#include "base/Async.h"

#include <QtCore/QTimer>

#include <algorithm>
#include <memory>

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;
using sony_detail::requireOK;
using sony_detail::isKind;
using Phase = SonyConnectionPhase;

constexpr quint16 operationGetDeviceInfo = 0x1001;
constexpr quint16 operationOpenSession = 0x1002;
constexpr quint16 operationConnect = 0x9201;
constexpr quint16 operationExtendedDeviceInfo = 0x9202;
constexpr quint16 operationOpenTransferSession = 0x9210;
constexpr quint16 operationDigitalImagingInfo = 0x923A;
constexpr quint16 operationContentKeys = 0x923B;
constexpr quint16 operationContentInfo = 0x923C;
constexpr quint16 operationPartialObject = 0x923D;
// Exact payload length that requireConnectStep accepts from each connect step; any other size, an
// empty payload included, is treated as a malformed dataset.
constexpr int connectStepDataBytes = 8;

// Operations a network camera must advertise in its device info before the paired connection goes
// on; identify checks this list right after the PTP/IP link is up and before any session is
// opened.
const QList<quint16> requiredNetworkOperations {operationOpenSession, SonyCameraSession::operationCloseSession,
                                                 operationConnect, operationExtendedDeviceInfo,
                                                 SonyCameraSession::operationAllPropertyInfo};
// USB counterpart of the list above; it demands the digital-imaging-info operation that connectUSB
// sends next, and it does not include the open or close session codes.
const QList<quint16> requiredUSBOperations {operationConnect, operationExtendedDeviceInfo,
                                             SonyCameraSession::operationAllPropertyInfo,
                                             operationDigitalImagingInfo};
// Both handshakes open a transfer session only when all four are offered; if any one is missing
// the connection is control-only and supportsWirelessImport ends up false.
const QList<quint16> contentTransferOperations {operationOpenTransferSession, operationContentKeys,
                                                operationContentInfo, operationPartialObject};

bool containsAll(const QSet<quint16>& offered, const QList<quint16>& needed)
{
    // True when every code in needed appears in offered; an empty needed list yields true, and a
    // code listed twice is simply checked twice.
    return std::all_of(needed.cbegin(), needed.cend(), [&offered](quint16 code) { return offered.contains(code); });
}

// A connect step answers OK with eight bytes that nothing reads.
void requireConnectStep(const SonyPTPResponse& response)
{
    // A non-OK response code throws before the length is looked at, so a refusal is reported as
    // such rather than as a payload mismatch.
    requireOK(response);
    if (response.data.size() != connectStepDataBytes)
        throw SonyCameraError(Kind::invalidDataset);
}

// GetDeviceInfo, refused (unsupportedProtocol) unless the camera offers
// every operation in `required`.
QCoro::Task<SonyPTPDeviceInfo> identify(std::shared_ptr<SonyPTPTransport> transport, bool sessionless,
                                        QList<quint16> required, CancellationToken cancellation)
{
    // sessionless is passed through unchanged: the network handshake calls this before any session
    // exists and passes true, while the USB handshake passes false.
    auto identifying = transport->transact(operationGetDeviceInfo, {}, std::nullopt, sessionless, {}, cancellation);
    const SonyPTPResponse identity = co_await identifying;
    requireOK(identity);
    SonyPTPDeviceInfo deviceInfo(identity.data);
    // For example, a network camera whose GetDeviceInfo answers OK but lacks operationConnect
    // still fails here with unsupportedProtocol.
    if (!containsAll(deviceInfo.operations, required))
        throw SonyCameraError(Kind::unsupportedProtocol);
    co_return deviceInfo;
}

// Status strings assigned to m_statusText as an attempt moves through its phases.
const QString searchingText = QStringLiteral("Looking for nearby Sony cameras…");
const QString searchFoundText = QStringLiteral("Select the camera you want to connect.");
const QString searchEmptyText =
    QStringLiteral("No compatible Sony camera found. You can enter its complete descriptor URL.");
const QString checkingAddressText = QStringLiteral("Checking the camera description…");
const QString addressFoundText = QStringLiteral("Camera found. Connect when its remote pairing screen is ready.");
const QString checkingRequirementsText = QStringLiteral("Checking current camera connection requirements…");
const QString approvalText =
    QStringLiteral("Approve Vrel 2 on the camera. This Wi-Fi connection is paired but unencrypted.");
const QString readingCapabilitiesText = QStringLiteral("Reading camera capabilities…");
const QString networkConnectedText = QStringLiteral("Connected to Sony a7 IV. Paired Wi-Fi; not encrypted.");
const QString openingUSBText = QStringLiteral("Opening the USB camera…");
const QString usbTransferConnectedText = QStringLiteral("USB remote control and original transfer connected.");
// connectUSB picks this text when the camera did not offer transfer in its imaging info or lacked
// one of the transfer operations, and the transfer text otherwise.
const QString usbControlConnectedText = QStringLiteral(
    "USB remote control connected. Original transfer requires a camera mode change; disconnect before importing.");

} // namespace

// ---- Reading cameras ----

QCoro::Task<SonyDiscoveredCamera> SonyCameraSession::readCamera(QUrl descriptorURL, double timeout,
                                                                CancellationToken cancellation)
{
    validateSonyDescriptorURL(descriptorURL);
    // Two documents are read in sequence: the device description first, whose parsed serviceURL
    // names the second; each fetch is given the same timeout, so the whole read can take about
    // twice that long.
    auto fetchingDescription = fetchSonyDescriptor(descriptorURL, timeout, cancellation);
    const QByteArray descriptor = co_await fetchingDescription;
    // Parsing runs on a worker; descriptor and descriptorURL are captured by value, so the worker
    // holds its own copies while this coroutine is suspended.
    auto parsingDescription = runOnWorker(
        [descriptor, descriptorURL] { return SonyDeviceDescription::fromDocument(descriptor, descriptorURL); });
    const SonyDeviceDescription description = co_await parsingDescription;
    auto fetchingService = fetchSonyDescriptor(description.serviceURL, timeout, cancellation);
    const QByteArray service = co_await fetchingService;
    // The camera record needs both the parsed description and the raw service document, so it
    // exists only after both fetches and the first parse succeed.
    auto parsingService =
        runOnWorker([description, service] { return SonyDiscoveredCamera::fromDocument(description, service); });
    SonyDiscoveredCamera camera = co_await parsingService;
    co_return camera;
}

QCoro::Task<QList<QUrl>> SonyCameraSession::scanNearbyCameras(CancellationToken cancellation)
{
    // An already-cancelled token ends the scan with a closed error before any search object is
    // created.
    if (cancellation.isCancelled())
        throw SonyCameraError(Kind::closed);
    // The token has no callback: a cancelled search is noticed here and ended
    // at once.
    const std::unique_ptr<SonySSDPSearch> search = std::make_unique<SonySSDPSearch>();
    // The watch timer fires every 20 milliseconds; it is declared after search, so it is destroyed
    // first when the frame ends and cannot fire at a deleted search.
    QTimer watch;
    SonySSDPSearch* searching = search.get();
    // searching is the context object, so Qt drops this connection if the search object is
    // destroyed.
    QObject::connect(&watch, &QTimer::timeout, searching, [cancellation, searching] {
        if (cancellation.isCancelled())
            searching->cancel();
    });
    watch.start(20);
    auto scanning = search->scan();
    QList<QUrl> urls = co_await scanning;
    co_return urls;
}

// ---- Network search ----

QCoro::Task<void> SonyCameraSession::discoverCameras(CancellationToken cancellation)
{
    // Refused while another attempt runs or a camera is connected; the phase and busy flag are
    // left as they were.
    if (m_isBusy || m_phase == Phase::connected) {
        report(SonyCameraError(Kind::busy));
        co_return;
    }
    // With discovery switched off the phase becomes failed without beginAttempt, so no generation
    // is consumed and m_isBusy stays false.
    if (!m_configuration.discoveryEnabled) {
        m_phase = Phase::failed;
        report(SonyCameraError(Kind::discoveryUnavailable));
        co_return;
    }
    // Each later step compares this generation with m_generation, so a newer attempt makes this
    // one drop its results without publishing them.
    const QUuid generation = beginAttempt();
    m_isBusy = true;
    m_phase = Phase::discovering;
    m_lastError.reset();
    m_statusText = searchingText;
    publish();

    // The QPointer turns null if the session is destroyed while suspended; every resumption checks
    // it before touching members.
    QPointer<SonyCameraSession> self(this);
    // The scanner and reader are copied into locals, so replacing them on the session mid-search
    // does not affect this run.
    const CameraScanner scanner = m_cameraScanner;
    const CameraReader reader = m_cameraReader;
    // Each address read gets the smaller of the two limits; e.g. if the command timeout were 30 s
    // and searchFetchTimeout 5 s, every read would get 5 s.
    const double timeout = std::min(m_configuration.commandTimeout, searchFetchTimeout);

    QList<QUrl> urls;
    std::exception_ptr scanFailure;
    // The failure is captured rather than rethrown because handling it needs self, which must be
    // checked first after resumption.
    try {
        auto scanning = scanner(cancellation);
        urls = co_await scanning;
    } catch (...) {
        scanFailure = std::current_exception();
    }
    if (!self)
        co_return;
    if (scanFailure) {
        // Only the current attempt records the failure; a superseded one just calls finishAttempt,
        // which ignores stale generations.
        if (self->m_generation == generation) {
            self->m_phase = Phase::failed;
            self->report(scanFailure);
        }
        self->finishAttempt(generation);
        co_return;
    }
    if (self->m_generation != generation)
        co_return;

    // Sorting by fully encoded text makes the order, and so which addresses survive the limit,
    // independent of the order in which replies arrived.
    std::sort(urls.begin(), urls.end(),
              [](const QUrl& a, const QUrl& b) { return a.toString(QUrl::FullyEncoded) < b.toString(QUrl::FullyEncoded); });
    // For example, if the limit were 8 and 12 addresses came back, only the first 8 in sorted
    // order would be read.
    if (urls.size() > searchedAddressLimit)
        urls.resize(searchedAddressLimit);

    QList<SonyDiscoveredCamera> found;
    bool stopped = false;
    // Addresses are read one after another, so the total time can reach the per-read timeout
    // multiplied by the number of addresses.
    for (const QUrl& url : std::as_const(urls)) {
        // Cancellation, a newer attempt or a destroyed session stops the loop; stopped then keeps
        // the partial list from being published.
        if (!self || self->m_generation != generation || cancellation.isCancelled()) {
            stopped = true;
            break;
        }
        std::optional<SonyDiscoveredCamera> camera;
        try {
            auto reading = reader(url, timeout, cancellation);
            camera = co_await reading;
        } catch (...) {
            // An address that cannot be read is not a camera of ours.
        }
        if (!self)
            co_return;
        // Cameras are told apart by id and the first read wins, so two addresses describing the
        // same camera yield one entry.
        if (camera && std::none_of(found.cbegin(), found.cend(),
                                   [&camera](const SonyDiscoveredCamera& known) { return known.id == camera->id; }))
            found.append(*camera);
    }
    if (!self)
        co_return;
    // A completed search replaces the whole camera list, even with an empty one; a stopped search
    // publishes nothing and only finishAttempt runs.
    if (!stopped && self->m_generation == generation) {
        self->m_cameras = found;
        self->m_phase = Phase::disconnected;
        self->m_statusText = found.isEmpty() ? searchEmptyText : searchFoundText;
        self->publish();
    }
    self->finishAttempt(generation);
}

// ---- Typed description address ----

QCoro::Task<std::optional<SonyDiscoveredCamera>> SonyCameraSession::connect(QUrl descriptorURL,
                                                                            CancellationToken cancellation)
{
    // Same busy rule as the search; the caller gets nullopt with the busy error reported.
    if (m_isBusy || m_phase == Phase::connected) {
        report(SonyCameraError(Kind::busy));
        co_return std::nullopt;
    }
    const QUuid generation = beginAttempt();
    m_isBusy = true;
    m_lastError.reset();
    m_phase = Phase::discovering;
    m_statusText = checkingAddressText;
    publish();

    QPointer<SonyCameraSession> self(this);
    const CameraReader reader = m_cameraReader;
    std::optional<SonyDiscoveredCamera> camera;
    std::exception_ptr failure;
    try {
        // Unlike the search, a typed address is read with the full command timeout, not the
        // shorter search limit.
        auto reading = reader(descriptorURL, m_configuration.commandTimeout, cancellation);
        camera = co_await reading;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return std::nullopt;
    if (failure) {
        if (self->m_generation == generation) {
            self->m_phase = Phase::failed;
            self->report(failure);
        }
        self->finishAttempt(generation);
        co_return std::nullopt;
    }
    // A camera returned after cancellation, or to a superseded attempt, is discarded without a
    // report.
    if (self->m_generation != generation || cancellation.isCancelled()) {
        self->finishAttempt(generation);
        co_return std::nullopt;
    }
    // Any earlier entry with the same id is removed, so the fresh record replaces it and moves to
    // the end of the list.
    self->m_cameras.removeIf([&camera](const SonyDiscoveredCamera& known) { return known.id == camera->id; });
    self->m_cameras.append(*camera);
    self->m_phase = Phase::disconnected;
    self->m_statusText = addressFoundText;
    self->publish();
    self->finishAttempt(generation);
    co_return camera;
}

// ---- Attempts ----

void SonyCameraSession::finishAttempt(const QUuid& generation)
{
    // A stale attempt cannot clear the busy flag that a newer attempt holds.
    if (generation != m_generation)
        return;
    m_isBusy = false;
    updateCanRecord();
}

void SonyCameraSession::failAttempt(const QUuid& generation, const std::shared_ptr<SonyPTPTransport>& transport,
                                    const std::exception_ptr& error, const std::optional<QString>& step)
{
    if (generation != m_generation)
        return;
    // The connection ends before the failure is published.
    if (transport)
        transport->close();
    // m_transport is reset whichever transport was passed in, and the recording state returns to
    // unknown.
    m_transport.reset();
    m_recordingState = SonyMovieRecordingState::unknown;
    m_phase = Phase::failed;
    report(error);
    // Only a malformed-dataset error with a known step gets the step-specific text, which
    // overrides what report set; e.g. step "supported controls" yields "…while reading supported
    // controls." USB passes no step and keeps report's text.
    if (step && isKind(error, Kind::invalidDataset)) {
        const QString text = QStringLiteral("The camera settings could not be read safely while reading %1.").arg(*step);
        m_lastError = text;
        m_statusText = text;
        publish();
    }
}

// ---- The end of both handshakes ----

QCoro::Task<void> SonyCameraSession::completeHandshake(std::shared_ptr<SonyPTPTransport> transport, QUuid generation,
                                                       CancellationToken cancellation, QString& step)
{
    // step is rewritten before each stage, so when something throws it still names the stage that
    // failed; the caller hands it to failAttempt.
    QPointer<SonyCameraSession> self(this);
    // Connect steps 1 and 2 carry the step number as the first parameter; each must answer OK with
    // exactly eight bytes.
    for (quint32 n = 1; n <= 2; ++n) {
        step = QStringLiteral("connection handshake step %1").arg(n);
        auto connecting = transport->transact(operationConnect, {n, 0, 0}, std::nullopt, false, {}, cancellation);
        const SonyPTPResponse connectingAnswer = co_await connecting;
        requireConnectStep(connectingAnswer);
        if (!self)
            co_return;
        // Runs after each answer, before the next command goes out.
        self->checkCurrent(generation, cancellation);
    }

    step = QStringLiteral("supported controls");
    // An OK answer with no data is retried after extendedDeviceInfoRetryInterval, up to
    // extendedDeviceInfoRequests requests in all; e.g. with a limit of 3, the third empty answer
    // throws unsupportedProtocol without a further pause.
    for (int request = 0;; ++request) {
        auto asking = transport->transact(operationExtendedDeviceInfo, {300, 0}, std::nullopt, false, {},
                                          cancellation);
        const SonyPTPResponse extended = co_await asking;
        requireOK(extended);
        if (!self)
            co_return;
        self->checkCurrent(generation, cancellation);
        if (!extended.data.isEmpty()) {
            // Only the controls of the parsed info are kept, and the first non-empty answer ends
            // the loop.
            self->m_controls = parseSonyExtendedDeviceInfo(extended.data).controls;
            break;
        }
        if (request + 1 >= extendedDeviceInfoRequests)
            throw SonyCameraError(Kind::unsupportedProtocol);
        auto waiting = pause(self, extendedDeviceInfoRetryInterval, cancellation);
        co_await waiting;
    }

    step = QStringLiteral("final connection handshake");
    // Step 3 is sent only after the controls are known; like steps 1 and 2, it must return exactly
    // eight bytes.
    auto finishing = transport->transact(operationConnect, {3, 0, 0}, std::nullopt, false, {}, cancellation);
    const SonyPTPResponse finishingAnswer = co_await finishing;
    requireConnectStep(finishingAnswer);

    // Set before the self check, so a failure inside refreshProperties is attributed to reading
    // the settings.
    step = QStringLiteral("current camera settings");
    if (!self)
        co_return;
    // refreshProperties is awaited on the same transport and generation, and one last check
    // follows before the caller adopts the connection.
    auto refreshing = self->refreshProperties(transport, generation, cancellation);
    co_await refreshing;
    if (!self)
        co_return;
    self->checkCurrent(generation, cancellation);
}

// ---- Paired PTP/IP connection ----

QCoro::Task<void> SonyCameraSession::connectSelectedCamera(SonyDiscoveredCamera camera,
                                                           CancellationToken cancellation)
{
    if (m_isBusy || m_phase == Phase::connected) {
        report(SonyCameraError(Kind::busy));
        co_return;
    }
    // State from any earlier camera is cleared and published before anything is sent, so listeners
    // see empty controls and properties while connecting.
    const QUuid generation = beginAttempt();
    m_isUSBConnection = false;
    m_previewEnabled = false;
    m_previewJPEG.reset();
    m_isBusy = true;
    m_lastError.reset();
    m_canRecord = false;
    m_phase = Phase::connecting;
    m_startAwaitingConfirmation = false;
    m_recordingState = SonyMovieRecordingState::unknown;
    m_controls.clear();
    m_supportedOperations.clear();
    m_supportedEvents.clear();
    m_properties.clear();
    m_supportsWirelessImport = false;
    m_movies.clear();
    m_originalTransferError.reset();
    m_statusText = checkingRequirementsText;
    publish();

    QPointer<SonyCameraSession> self(this);
    // Names the stage in progress for failAttempt's message; the first stage is the description
    // read.
    QString step = QStringLiteral("camera description");
    std::exception_ptr failure;
    try {
        // The description is read again: what was listed may be stale.
        auto reading = m_cameraReader(camera.descriptorURL, m_configuration.commandTimeout, cancellation);
        const SonyDiscoveredCamera current = co_await reading;
        // A destroyed session or a newer attempt ends here without failAttempt or finishAttempt; a
        // cancelled one only releases the busy flag.
        if (!self || self->m_generation != generation)
            co_return;
        if (cancellation.isCancelled()) {
            self->finishAttempt(generation);
            co_return;
        }
        // The fresh description must match the selection's id and host; a camera now at another
        // host is refused, not followed.
        if (current.id != camera.id || current.host != camera.host)
            throw SonyCameraError(Kind::invalidDescriptor);
        // An absent requiresSSH counts as true, so a description that does not say is refused with
        // sshRequired.
        if (current.requiresSSH.value_or(true))
            throw SonyCameraError(Kind::sshRequired);
        // A camera that does not ask for pairing is refused; only the paired path is supported
        // here.
        if (!current.requiresPairing)
            throw SonyCameraError(Kind::pairingRequired);
        // The version string must equal "3.00" exactly; any other text, such as "3.0", gives
        // unsupportedProtocol.
        if (!current.supportsRemoteControl || current.ptpVersion != QLatin1String("3.00"))
            throw SonyCameraError(Kind::unsupportedProtocol);

        self->m_selectedCamera = current;
        self->m_sourceDeviceID = QStringLiteral("sony-network:") + current.id;
        // Stored on the session before connecting, so failAttempt can close it through m_transport
        // if pairing throws.
        const std::shared_ptr<SonyPTPTransport> transport = self->makeTransport();
        self->m_transport = transport;
        self->m_phase = Phase::awaitingCameraApproval;
        self->m_statusText = approvalText;
        self->publish();

        // The event and failure handlers are built for this generation; the approval text is
        // already published when this await begins.
        auto pairing = transport->connect(current.host, self->m_initiatorGUID, initiatorName,
                                          self->eventHandler(generation), self->failureHandler(generation),
                                          cancellation);
        co_await pairing;
        if (!self)
            co_return;
        self->checkCurrent(generation, cancellation);
        self->m_phase = Phase::connecting;
        self->m_statusText = readingCapabilitiesText;
        self->publish();

        step = QStringLiteral("camera identity");
        // Passes true for sessionless, since no session is opened until identification succeeds.
        auto identifying = identify(transport, true, requiredNetworkOperations, cancellation);
        const SonyPTPDeviceInfo deviceInfo = co_await identifying;
        if (!self)
            co_return;
        self->m_supportedEvents = deviceInfo.events;
        self->m_supportedOperations = deviceInfo.operations;
        self->publish();

        // Needs both the description's combined-transfer flag and all four transfer operations;
        // e.g. a camera with the flag but without operationPartialObject opens a plain session
        // with parameter 1 only.
        const bool transferMode =
            current.supportsCombinedTransfer && containsAll(deviceInfo.operations, contentTransferOperations);
        const quint16 opening = transferMode ? operationOpenTransferSession : operationOpenSession;
        const QList<quint32> openingParameters = transferMode ? QList<quint32> {1, 2} : QList<quint32> {1};
        // Like identify, this open passes true for sessionless; the handshake commands that follow
        // pass false.
        auto openingSession = transport->transact(opening, openingParameters, std::nullopt, true, {}, cancellation);
        const SonyPTPResponse openingSessionAnswer = co_await openingSession;
        requireOK(openingSessionAnswer);

        if (!self)
            co_return;
        auto handshaking = self->completeHandshake(transport, generation, cancellation, step);
        co_await handshaking;
        if (!self)
            co_return;

        // Built from the values identify and completeHandshake stored on the session; the source
        // id is rebuilt from current.id and matches m_sourceDeviceID.
        ConnectedCamera connected;
        connected.operations = self->m_supportedOperations;
        connected.events = self->m_supportedEvents;
        connected.controls = self->m_controls;
        connected.supportsWirelessImport = transferMode;
        connected.isUSBConnection = false;
        connected.sourceDeviceID = QStringLiteral("sony-network:") + current.id;
        self->adoptConnection(transport, generation, connected);
        self->m_statusText = networkConnectedText;
        self->finishAttempt(generation);
        // The poll's first read is one interval away; it starts once the
        // attempt no longer holds the session busy.
        self->startPolling(transport, generation);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    // Any throw in the try arrives here with step naming the last stage reached; failAttempt skips
    // a superseded generation, and finishAttempt clears busy only for the current one.
    self->failAttempt(generation, self->m_transport, failure, step);
    self->finishAttempt(generation);
}

// ---- USB connection ----

QCoro::Task<void> SonyCameraSession::connectUSB(std::shared_ptr<UsbPtpDevice> device, CancellationToken cancellation)
{
    if (m_isBusy || m_phase == Phase::connected) {
        report(SonyCameraError(Kind::busy));
        co_return;
    }
    const QUuid generation = beginAttempt();
    m_isBusy = true;
    m_phase = Phase::connecting;
    m_lastError.reset();
    m_isUSBConnection = true;
    m_selectedCamera.reset();
    m_sourceDeviceID.reset();
    // A device without a serial number leaves m_sourceDeviceID empty; a null device gets this far
    // and is rejected inside the try.
    if (device) {
        if (const std::optional<QString> serial = device->serialNumber())
            m_sourceDeviceID = QStringLiteral("sony-usb:") + *serial;
    }
    m_recordingState = SonyMovieRecordingState::unknown;
    m_previewJPEG.reset();
    m_previewEnabled = false;
    m_properties.clear();
    m_controls.clear();
    m_supportedOperations.clear();
    m_supportedEvents.clear();
    m_supportsWirelessImport = false;
    m_movies.clear();
    m_cameraSettings.clear();
    // Created and stored before the device is checked, so even a null device leads to a transport
    // that the failure path closes.
    const std::shared_ptr<SonyPTPTransport> transport = makeTransport();
    m_transport = transport;
    m_statusText = openingUSBText;
    publish();

    QPointer<SonyCameraSession> self(this);
    std::exception_ptr failure;
    try {
        // Thrown inside the try, so the null case goes through the same failure path as any other
        // error.
        if (!device)
            throw SonyCameraError(Kind::closed);
        auto opening = transport->connectUSB(device, eventHandler(generation), failureHandler(generation),
                                             cancellation);
        co_await opening;

        // Over USB the identification passes false for sessionless, unlike the network path.
        auto identifying = identify(transport, false, requiredUSBOperations, cancellation);
        const SonyPTPDeviceInfo deviceInfo = co_await identifying;
        if (!self)
            co_return;
        self->m_supportedOperations = deviceInfo.operations;
        self->m_supportedEvents = deviceInfo.events;
        self->publish();

        // The returned document is parsed on a worker into a single flag: whether the camera
        // offers transfer.
        auto describing = transport->transact(operationDigitalImagingInfo, {2}, std::nullopt, false, {}, cancellation);
        const SonyPTPResponse description = co_await describing;
        requireOK(description);
        const QByteArray document = description.data;
        auto parsing = runOnWorker([document] { return parseSonyDigitalImagingInfo(document); });
        const bool offersTransfer = co_await parsing;

        bool transferMode = false;
        // To switch modes, the open session is closed and a transfer session opened with
        // parameters 1 and 2; a non-OK answer to either fails the whole connection instead of
        // falling back to control only.
        if (offersTransfer && containsAll(deviceInfo.operations, contentTransferOperations)) {
            auto closing = transport->transact(operationCloseSession, {}, std::nullopt, false, {}, cancellation);
            const SonyPTPResponse closingAnswer = co_await closing;
            requireOK(closingAnswer);
            auto reopening =
                transport->transact(operationOpenTransferSession, {1, 2}, std::nullopt, true, {}, cancellation);
            const SonyPTPResponse reopeningAnswer = co_await reopening;
            requireOK(reopeningAnswer);
            transferMode = true;
        }

        if (!self)
            co_return;
        QString step; // USB failures are reported without the step
        auto handshaking = self->completeHandshake(transport, generation, cancellation, step);
        co_await handshaking;
        if (!self)
            co_return;

        ConnectedCamera connected;
        connected.operations = self->m_supportedOperations;
        connected.events = self->m_supportedEvents;
        connected.controls = self->m_controls;
        connected.supportsWirelessImport = transferMode;
        connected.isUSBConnection = true;
        // The serial-based id set at the start, which may be empty.
        connected.sourceDeviceID = self->m_sourceDeviceID;
        self->adoptConnection(transport, generation, connected);
        // The text depends only on whether the transfer session was opened above.
        self->m_statusText = transferMode ? usbTransferConnectedText : usbControlConnectedText;
        self->finishAttempt(generation);
        // The poll's first read is one interval away; it starts once the
        // attempt no longer holds the session busy.
        self->startPolling(transport, generation);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    // Unlike the network path, the local transport is closed even when the session is gone or
    // superseded, because failAttempt would skip it in both cases.
    if (!self) {
        transport->close();
        co_return;
    }
    if (self->m_generation != generation) {
        transport->close();
        co_return;
    }
    // No step is passed, so a malformed dataset keeps the generic text that report set.
    self->failAttempt(generation, transport, failure, std::nullopt);
    self->finishAttempt(generation);
}

} // namespace kavro
