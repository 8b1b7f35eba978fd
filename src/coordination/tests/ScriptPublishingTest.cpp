// Publishing the script to a remote teleprompter that the test answers by
// hand: claim, chunks and state, and what interrupts them.

#include "coordination/tests/LinkCoordinatorTestSupport.h"

#include "base/Crypto.h"

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;

// Builds a prompter row that is connected, available, account-verified and able to take session
// control, so the rows in these tests differ only by id.
VrelLinkPeer prompterRow(const QString& id)
{
    VrelLinkPeer peer;
    peer.id = id;
    peer.role = VrelLinkRole::prompter;
    peer.isConnected = peer.isAvailable = peer.isAccountVerified = peer.supportsSessionControl = true;
    return peer;
}

// Each test drives the coordinator against a fake engine: requests pile up in engine->sent, and
// the test replies to them one by one through answer(), so it can pause a publishing pass at any
// request.
class ScriptPublishingTest : public LinkCoordinatorFixture {
protected:
    // The publish timeout of 0.05 seconds lets the state time-out test finish well inside its 2000
    // ms wait. The rows are set before selectPrompter so the chosen teleprompter is among them.
    void SetUp() override
    {
        signIn(newID());
        KavroLinkCoordinator::Timing timing;
        timing.publishTimeoutSeconds = 0.05;
        makeCoordinator(timing);
        engine->rows = {prompterRow(teleprompter)};
        coordinator->selectPrompter(teleprompter);
    }

    // Answers, in order, every request not answered yet while `answer` says
    // so; gives back the kinds answered.
    QList<Kind> answer(const std::function<bool(const VrelV2PeerMessage&)>& answerIt = {})
    {
        QList<Kind> kinds;
        // The loop checks the size again on every turn, so a request the coordinator sends while
        // handling a reply is answered in the same call. A request the predicate refuses is not
        // counted, and the next call starts with it.
        while (answered < engine->sent.size()) {
            const VrelV2PeerMessage request = engine->sent[answered].first;
            if (answerIt && !answerIt(request))
                break;
            ++answered;
            kinds.append(request.kind);
            coordinator->handleSessionMessage(okReply(request), teleprompter);
        }
        return kinds;
    }
    // Keeps send order and ignores which peer each message went to.
    QList<VrelV2PeerMessage> sentOf(Kind kind) const
    {
        QList<VrelV2PeerMessage> list;
        for (const auto& [message, peer] : engine->sent)
            if (message.kind == kind)
                list.append(message);
        return list;
    }

    QString teleprompter = newID();
    QUuid project = QUuid::createUuid();
    // Index into engine->sent of the first request not yet answered.
    qsizetype answered = 0;
};

