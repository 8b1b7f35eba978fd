// This device as a remote teleprompter: what each controller message does and
// how it is answered.

#include "coordination/tests/LinkCoordinatorTestSupport.h"

#include "base/Crypto.h"
#include "model/KavroScriptTransfer.h"

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;

// Expected `detail` texts of rejected replies. `kOk` is the outcome of an accepted one, and
// `kSilent` is what `deliver` returns when nothing was sent back at all.
const QString kNotTeleprompter = QStringLiteral("Select Teleprompter as this device's role.");
const QString kNotOwner = QStringLiteral("Select this teleprompter again to take control.");
const QString kStale = QStringLiteral("Stale teleprompter state rejected.");
const QString kIdentity = VrelV2PeerFailure::identity().message();
const QString kOk = QStringLiteral("ok");
const QString kSilent = QStringLiteral("<no reply>");

class TeleprompterSideTest : public LinkCoordinatorFixture {
protected:
    // The Teleprompter role is written under the coordinator's role key before `makeCoordinator`,
    // so the coordinator starts out as a teleprompter. The first step only leaves that role for
    // one delivery.
    void SetUp() override
    {
        signIn(newID());
        settings.setValue(QString::fromLatin1(KavroLinkCoordinator::kDeviceRoleKey), QStringLiteral("Teleprompter"));
        makeCoordinator();
    }

    // Every message built here belongs to the fixture's one `project`; only the controller ID and
    // kind vary.
    VrelV2PeerMessage from(const QString& controller, Kind kind) const
    {
        return VrelV2PeerMessage::make(project, controller, kind);
    }
    // The chunks of `text` under a new transfer; `digest` overrides the true one.
    QList<VrelV2PeerMessage> chunks(const QString& controller, const QByteArray& bytes,
                                    std::optional<QString> digest = std::nullopt) const
    {
        // A fresh transfer ID on each call means two calls over the same bytes give two unrelated
        // transfers, as `sameTextOtherTransfer` needs. Every chunk carries the whole size and
        // digest, not its own.
        const QUuid transfer = QUuid::createUuid();
        const qint64 count = KavroScriptTransfer::chunkCount(bytes.size());
        QList<VrelV2PeerMessage> list;
        for (qint64 i = 0; i < count; ++i) {
            VrelV2PeerMessage m = from(controller, Kind::promptChunk);
            m.scriptTransferID = transfer;
            m.scriptChunkIndex = i;
            m.scriptChunkCount = count;
            // Slices are 3000 bytes at offset `i * 3000`. For 4,000 bytes, chunk 0 holds bytes
            // 0–2999 and chunk 1 holds the last 1,000.
            m.scriptChunk = bytes.mid(i * 3000, 3000);
            m.scriptBytes = bytes.size();
            // By default this is the SHA-256 hex of the whole text. An override lets a transfer
            // announce a digest the text does not have; the test shows this is only caught at the
            // last chunk.
            m.scriptDigest = digest.value_or(sha256HexText(bytes));
            list.append(m);
        }
        return list;
    }
    VrelV2PeerMessage state(const QString& controller, quint64 sequence) const
    {
        // Only the sequence is set, so every other state field stays absent; the steps show absent
        // fields mostly keep the shown value.
        VrelV2PeerMessage m = from(controller, Kind::promptState);
        m.sequence = sequence;
        return m;
    }
    VrelV2PeerMessage referencing(const QString& controller, quint64 sequence, const VrelV2PeerMessage& chunk) const
    {
        // The state names a transfer by ID and digest instead of carrying `script`. Any chunk of
        // that transfer can be passed, since only those two fields are read from it.
        VrelV2PeerMessage m = state(controller, sequence);
        m.scriptTransferID = chunk.scriptTransferID;
        m.scriptDigest = chunk.scriptDigest;
        return m;
    }
    // Hands `message` over as the intake would and gives back the answer. A
    // refused message shows nothing: the teleprompter's state is neither
    // changed nor announced, and no error appears.
    QString deliver(const VrelV2PeerMessage& message, const QString& peer)
    {
        KavroPrompterModel& model = coordinator->prompter();
        // Snapshots are taken before handling, so a refusal can be checked for leaving state and
        // error untouched.
        const TeleprompterState shown = model.state();
        const std::optional<QString> error = coordinator->error();
        int announced = 0;
        // The counter lives only for this one call; disconnecting right after keeps later
        // emissions from reaching a lambda that refers to this call's local `announced`.
        const QMetaObject::Connection counting =
            QObject::connect(&model, &KavroPrompterModel::stateChanged, [&] { ++announced; });
        // A reply is detected by the fake engine's outbox growing. A message that is applied
        // without an answer therefore returns `kSilent`.
        const qsizetype before = engine->sent.size();
        coordinator->handleSessionMessage(message, peer);
        QObject::disconnect(counting);
        if (engine->sent.size() == before)
            return kSilent;
        // Only the newest outgoing message is checked. It must be a response to the sender that
        // echoes the request's id, project and controller.
        const auto& [reply, to] = engine->sent.last();
        EXPECT_EQ(to, peer);
        EXPECT_EQ(reply.kind, Kind::response);
        EXPECT_EQ(reply.replyTo, message.id);
        EXPECT_EQ(reply.projectID, message.projectID);
        EXPECT_EQ(reply.controllerID, message.controllerID);
        if (reply.outcome == kOk) {
            EXPECT_FALSE(reply.detail);
            return kOk;
        }
        // Any non-ok reply must be a rejection that leaves the model, its signal and the
        // coordinator's error as they were. A missing detail returns a placeholder that matches no
        // expected answer.
        EXPECT_EQ(reply.outcome, QStringLiteral("rejected"));
        EXPECT_TRUE(model.state() == shown) << "a refused message changed what the teleprompter shows";
        EXPECT_EQ(announced, 0);
        EXPECT_EQ(coordinator->error(), error);
        return reply.detail.value_or(QStringLiteral("<no detail>"));
    }

