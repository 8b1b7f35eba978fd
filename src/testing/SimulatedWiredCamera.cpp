/*
 * Plays the phone end of the USB camera link over one socket descriptor. The constructor registers
 * a fresh key with the fake account service and puts a minted credential into the Hello. adopt()
 * takes a socket over and sends that Hello, and onReadable() feeds the received bytes through the
 * frame parser into handle(). handle() verifies the computer's Hello and Proof and answers control
 * requests through answerRequest() and shapeAsCamera(). Replies to an originalRequest are parked
 * in m_awaitingAck until a FileAck for their transfer arrives. Flags and edit hooks let tests
 * change each outgoing step.
 */
#include "testing/SimulatedWiredCamera.h"

#include "account/VrelV2DeviceTrust.h"
#include "base/Crypto.h"
#include "base/Json.h"
#include "testing/CredentialMinter.h"
#include "testing/FakeAccountService.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QCryptographicHash>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QSocketNotifier>
#include <QtCore/QTimer>

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace kavro::testing {

// The device ID is a random UUID, uppercased and without braces, so each camera instance registers
// as a different device.
SimulatedWiredCamera::SimulatedWiredCamera(FakeAccountService& service, const QString& accountID, const Clock& clock,
    QObject* parent)
    : QObject(parent)
    , m_service(service)
    , m_clock(clock)
    , m_accountID(accountID)
    , m_deviceID(QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper())
    , m_key(EcPrivateKey::generate())
{
    service.registerDevice(accountID, m_deviceID, QStringLiteral("Test iPhone"), m_key.publicKey());
    // The time passed is 60 seconds before the injected clock's now; a clock reading 1000 s passes
    // 940.
    const auto claims = CredentialMinter::validClaims(accountID, m_deviceID, m_key.publicKey(),
        qint64(clock.now().timeIntervalSince1970()) - 60);
    m_hello.credential = service.minter().mint(claims);
    m_hello.name = QStringLiteral("Test iPhone");
    m_hello.capabilities = QList<QString> { QString::fromLatin1(KavroWiredCameraLink::previewCapability) };
}

SimulatedWiredCamera::~SimulatedWiredCamera()
{
    close();
}

FakeUsbmuxd::DeviceEnd SimulatedWiredCamera::deviceEnd()
{
    // The QPointer lets the queued call notice that the camera was destroyed before it ran; the
    // descriptor is then closed instead of adopted, so it is not left open.
    QPointer<SimulatedWiredCamera> self(this);
    return [self](int fd) {
        // Queuing onto the application object makes adoption run on the main thread, where the
        // socket notifier is created, whatever thread calls the device end.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, fd] {
                if (self)
                    self->adopt(fd);
                else
                    ::close(fd);
            },
            Qt::QueuedConnection);
    };
}

void SimulatedWiredCamera::adopt(int fd)
{
    // Any earlier connection is closed, and all per-connection state (parser, verification
    // results, computer ID) is reset, so nothing from an earlier stream carries over.
    close();
    m_fd = fd;
    ++m_connections;
    ended = false;
    computerHello.reset();
    computerVerified = false;
    m_computerID.reset();
    m_parser.reset();
    m_notifier = std::make_unique<QSocketNotifier>(m_fd, QSocketNotifier::Read);
    connect(m_notifier.get(), &QSocketNotifier::activated, this, [this] { onReadable(); });
    // Each connection gets a new 32-byte nonce, so a proof signed for an earlier connection does
    // not match this one.
    m_hello.nonce = secureRandomBytes(32);
    if (sendsHello) {
        Hello hello = m_hello;
        if (editHello)
            editHello(hello);
        // The edited Hello is kept so that sign() and the Proof check use the nonce actually sent;
        // byte edits made by editHelloPayload are not recorded.
        m_hello = hello;
        QByteArray payload = JsonWriter::encode(hello);
        if (editHelloPayload)
            payload = editHelloPayload(payload);
        send(CamLinkFrameType::pairHello, payload);
    }
}

void SimulatedWiredCamera::close()
{
    m_notifier.reset();
    // std::exchange marks the descriptor as -1 before closing it, so calling close() again, as the
    // destructor does, does nothing.
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1));
}

void SimulatedWiredCamera::send(CamLinkFrameType type, const QByteArray& payload)
{
    sendRaw(CamLinkFrame::encode(type, payload));
}