TEST_F(ScriptPublishingTest, ScriptGoesAsClaimChunksAndStateThenTheTeleprompterIsReady)
{
    struct Case {
        const char* name;
        QString script;
        qint64 chunks;
    };
    // The chunk counts imply at most 3000 bytes per chunk. 3000 ASCII bytes give 1 chunk. 2999
    // bytes plus a four-byte character give 3003 bytes, so 2 chunks. 40,000 three-byte characters
    // give 120,000 bytes, so 120,000 / 3000 = 40 chunks.
    const QList<Case> cases = {
        {"3,000 bytes", QString(3000, QLatin1Char('a')), 1},
        {"a four-byte character across the boundary", QString(2999, QLatin1Char('b')) + QStringLiteral("\U0001F600"),
         2},
        {"the longest script, 40,000 three-byte characters", QString(40'000, QChar(0x20AC)), 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The coordinator lives across cases, so the log and the answer index are reset to keep
        // each case's counts its own.
        engine->sent.clear();
        answered = 0;
        ASSERT_TRUE(coordinator->preparePrompter(project, c.script));
        // Publishing only starts here; the teleprompter is not ready until its replies arrive.
        EXPECT_FALSE(coordinator->remotePromptReady());
        answer();
        EXPECT_TRUE(coordinator->remotePromptReady());
        EXPECT_FALSE(coordinator->error());

        const QByteArray bytes = c.script.toUtf8();
        const QList<VrelV2PeerMessage> chunks = sentOf(Kind::promptChunk);
        ASSERT_EQ(chunks.size(), c.chunks);
        EXPECT_EQ(sentOf(Kind::claimPrompter).size(), 1);
        EXPECT_EQ(engine->sent.first().first.kind, Kind::claimPrompter);
        QByteArray joined;
        for (qsizetype i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].scriptChunkIndex, i);
            EXPECT_EQ(chunks[i].scriptChunkCount, c.chunks);
            EXPECT_EQ(chunks[i].scriptBytes, bytes.size());
            EXPECT_EQ(chunks[i].scriptDigest, sha256HexText(bytes));
            EXPECT_EQ(chunks[i].scriptTransferID, chunks.first().scriptTransferID);
            // Only the byte concatenation is checked, so a split inside a character still passes
            // as long as the bytes join back to the UTF-8 script.
            joined += *chunks[i].scriptChunk;
        }
        EXPECT_EQ(joined, bytes);
        const QList<VrelV2PeerMessage> states = sentOf(Kind::promptState);
        ASSERT_EQ(states.size(), 1);
        EXPECT_EQ(engine->sent.last().first.kind, Kind::promptState);
        EXPECT_EQ(states.first().scriptTransferID, chunks.first().scriptTransferID);
        // The state carries neither an acknowledgement nor the script itself; the text travels
        // only in the chunks.
        EXPECT_FALSE(states.first().promptAcknowledgement);
        EXPECT_FALSE(states.first().script);

        // The same project and script again: nothing is published again.
        const qsizetype sent = engine->sent.size();
        ASSERT_TRUE(coordinator->preparePrompter(project, c.script));
        // Runs any queued pass so that a second publish, if one were started, would show up in the
        // count.
        drainEvents();
        EXPECT_TRUE(coordinator->remotePromptReady());
        EXPECT_EQ(engine->sent.size(), sent);
    }
}

TEST_F(ScriptPublishingTest, RefusedScriptsAndNoTeleprompter)
{
    // A script of only whitespace is refused as empty.
    EXPECT_FALSE(coordinator->preparePrompter(project, QStringLiteral(" \n ")));
    EXPECT_EQ(coordinator->error(), QStringLiteral("Use a nonempty script of no more than 40,000 characters."));
    coordinator->setRecording(true);
    EXPECT_FALSE(coordinator->preparePrompter(project, QStringLiteral("Hello")));
    EXPECT_EQ(coordinator->error(), QStringLiteral("Finish or recover the recording in its original project before "
                                                   "changing the teleprompter."));
    coordinator->setRecording(false);

    // With no teleprompter chosen, the call still succeeds but publishes nothing.
    coordinator->selectPrompter(std::nullopt);
    EXPECT_TRUE(coordinator->preparePrompter(project, QStringLiteral("Hello")));
    drainEvents();
    EXPECT_TRUE(engine->sent.isEmpty());
}

TEST_F(ScriptPublishingTest, AfterAStateTimeOutOnlyTheStateIsSentAgain)
{
    ASSERT_TRUE(coordinator->preparePrompter(project, QStringLiteral("A short script.")));
    // The claim and the chunk are answered, but the state is left unanswered, so it runs into the
    // 0.05 second timeout.
    answer([](const VrelV2PeerMessage& m) { return m.kind != Kind::promptState; });
    ASSERT_TRUE(QTest::qWaitFor([&] { return coordinator->error().has_value(); }, 2000));
    EXPECT_EQ(coordinator->error(), VrelV2PeerFailure::timeout().message());
    EXPECT_FALSE(coordinator->remotePromptReady());

    // The change that arrived meanwhile asked for another pass: it sends only
    // the state, under the transfer the teleprompter already holds.
    ASSERT_TRUE(QTest::qWaitFor([&] { return sentOf(Kind::promptState).size() == 2; }, 2000));
    EXPECT_EQ(sentOf(Kind::claimPrompter).size(), 1);
    ASSERT_EQ(sentOf(Kind::promptChunk).size(), 1);
    const QList<VrelV2PeerMessage> states = sentOf(Kind::promptState);
    EXPECT_EQ(states[1].scriptTransferID, sentOf(Kind::promptChunk).first().scriptTransferID);
    // The resent state gets a newer sequence than the one that timed out.
    EXPECT_GT(states[1].sequence, states[0].sequence);
    // Skips the stale first state and points at the last message sent, the second state, so only
    // that one is answered.
    answered = engine->sent.size() - 1;
    answer();
    EXPECT_TRUE(coordinator->remotePromptReady());
    EXPECT_FALSE(coordinator->error());
}