    // `first` and `second` are two controller IDs competing for the same teleprompter.
    QUuid project = QUuid::createUuid();
    QString first = newID();
    QString second = newID();
};

// The steps share one coordinator and run in order, so each relies on what the earlier ones left
// behind. For example, `second` owns the teleprompter from step three on, and `transfer` completes
// before it is referenced.
TEST_F(TeleprompterSideTest, ControllerMessagesAreAppliedOrRefusedAndAlwaysAnsweredWhenRefused)
{
    KavroPrompterModel& model = coordinator->prompter();
    // 9 bytes of "Line one\n" plus 3,991 gives 4,000 bytes.
    const QByteArray text = QByteArray("Line one\n") + QByteArray(3991, 'x'); // 4,000 bytes: two chunks
    const QList<VrelV2PeerMessage> transfer = chunks(second, text);
    const QString inlineScript(4500, QLatin1Char('i'));
    const QByteArray clean = QByteArray("Clean ") + QByteArray(3100, 'c');
    // Same length as `goodAgain` but with an announced digest that is not the text's own.
    const QList<VrelV2PeerMessage> badDigest = chunks(second, clean, QString(64, QLatin1Char('0')));
    const QList<VrelV2PeerMessage> goodAgain = chunks(second, clean);
    // 13 + 8,987 = 9,000 bytes, exactly three 3,000-byte chunks.
    const QByteArray three = QByteArray("Three chunks\n") + QByteArray(8987, 't'); // 9,000 bytes: three full chunks
    const QList<VrelV2PeerMessage> ordered = chunks(second, three);
    const QList<VrelV2PeerMessage> sameTextOtherTransfer = chunks(second, three);
    // 5 + 6,500 = 6,505 bytes gives chunks of 3,000, 3,000 and 505, so the transfer spans the two
    // clock advances.
    const QList<VrelV2PeerMessage> lapsing = chunks(second, QByteArray("Slow ") + QByteArray(6500, 's'));
    // 6 + 3,500 = 3,506 bytes, two chunks, as for `newer` below.
    const QByteArray older = QByteArray("Older ") + QByteArray(3500, 'o');
    const QList<VrelV2PeerMessage> replaced = chunks(second, older);
    const QByteArray newer = QByteArray("Newer ") + QByteArray(3500, 'n');
    const QList<VrelV2PeerMessage> replacing = chunks(second, newer);

    // `act` performs one delivery and returns its answer, `answer` is what it must equal, and
    // `check` inspects the model afterwards; it does nothing unless given.
    struct Step {
        const char* name;
        std::function<QString()> act;
        QString answer;
        std::function<void()> check = [] {};
    };
    const QList<Step> steps = {
        {"claim while in the Control role",
         [&] {
             // The role is switched away only around this delivery, so the remaining steps still
             // run as a teleprompter.
             coordinator->setRole(KavroDeviceRole::control);
             const QString answer = deliver(from(first, Kind::claimPrompter), first);
             coordinator->setRole(KavroDeviceRole::teleprompter);
             return answer;
         },
         kNotTeleprompter},
        {"the first controller claims and stops playback",
         [&] {
             // Playback is started first, so the following check shows that an accepted claim
             // stops it.
             TeleprompterState playing = model.state();
             playing.isPlaying = true;
             model.setState(playing);
             return deliver(from(first, Kind::claimPrompter), first);
         },
         kOk, [&] {
             EXPECT_EQ(coordinator->promptOwner(), first);
             EXPECT_FALSE(model.state().isPlaying);
         }},
        {"a second controller takes over", [&] { return deliver(from(second, Kind::claimPrompter), second); }, kOk,
         [&] { EXPECT_EQ(coordinator->promptOwner(), second); }},
        {"the first one's chunk", [&] { return deliver(chunks(first, text).first(), first); }, kNotOwner},
        {"the first one's state", [&] { return deliver(state(first, 1), first); }, kNotOwner},
        {"the owner's state for another project",
         [&] {
             // The sender is the owner but the project differs. The expected `kNotOwner` shows
             // ownership is tied to the project as well as the controller.
             VrelV2PeerMessage m = state(second, 1);
             m.projectID = QUuid::createUuid();
             return deliver(m, second);
         },
         kNotOwner},
        {"chunk 0", [&] { return deliver(transfer[0], second); }, kOk},
        {"chunk 1 completes the script", [&] { return deliver(transfer[1], second); }, kOk},
        {"a transfer reference without its digest",
         [&] {
             VrelV2PeerMessage m = referencing(second, 2, transfer[0]);
             // An ID without a digest is refused as an identity failure, not looked up.
             m.scriptDigest.reset();
             return deliver(m, second);
         },
         kIdentity},
        {"an inline script of 4,500 bytes, reading line 0.95, no play or seek",
         [&] {
             // Seek fields are set locally first. The state below carries none, and the check
             // expects them kept.
             TeleprompterState seeked = model.state();
             seeked.seekToken = 3;
             seeked.seekProgress = 0.25;
             model.setState(seeked);
             VrelV2PeerMessage m = state(second, 2);
             m.script = inlineScript;
             // The shown reading line is bounded: 0.95 is stored as 0.9 here, and 0.01 becomes
             // 0.05 a few steps on.
             m.readingLine = 0.95;
             m.mirror = true;
             m.fontSize = 90;
             return deliver(m, second);
         },
         kOk, [&] {
             EXPECT_EQ(model.state().script, inlineScript);
             EXPECT_EQ(model.state().readingLinePosition, 0.9);
             EXPECT_TRUE(model.state().mirror);
             EXPECT_EQ(model.state().fontSize, 90);
             EXPECT_FALSE(model.state().isPlaying);
             EXPECT_EQ(model.state().seekToken, 3);
             EXPECT_EQ(model.state().seekProgress, 0.25);
         }},
        {"the same sequence again", [&] { return deliver(state(second, 2), second); }, kStale},
        {"the transferred script, still held, with every field",
         [&] {
             // An inline script has been shown since `transfer` completed; the completed transfer
             // is still held and can be shown again by reference.
             VrelV2PeerMessage m = referencing(second, 3, transfer[0]);
             m.readingLine = 0.01;
             m.lineSpacing = 1.2;
             m.sideMargin = 100;
             m.playing = true;
             // `promptToken` lands in the model's `restartToken`.
             m.promptToken = 7;
             m.seekToken = 5;
             m.seekProgress = 0.4;
             m.recording = true;
             return deliver(m, second);
         },
         kOk, [&] {
             EXPECT_EQ(model.state().script, QString::fromUtf8(text));
             EXPECT_EQ(model.state().readingLinePosition, 0.05);
             EXPECT_EQ(model.state().lineSpacingScale, 1.2);
             EXPECT_EQ(model.state().sideMargin, 100);
             EXPECT_TRUE(model.state().isPlaying);
             EXPECT_EQ(model.state().restartToken, 7);
             EXPECT_EQ(model.state().seekToken, 5);
             EXPECT_EQ(model.state().fontSize, 90) << "absent fields keep their values";
             EXPECT_TRUE(coordinator->recording());
         }},
        {"a streamed state is applied silently",
         [&] {
             // With acknowledgement turned off, an accepted state gets no reply. It also sets
             // neither playing nor recording, and afterwards both read false.
             VrelV2PeerMessage m = referencing(second, 4, transfer[0]);
             m.promptAcknowledgement = false;
             return deliver(m, second);
         },
         kSilent, [&] {
             EXPECT_FALSE(model.state().isPlaying);
             EXPECT_FALSE(coordinator->recording());
         }},
        {"a streamed state refused is still answered",
         [&] {
             // Sequence 4 was just accepted silently. Repeating it is refused, and refusals are
             // answered even for unacknowledged states.
             VrelV2PeerMessage m = referencing(second, 4, transfer[0]);
             m.promptAcknowledgement = false;
             m.playing = true;
             return deliver(m, second);
         },
         kStale, [&] { EXPECT_FALSE(model.state().isPlaying); }},
        {"chunk 0 announcing a wrong digest", [&] { return deliver(badDigest[0], second); }, kOk},
        {"its last chunk fails the digest", [&] { return deliver(badDigest[1], second); }, kIdentity},
        {"a state still finds no script for it", [&] { return deliver(referencing(second, 5, badDigest[0]), second); },
         kIdentity},
        {"a clean chunk 0 starts again", [&] { return deliver(goodAgain[0], second); }, kOk},
        {"and completes", [&] { return deliver(goodAgain[1], second); }, kOk},
        {"its state", [&] { return deliver(referencing(second, 5, goodAgain[0]), second); }, kOk,
         [&] { EXPECT_EQ(model.state().script, QString::fromUtf8(clean)); }},
        {"a chunk with no transfer open", [&] { return deliver(goodAgain[1], second); }, kIdentity},
        {"chunk 0 of three", [&] { return deliver(ordered[0], second); }, kOk},
        {"chunk 2 before chunk 1", [&] { return deliver(ordered[2], second); }, kIdentity},
        {"chunk 1: the refusal left the transfer waiting for it", [&] { return deliver(ordered[1], second); }, kOk},
        {"chunk 1 again", [&] { return deliver(ordered[1], second); }, kIdentity},
        {"the same text's chunk 2 under another transfer",
         [&] { return deliver(sameTextOtherTransfer[2], second); }, kIdentity},
        {"chunk 2 completes", [&] { return deliver(ordered[2], second); }, kOk},
        {"its state", [&] { return deliver(referencing(second, 6, ordered[0]), second); }, kOk,
         [&] { EXPECT_EQ(model.state().script, QString::fromUtf8(three)); }},
        {"chunk 0 of a slow transfer", [&] { return deliver(lapsing[0], second); }, kOk},
        {"its chunk 1 59.9 s later, which renews the window",
         [&] {
             // Arriving 59.9 s after chunk 0 is inside the window, and it restarts the window from
             // this chunk.
             clock.advance(59.9);
             return deliver(lapsing[1], second);
         },
         kOk},
        {"its chunk 2 60 s after that",
         [&] {
             // A gap of exactly 60 s after the previous chunk is already refused, and the transfer
             // is dropped.
             clock.advance(60);
             return deliver(lapsing[2], second);
         },
         kIdentity},
        {"a state naming the expired transfer", [&] { return deliver(referencing(second, 7, lapsing[0]), second); },
         kIdentity},
        {"a whole transfer, not yet shown",
         [&] {
             // The transfer completes, but no state shows it before the next transfer starts.
             EXPECT_EQ(deliver(replaced[0], second), kOk);
             return deliver(replaced[1], second);
         },
         kOk},
        {"a newer chunk 0 replaces it", [&] { return deliver(replacing[0], second); }, kOk},
        {"a state naming the replaced transfer", [&] { return deliver(referencing(second, 7, replaced[0]), second); },
         kIdentity},
        {"the newer transfer completes and is shown",
         [&] {
             EXPECT_EQ(deliver(replacing[1], second), kOk);
             // Sequence 7 is reused because both earlier sequence-7 states were refused; refusals
             // do not advance the sequence.
             return deliver(referencing(second, 7, replacing[0]), second);
         },
         kOk, [&] { EXPECT_EQ(model.state().script, QString::fromUtf8(newer)); }},
        {"the owner claims again: sequences start over",
         [&] {
             // A fresh claim by the current owner resets the sequence, so 1 is accepted again.
             EXPECT_EQ(deliver(from(second, Kind::claimPrompter), second), kOk);
             VrelV2PeerMessage m = state(second, 1);
             m.script = QStringLiteral("Fresh");
             return deliver(m, second);
         },
         kOk, [&] { EXPECT_EQ(model.state().script, QStringLiteral("Fresh")); }},
    };
    for (const Step& step : steps) {
        // Failures inside a step are tagged with its name, and `check` runs even when the answer
        // differs.
        SCOPED_TRACE(step.name);
        EXPECT_EQ(step.act(), step.answer);
        step.check();
    }
}

TEST_F(TeleprompterSideTest, AFailedReplyShowsItsText)
{
    // The reply cannot be sent, yet the claim is still applied and the send failure's message
    // becomes the coordinator's error.
    engine->sendFailure = VrelV2PeerFailure::unverifiedPeer();
    coordinator->handleSessionMessage(from(first, Kind::claimPrompter), first);
    EXPECT_EQ(coordinator->promptOwner(), first);
    EXPECT_EQ(coordinator->error(), VrelV2PeerFailure::unverifiedPeer().message());
}

} // namespace
} // namespace kavro::testing
