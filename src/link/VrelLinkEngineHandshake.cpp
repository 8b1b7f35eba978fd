// The engine's handshake on a session past TLS: the challenge and the room
// and account proofs, the hello and the duplicate decision, and which
// session a peer is verified through right now.

#include "link/VrelLinkEngine.h"

#include "account/VrelV2DeviceTrust.h"
#include "base/Clock.h"
#include "base/Crypto.h"
#include "base/Text.h"
#include "base/UuidText.h"
#include "link/VrelLinkEngineInternal.h"
#include "link/VrelLinkKeys.h"

#include <algorithm>
#include <cmath>

namespace kavro {

using linkengine::text;

// Dispatches one decoded link message by type and keeps the handshake order. Challenge and proof
// are always routed, because their handlers check the session state themselves. Every other type
// needs the room proof verified, and everything after hello needs a received hello. A message out
// of order ends the session.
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
        // A session command passes only when this session is the one through which the peer is
        // verified right now, so a duplicate or expired session cannot issue it. The peer must
        // also have announced session support in its hello.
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
    // Every type beginning with "file" goes to the file handler, which judges the exact type
    // itself.
    if (type.startsWith(QStringLiteral("file"))) {
        handleFileMessage(message, session);
        return;
    }
    // Built once, on first use. The list includes replies that handleMeasurementMessage only
    // ignores, so they do not fall through to the disconnect below.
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

using linkengine::kNonceBytes;
using linkengine::kNonceTextLength;

// True only for a nonce of exactly kNonceTextLength characters that decodes from Base64 to
// kNonceBytes bytes, for example 44 characters ending in one "=" that decode to 32 bytes. The
// final comparison requires the text to survive a Latin-1 round trip unchanged.
bool isNonceText(const std::optional<QString>& nonce)
{
    if (!nonce || nonce->size() != kNonceTextLength)
        return false;
    const std::optional<QByteArray> bytes = base64Decode(nonce->toLatin1());
    return bytes && bytes->size() == kNonceBytes && nonce->toLatin1().size() == kNonceTextLength
        && QString::fromLatin1(nonce->toLatin1()) == *nonce;
}

// Decodes a nonce to its raw bytes, or returns nothing when the text length or decoded size is
// wrong. The raw bytes feed the account signature.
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

// Answers the peer's challenge with a room-key proof over the peer's nonce and a signed account
// proof, both in one "proof" message. The challenge is accepted only once, before hello, at the
// current protocol version, from a UUID other than our own, from the expected peer when one is
// set, and with a well-formed nonce.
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
    // Recorded before answering, so handleProof can require the same device, and a second
    // challenge on this session is rejected.
    session->challengePeerID = *message.deviceID;
    session->remoteNonce = *message.nonce;

    // Argument order is the challenger's nonce, the challenger's ID, then the prover's ID.
    // handleProof builds the expected value in the same order with our nonce, our ID and the
    // peer's ID, so each proof binds both identities in one direction.
    const QByteArray proof = VrelLinkKeys::roomProof(m_roomKey, *message.nonce, *message.deviceID, m_localDeviceID);
    const std::optional<QByteArray> localNonce = nonceBytes(session->localNonce);
    const std::optional<QByteArray> remoteNonce = nonceBytes(*message.nonce);
    QByteArray signature;
    try {
        // A missing credential or an undecodable nonce is thrown into the same catch as a signing
        // failure, so each ends the session with one reason.
        if (!m_accountCredential || !localNonce || !remoteNonce)
            throw Error(QString());
        // Signed over the peer's device ID, our nonce, then the peer's nonce. The peer verifies it
        // with its own nonce as the second one.
        signature = m_account.signAccountProof(*message.deviceID, *localNonce, *remoteNonce);
    } catch (const std::exception&) {
        disconnectSession(session, text("Account identity proof unavailable"));
        return;
    }
    VrelLinkMessage answer;
    answer.type = QStringLiteral("proof");
    answer.deviceID = m_localDeviceID;
    // Echoes the peer's nonce so the peer can tie this proof to the challenge it sent.
    answer.nonce = *message.nonce;
    answer.proof = QString::fromLatin1(base64Encode(proof));
    answer.accountCredential = *m_accountCredential;
    answer.accountProof = QString::fromLatin1(base64Encode(signature));
    sendLinkMessage(answer, session);
}

