// Link measurements as the responding device takes part in them: pings are
// answered, an upload of test data is received as a "Download", counted,
// hashed and acknowledged, and a measurement that stalls or runs too long
// ends. This device never starts a measurement itself.

#include "link/VrelLinkEngine.h"
#include "link/VrelLinkEngineInternal.h"
#include "link/VrelLinkFrame.h"

#include "base/Clock.h"
#include "base/UuidText.h"


namespace kavro {

using linkengine::longerThan;
using linkengine::text;

namespace {

// Builds a bare measurement message that carries only its type and test identifier.
VrelLinkMessage testMessage(const char* type, const QString& testID)
{
    VrelLinkMessage message;
    message.type = QString::fromLatin1(type);
    message.testID = testID;
    return message;
}

} // namespace

// Routes measurement messages. A ping is answered, start and end drive a download, and cancel and
// busy end the running test only when they name it on its own session. Replies to measurements
// this device never starts are ignored.
void VrelLinkEngine::handleMeasurementMessage(const VrelLinkMessage& message, const SessionPtr& session)
{
    const QString& type = message.type;
    if (type == QStringLiteral("ping")) {
        // A ping without an identifier, or with one over 100 characters, goes unanswered.
        if (!message.testID || longerThan(*message.testID, 100))
            return;
        // The reply is "busy" while a file transfer runs or a test runs on another session. A test
        // on this same session still gets "pong".
        const bool elsewhere = m_test && m_test->sessionToken != session->token;
        sendLinkMessage(testMessage(m_fileTransfer || elsewhere ? "busy" : "pong", *message.testID), session);
        return;
    }
    if (type == QStringLiteral("start")) {
        handleTestStart(message, session);
        return;
    }
    if (type == QStringLiteral("end")) {
        handleTestEnd(message, session);
        return;
    }
    const TestPtr test = m_test;
    const bool onThisSession = test && test->sessionToken == session->token;
    if (type == QStringLiteral("cancel")) {
        // A cancel naming the running test ends it and also closes the session.
        if (onThisSession && message.testID == test->id) {
            finishTest(text("Cancelled by other device"), false);
            disconnectSession(session, text("Disconnected after cancellation"));
        }
        return;
    }
    if (type == QStringLiteral("busy")) {
        // This side never sends a ping of its own, so its nonce stays empty
        // and an empty identifier names nothing.
        if (onThisSession && message.testID
            && (*message.testID == test->id || (!test->nonce.isEmpty() && *message.testID == test->nonce)))
            finishTest(text("Other device is busy; try again"), false);
        return;
    }
    // "pong", "accept" and "ack" answer measurements this device never starts.
}

// Starts receiving a measurement upload. It requires a UUID test identifier, exactly
// testUploadBytes bytes, a listed peer and this session being the verified one. Anything else ends
// the session.
void VrelLinkEngine::handleTestStart(const VrelLinkMessage& message, const SessionPtr& session)
{
    // Only the session through which the peer is verified right now may
    // measure, as for every other authenticated command.
    const VrelLinkPeer* row = session->peerID ? peerRow(*session->peerID) : nullptr;
    const bool verified = session->peerID && verifiedSessionPtr(*session->peerID).get() == session.get();
    if (!message.testID || !parseUuidText(*message.testID) || message.bytes != testUploadBytes || !row || !verified) {
        disconnectSession(session, text("Invalid transfer request"));
        return;
    }
    const double now = m_clock.uptime();
    const auto last = m_lastReceiveStart.constFind(session->token);
    // Starts on one session must be at least testStartSpacingSeconds apart. A start that comes too
    // soon, or while any test or file transfer runs, gets "busy", and the time is recorded only
    // when a start is accepted.
    const bool tooSoon = last != m_lastReceiveStart.constEnd() && now - *last < testStartSpacingSeconds;
    if (m_test || m_fileTransfer || tooSoon) {
        sendLinkMessage(testMessage("busy", *message.testID), session);
        return;
    }
    m_lastReceiveStart.insert(session->token, now);
    // Discovery pauses and preview suspension is re-evaluated while the test runs.
    pauseDiscoveryForMedia();

    auto test = std::make_shared<VrelLinkTest>();
    test->id = *message.testID;
    test->sessionToken = session->token;
    test->peerID = row->id;
    test->peerName = row->name;
    test->kind = text("Download");
    test->started = test->lastActivity = test->pingSent = now;
    test->pathObservations = {session->path};
    test->accepted = true;
    m_test = test;
    updatePreviewSuspension();
    sendLinkMessage(testMessage("accept", test->id), session);
    publishTestProgress();
}

// Adds one data frame to the running download, or disconnects and returns false when the data does
// not belong to it. Each frame must be shorter than kMaximumTestDataLength, and the running total
// can never pass testUploadBytes.
bool VrelLinkEngine::receiveTestData(QByteArrayView payload, const SessionPtr& session)
{
    const TestPtr test = m_test;
    if (!session->receivedHello || !test || test->kind != QStringLiteral("Download")
        || test->sessionToken != session->token || payload.size() >= qsizetype(VrelLinkFrame::kMaximumTestDataLength)
        || test->bytes + payload.size() > testUploadBytes) {
        disconnectSession(session, text("Unexpected test data"));
        return false;
    }
    test->hasher.update(payload);
    test->bytes += payload.size();
    test->lastActivity = m_clock.uptime();
    return true;
}

void VrelLinkEngine::handleTestEnd(const VrelLinkMessage& message, const SessionPtr& session)
{
    const TestPtr test = m_test;
    if (!test || test->kind != QStringLiteral("Download") || message.testID != test->id
        || test->sessionToken != session->token)
        return;
    // Hex digest of every received byte. The test counts as verified only if at least one byte
    // arrived and the sender's count and digest both match. The ack reports our own count and
    // digest either way.
    const QString digest = QString::fromLatin1(test->hasher.finalize().toHex());
    const bool verified = test->bytes > 0 && message.bytes == test->bytes && message.digest == digest;
    VrelLinkMessage ack = testMessage("ack", test->id);
    ack.bytes = test->bytes;
    ack.digest = digest;
    ack.detail = verified ? text("verified") : text("integrity-failed");
    sendLinkMessage(ack, session);
    finishTest(verified ? text("Receiver verified bytes and SHA-256") : text("Integrity check failed"), verified);
}

// Ends the running test when it has been idle longer than testIdleLimitSeconds or has run longer
// than testLimitSeconds, measured on the uptime clock. The session is looked up first and closed
// after the test is finished.
void VrelLinkEngine::checkTestTimeouts(double now)
{
    const TestPtr test = m_test;
    if (!test)
        return;
    if (now - test->lastActivity > testIdleLimitSeconds || now - test->started > testLimitSeconds) {
        const auto it = m_sessions.find(test->sessionToken);
        const SessionPtr session = it == m_sessions.end() ? nullptr : it->second;
        finishTest(text("Timed out before verification"), false);
        if (session)
            disconnectSession(session, text("Disconnected after timeout"));
        return;
    }
    publishTestProgress();
}

} // namespace kavro