TEST_F(ScriptPublishingTest, AnEditDuringTheChunksIsPublishedByTheNextPass)
{
    // 4000 bytes make two chunks, 3000 and 1000 bytes.
    const QString first = QString(4000, QLatin1Char('f'));
    const QString edited = QString(4000, QLatin1Char('e'));
    ASSERT_TRUE(coordinator->preparePrompter(project, first));
    // Stops with chunk 1 of the first script still waiting for its answer.
    answer([](const VrelV2PeerMessage& m) { return m.kind == Kind::claimPrompter || m.scriptChunkIndex == 0; });
    ASSERT_TRUE(coordinator->preparePrompter(project, edited));
    // The running pass sends the old script's last chunk, then no state.
    answer([](const VrelV2PeerMessage& m) { return m.kind != Kind::claimPrompter || m.kind == Kind::promptChunk; });
    // Answers the second pass: its claim, two chunks of 'e' and its state. That gives the totals
    // of 2 claims, 4 chunks and 1 state.
    answer();
    EXPECT_TRUE(coordinator->remotePromptReady());
    const QList<VrelV2PeerMessage> claims = sentOf(Kind::claimPrompter);
    const QList<VrelV2PeerMessage> chunks = sentOf(Kind::promptChunk);
    const QList<VrelV2PeerMessage> states = sentOf(Kind::promptState);
    EXPECT_EQ(claims.size(), 2);
    ASSERT_EQ(chunks.size(), 4);
    EXPECT_EQ(chunks[1].scriptTransferID, chunks[0].scriptTransferID);
    EXPECT_NE(chunks[2].scriptTransferID, chunks[0].scriptTransferID);
    // chunks[2] opens the second transfer and holds the first 3000 bytes of the edited script.
    EXPECT_EQ(chunks[2].scriptChunk, QByteArray(3000, 'e'));
    ASSERT_EQ(states.size(), 1);
    EXPECT_EQ(states.first().scriptTransferID, chunks[2].scriptTransferID);
}

TEST_F(ScriptPublishingTest, AnotherChoiceMidPassPublishesToTheNewOne)
{
    const QString other = newID();
    engine->rows = {prompterRow(teleprompter), prompterRow(other)};
    ASSERT_TRUE(coordinator->preparePrompter(project, QString(4000, QLatin1Char('s'))));
    // Only the claim to the first teleprompter is answered; its first chunk stays pending when the
    // choice changes.
    answer([](const VrelV2PeerMessage& m) { return m.kind == Kind::claimPrompter; });
    coordinator->selectPrompter(other);
    // The first chunk's answer finds the choice changed: the pass fails and
    // the next one claims the new teleprompter.
    answer([](const VrelV2PeerMessage& m) { return m.kind == Kind::promptChunk; });
    EXPECT_EQ(engine->sent.last().second, other);
    const QString otherPeer = other;
    // answer() replies in the name of `teleprompter`, so it is pointed at the new choice so that
    // the replies come from the peer that was asked.
    teleprompter = other;
    answer();
    EXPECT_TRUE(coordinator->remotePromptReady());
    EXPECT_EQ(engine->sent.last().second, otherPeer);
    EXPECT_EQ(engine->sent.last().first.kind, Kind::promptState);
    EXPECT_FALSE(coordinator->error()) << "the later pass succeeded";
}

TEST_F(ScriptPublishingTest, StopDuringAPassCancelsItQuietly)
{
    // Two chunks are due, but only the claim gets answered. Stop arrives while chunk 0 is pending,
    // so the second chunk is never sent.
    ASSERT_TRUE(coordinator->preparePrompter(project, QString(4000, QLatin1Char('q'))));
    answer([](const VrelV2PeerMessage& m) { return m.kind == Kind::claimPrompter; });
    drainEvents();
    coordinator->stop();
    drainEvents();
    EXPECT_FALSE(coordinator->error());
    EXPECT_FALSE(coordinator->remotePromptReady());
    // Stopping leaves no request waiting for an answer.
    EXPECT_EQ(coordinator->pendingCount(), 0);
    EXPECT_EQ(sentOf(Kind::promptChunk).size(), 1);
}

} // namespace
} // namespace kavro::testing
