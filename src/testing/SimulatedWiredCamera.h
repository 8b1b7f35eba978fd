#pragma once

// The companion camera application on a phone, as the USB camera link meets
// it: a byte stream (the device end behind FakeUsbmuxd's "Connect", or one
// end of a socket pair), CamLinkFrame frames, Hello and Proof with its own
// key and a credential the fake account service minted, answers to requests
// (ok, error, late, never) and previews. Everything it does can be changed
// to misbehave. Main thread; its socket is driven by a socket notifier.

#include "base/Clock.h"
#include "base/Ecdsa.h"
#include "protocol/VrelV2OriginalReceipt.h"
#include "protocol/VrelV2PeerMessage.h"
#include "testing/FakeUsbmuxd.h"
#include "usblink/CamLinkFrame.h"
#include "usblink/KavroWiredCameraLink.h"

#include <QtCore/QHash>
#include <QtCore/QObject>

#include <functional>
#include <memory>

class QSocketNotifier;

namespace kavro::testing {

class FakeAccountService;

class SimulatedWiredCamera final : public QObject {

public:
    using Hello = KavroWiredCameraLink::Hello;
    enum class Answer { ok, error, late, never };

    // A phone of `accountID` registered with `service`, holding a fresh key
    // and a credential for it.
    SimulatedWiredCamera(FakeAccountService& service, const QString& accountID, const Clock& clock,
        QObject* parent = nullptr);
    ~SimulatedWiredCamera() override;

    const QString& deviceID() const { return m_deviceID; }
    const EcPrivateKey& key() const { return m_key; }

    // Hands the daemon's device-side sockets to this camera (on the main thread).
    FakeUsbmuxd::DeviceEnd deviceEnd();
    // Takes `fd` over as the current connection (an earlier one is closed).
    void adopt(int fd);
    bool isConnected() const { return m_fd >= 0; }
    // Connections adopted so far.
    int connections() const { return m_connections; }

    // ---- behaviour ----------------------------------------------------------------
    // Sends its Hello as soon as a connection is adopted.
    bool sendsHello = true;
    // Answers the computer's Hello with a Proof.
    bool sendsProof = true;
    // Changes the Hello before it is sent.
    std::function<void(Hello&)> editHello;
    // Changes the encoded Hello and Proof payloads before they are sent.
    std::function<QByteArray(QByteArray)> editHelloPayload;
    std::function<QByteArray(QByteArray)> editProofPayload;
    // Changes the transcript's parts before signing: sender, receiver,
    // sender nonce, receiver nonce.
    std::function<void(QString&, QString&, QByteArray&, QByteArray&)> editProof;
    // How requests (control messages that are not responses) are answered.
    Answer answer = Answer::ok;
    // When set, an "ok" answer has the shape a device in the Camera role
    // gives: its state for claim, capabilities, settings and preview, REC
    // acknowledged, the take's receipt for stop and finalize, and for an
    // originalRequest the file sent first (FileMeta, chunks, FileDone) and
    // the answer only after the computer's positive FileAck.
    struct CameraSide {
        QString orientation = QStringLiteral("portrait");
        // The take's receipt (without its path) and the file it stands for.
        VrelV2OriginalReceipt receipt;
        QString original;
    };
    std::optional<CameraSide> cameraSide;
    int lateMilliseconds = 0;
    QString errorDetail;

    // ---- what it sends ------------------------------------------------------------
    const Hello& hello() const { return m_hello; }
    void send(CamLinkFrameType type, const QByteArray& payload);
    void sendRaw(const QByteArray& bytes);
    // A control message from this camera (its own `controllerID` unless set).
    void sendControl(VrelV2PeerMessage message);
    // Sends the file at `path` as transfer `transferID` of `captureID`:
    // FileMeta with its size and SHA-256, the bytes in chunks of at most
    // 1 MiB, then FileDone.
    void sendOriginal(const QString& path, const QUuid& transferID, const QUuid& captureID);
    void close();

    // ---- what it saw ----------------------------------------------------------------
    QList<CamLinkFrame::Message> received;
    QList<VrelV2PeerMessage> messages;
    std::optional<Hello> computerHello;
    // The computer's Proof verified against its credential.
    bool computerVerified = false;
    // The stream ended from the computer's side.
    bool ended = false;

    // The 64-byte signature a camera would send, over its own nonce and
    // `computerNonce`, naming `computerID` as receiver.
    QByteArray sign(const QString& computerID, const QByteArray& computerNonce) const;

private:
    void onReadable();
    void handle(const CamLinkFrame::Message& frame);
    void answerRequest(const VrelV2PeerMessage& request);
    // Gives an "ok" reply the Camera role's shape; false when it waits for
    // the file's acknowledgement first.
    bool shapeAsCamera(const VrelV2PeerMessage& request, VrelV2PeerMessage& reply);

    FakeAccountService& m_service;
    const Clock& m_clock;
    QString m_accountID;
    QString m_deviceID;
    EcPrivateKey m_key;
    Hello m_hello;
    int m_fd = -1;
    int m_connections = 0;
    std::unique_ptr<QSocketNotifier> m_notifier;
    CamLinkFrame::Parser m_parser;
    std::optional<QString> m_computerID;
    // Answers waiting for the acknowledgement of their transfer.
    QHash<QUuid, VrelV2PeerMessage> m_awaitingAck;
};

} // namespace kavro::testing