void SimulatedWiredCamera::sendRaw(const QByteArray& bytes)
{
    qsizetype offset = 0;
    // ::send may write only part of the buffer, so the loop continues from the offset until
    // everything is out. An EINTR is retried, and any other failure drops the rest silently.
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE.
    while (m_fd >= 0 && offset < bytes.size()) {
        const ssize_t sent = ::send(m_fd, bytes.constData() + offset, size_t(bytes.size() - offset), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        offset += sent;
    }
}

void SimulatedWiredCamera::sendControl(VrelV2PeerMessage message)
{
    if (message.controllerID.isEmpty())
        message.controllerID = m_deviceID;
    send(CamLinkFrameType::control, message.encode());
}

QByteArray SimulatedWiredCamera::sign(const QString& computerID, const QByteArray& computerNonce) const
{
    QString sender = m_deviceID;
    QString receiver = computerID;
    QByteArray senderNonce = m_hello.nonce;
    QByteArray receiverNonce = computerNonce;
    // Through editProof a test can sign a transcript with swapped or wrong parts, producing a
    // signature that the computer should reject.
    if (editProof)
        editProof(sender, receiver, senderNonce, receiverNonce);
    return m_key.sign(VrelV2DeviceTrust::accountProofTranscript(sender, receiver, senderNonce, receiverNonce));
}

void SimulatedWiredCamera::onReadable()
{
    char buffer[65536];
    // Each activation does a single non-blocking read of up to 64 KiB; a frame split across reads
    // waits in the parser until it is complete.
    const ssize_t count = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    // A return of zero is an orderly close by the computer. EAGAIN and EINTR are only transient
    // and leave the connection open.
    if (count == 0 || (count < 0 && errno != EAGAIN && errno != EINTR)) {
        ended = true;
        m_notifier.reset();
        return;
    }
    if (count < 0)
        return;
    m_parser.append(QByteArray(buffer, count));
    // A malformed frame, or a decode or verification failure thrown from handle(), closes the
    // connection without setting `ended`.
    try {
        while (auto frame = m_parser.next())
            handle(*frame);
    } catch (const std::exception&) {
        close();
    }
}

void SimulatedWiredCamera::handle(const CamLinkFrame::Message& frame)
{
    received.append(frame);
    switch (frame.type) {
    case CamLinkFrameType::pairHello: {
        // If the credential fails verification, the exception reaches onReadable() and closes the
        // connection before m_computerID is set.
        computerHello = JsonReader::decode<Hello>(frame.payload);
        const VrelV2DeviceCredential credential = VrelV2DeviceTrust::verifyCredential(
            computerHello->credential, m_accountID, m_clock.now(), m_service.minter().issuerKey());
        m_computerID = credential.deviceID;
        if (sendsProof) {
            const KavroWiredCameraLink::Proof proof { sign(credential.deviceID, computerHello->nonce) };
            QByteArray payload = JsonWriter::encode(proof);
            if (editProofPayload)
                payload = editProofPayload(payload);
            send(CamLinkFrameType::pairResponse, payload);
        }
        return;
    }
    case CamLinkFrameType::pairResponse: {
        // A Proof that arrives before a verified Hello is ignored.
        if (!computerHello || !m_computerID)
            return;
        const auto proof = JsonReader::decode<KavroWiredCameraLink::Proof>(frame.payload);
        const VrelV2DeviceCredential credential = VrelV2DeviceTrust::verifyCredential(
            computerHello->credential, m_accountID, m_clock.now(), m_service.minter().issuerKey());
        // A bad Proof only clears computerVerified; the connection stays open so tests can inspect
        // the flag.
        try {
            VrelV2DeviceTrust::verifyAccountProof(
                proof.signature, credential, m_deviceID, computerHello->nonce, m_hello.nonce);
            computerVerified = true;
        } catch (const std::exception&) {
            computerVerified = false;
        }
        return;
    }
    case CamLinkFrameType::fileAck: {
        const auto ack = JsonReader::decode<KavroWiredCameraLink::FileAck>(frame.payload);
        // An acknowledgement for an unknown transfer, or a second one for the same transfer, is
        // ignored because the entry is removed on first use.
        const auto waiting = m_awaitingAck.constFind(ack.transferID);
        if (waiting == m_awaitingAck.cend())
            return;
        VrelV2PeerMessage reply = *waiting;
        m_awaitingAck.remove(ack.transferID);
        // A negative acknowledgement turns the parked "ok" reply into an error and drops its
        // receipt.
        if (!ack.ok) {
            reply.outcome = QStringLiteral("error");
            reply.detail = ack.detail.value_or(QStringLiteral("The USB recipient could not verify the original."));
            reply.receipt.reset();
        }
        send(CamLinkFrameType::control, reply.encode());
        return;
    }
    case CamLinkFrameType::control: {
        const std::optional<VrelV2PeerMessage> message = VrelV2PeerMessage::decode(frame.payload);
        if (!message)
            return;
        messages.append(*message);
        // Responses are only recorded; only requests are answered.
        if (message->kind != VrelV2PeerMessage::Kind::response)
            answerRequest(*message);
        return;
    }
    default:
        return;
    }
}

void SimulatedWiredCamera::answerRequest(const VrelV2PeerMessage& request)
{
    if (answer == Answer::never)
        return;
    VrelV2PeerMessage reply = request.makeReply();
    if (answer == Answer::error) {
        reply.outcome = QStringLiteral("error");
        if (!errorDetail.isEmpty())
            reply.detail = errorDetail;
    } else {
        reply.outcome = QStringLiteral("ok");
        // A false return means the reply was parked until the file's acknowledgement arrives, so
        // nothing is sent now.
        if (cameraSide && !shapeAsCamera(request, reply))
            return;
    }
    const QByteArray payload = reply.encode();
    if (answer == Answer::late) {
        // The timer uses `this` as its context, so a late answer is dropped if the camera is
        // destroyed first.
        QTimer::singleShot(lateMilliseconds, this, [this, payload] { send(CamLinkFrameType::control, payload); });
        return;
    }
    send(CamLinkFrameType::control, payload);
}

bool SimulatedWiredCamera::shapeAsCamera(const VrelV2PeerMessage& request, VrelV2PeerMessage& reply)
{
    using Kind = VrelV2PeerMessage::Kind;
    // The reply carries a copy of the configured receipt, stripped of its local path and marked as
    // an authenticated camera receipt.
    VrelV2OriginalReceipt receipt = cameraSide->receipt;
    receipt.localURL.reset();
    receipt.evidence = VrelV2OriginalReceipt::Evidence::authenticatedCameraReceipt;
    reply.supportsTakeReview = true;
    switch (request.kind) {
    case Kind::cameraCapabilities:
    case Kind::cameraControl:
    case Kind::cameraFormat:
    case Kind::cameraOrientation:
        reply.cameraSource = QStringLiteral("local");
        reply.cameraSourceName = m_hello.name;
        reply.recordingOrientation = request.recordingOrientation.value_or(cameraSide->orientation);
        reply.supportedRecordingOrientations = QStringList{QStringLiteral("portrait"), QStringLiteral("landscape")};
        return true;
    case Kind::cameraPreview:
        reply.previewCodec = QStringLiteral("jpeg");
        return true;
    case Kind::cameraStart:
        reply.recording = true;
        return true;
    case Kind::cameraStop:
    case Kind::cameraFinalize:
        reply.captureFinalized = true;
        reply.recording = false;
        reply.originalObjectID = receipt.sourceObjectID;
        reply.receipt = receipt;
        return true;
    case Kind::originalRequest:
        // A request without a transfer ID or capture ID gets an immediate "ok" without a receipt,
        // and no file is sent.
        if (!request.transferID || !request.captureID)
            return true;
        reply.receipt = receipt;
        m_awaitingAck.insert(*request.transferID, reply);
        sendOriginal(cameraSide->original, *request.transferID, *request.captureID);
        return false;
    default:
        return true;
    }
}

void SimulatedWiredCamera::sendOriginal(const QString& path, const QUuid& transferID, const QUuid& captureID)
{
    QFile file(path);
    // If the file cannot be opened, nothing is sent.
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    KavroWiredCameraLink::FileMeta meta;
    meta.transferID = transferID;
    meta.captureID = captureID;
    meta.bytes = bytes.size();
    meta.sha256 = QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    meta.suffix = KavroWiredCameraLink::originalSuffix(path);
    send(CamLinkFrameType::fileMeta, JsonWriter::encode(meta));
    // A 2.5 MiB file goes out as chunks of 1 MiB, 1 MiB and 0.5 MiB. An empty file sends only
    // FileMeta and FileDone.
    constexpr qsizetype chunk = 1'048'576;
    for (qsizetype at = 0; at < bytes.size(); at += chunk)
        send(CamLinkFrameType::fileChunk, bytes.mid(at, chunk));
    send(CamLinkFrameType::fileDone, JsonWriter::encode(KavroWiredCameraLink::FileDone{transferID}));
}

} // namespace kavro::testing