// Checks the peer's answer to our challenge, then its account credential and signature. Only then
// does it mark the session proof-verified and send our hello.
void VrelLinkEngine::handleProof(const VrelLinkMessage& message, const SessionPtr& session)
{
    std::optional<QByteArray> proof;
    // The proof must be kNonceTextLength Base64 characters decoding to exactly 32 bytes. Anything
    // else leaves proof empty, which fails the shape check below.
    if (message.proof && message.proof->size() == kNonceTextLength) {
        proof = base64Decode(message.proof->toLatin1());
        if (proof && proof->size() != 32)
            proof.reset();
    }
    // Requires an earlier challenge from the same device, no earlier proof or hello, and our own
    // nonce echoed back.
    const bool shaped = !session->proofVerified && !session->receivedHello && session->challengePeerID
        && message.deviceID && *message.deviceID == *session->challengePeerID && message.nonce
        && *message.nonce == session->localNonce && proof;
    // The expected proof uses our nonce, our ID, then the peer's ID. It is compared in constant
    // time.
    if (!shaped
        || !constantTimeEquals(*proof, VrelLinkKeys::roomProof(m_roomKey, session->localNonce, m_localDeviceID,
                                                               *session->challengePeerID))) {
        disconnectSession(session, text("Room proof rejected"));
        return;
    }

    const QString failed = text("Device account verification failed");
    // The account check needs our account ID, the peer's credential and signature, and the peer's
    // nonce recorded in handleChallenge.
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
        // The credential is checked against our account ID, the clock's current time and the
        // device trust root. The device it names must be the one that sent the proof.
        const VrelV2DeviceCredential claims =
            VrelV2DeviceTrust::verifyCredential(*message.accountCredential, *m_accountID, m_clock.now(), m_deviceTrustRoot);
        if (claims.deviceID != *message.deviceID)
            throw VrelV2DeviceTrust::Failure(VrelV2DeviceTrust::Failure::Kind::wrongPeer);
        // Kept for verifiedSessionPtr and the preview relay, which treat the session as verified
        // only until this time.
        session->accountCredentialExpiry = claims.exp;
        // Mirrors the signing in handleChallenge: our device ID, the peer's nonce, then ours.
        VrelV2DeviceTrust::verifyAccountProof(*signature, claims, m_localDeviceID, *remoteNonce, *localNonce);
    } catch (const std::exception&) {
        disconnectSession(session, failed);
        return;
    }
    // From here the dispatcher admits hello. Our own hello is sent only after the peer has proved
    // itself.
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

// Accepts the peer's hello once, only from the device that sent the challenge and, when one is
// set, the expected device. It then settles duplicates, records capabilities, authorises the
// preview relay and reports the peer connected.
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
        // Both ends compute the same answer. With our ID sorting before the peer's, we keep our
        // outbound session, and the peer, whose ID sorts after ours, keeps its inbound one, which
        // is the same connection.
        const bool keepOutbound = m_localDeviceID < peerID;
        if (session->outbound != keepOutbound) {
            disconnectSession(session, text(linkengine::kDuplicateConnection));
            return;
        }
    }

    // The list is capped in entry count and in UTF-8 bytes per entry. An absent list counts as no
    // capabilities.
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

    // The relay authorisation below needs the account ID, which may have been cleared since the
    // proof.
    if (!m_accountID) {
        disconnectSession(session, text("Account changed during authentication"));
        return;
    }
    // Authorised for this account, peer and session token until the credential's expiry, with
    // H.264 preview only if the peer announced it.
    session->previewRelay->authorize(*m_accountID, peerID, session->token, session->accountCredentialExpiry,
                                     session->supportsH264Preview);
    session->receivedHello = true;
    session->peerID = peerID;
    // Pinned so that later checks on this session demand the same device.
    session->expectedPeerID = peerID;

    // The other session ends only now, after this one is verified, and only if it is still
    // registered.
    if (other && isRegistered(other.get()))
        disconnectSession(other, text(linkengine::kDuplicateConnection));
    // If this session is no longer registered at this point, the peer is not reported.
    if (!isRegistered(session.get()))
        return;

    // A peer not yet listed gets a row with every capability off, and markPeerConnected fills it
    // in from the session.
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
    // A successful connection clears this peer's nearby retry failures.
    m_nearbyRetry.failures.remove(peerID);
    m_status = text("Connected to your account device.");
    publish();
    if (onSessionPeerConnected)
        onSessionPeerConnected(peerID);
}

// Scans every session for another one bound to the same peer, skipping `excluding`. The first
// match in m_sessions order is returned.
VrelLinkEngine::SessionPtr VrelLinkEngine::sessionForPeer(const QString& peerID, const VrelLinkSession* excluding) const
{
    for (const auto& [token, session] : m_sessions) {
        if (session.get() != excluding && session->peerID == peerID)
            return session;
    }
    return nullptr;
}

// Copies the hello's details and the session's capabilities and path onto the peer's row. Nothing
// happens when the peer has no row.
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
    // Seconds since 1970, rounded down, in the same unit as the credential's expiry. For example,
    // 100.7 s gives 100.
    return qint64(std::floor(m_clock.now().timeIntervalSince1970()));
}

bool VrelLinkEngine::identityMatches() const
{
    // True only while the account reports the same account ID as m_accountID and the same device
    // ID as m_localDeviceID. Any mismatch makes every peer unverified.
    const std::optional<QString> deviceID = m_account.deviceID();
    return m_account.accountID() == m_accountID && deviceID && *deviceID == m_localDeviceID;
}

// Returns the first session for the peer that is past hello and ready. If that session is not
// proof-verified or its credential has expired (now at or past expiry), the result is null and no
// later session is considered.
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

} // namespace kavro
