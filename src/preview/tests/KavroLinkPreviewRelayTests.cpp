/*
 * Tests KavroLinkPreviewRelay. While it holds a preview authority, the relay registers senders and
 * receivers per project. It writes outgoing H.264 preview frames to the link as kind-5 frames with
 * one send in flight, and admits incoming preview packets to the project's receiver in order. An
 * outgoing and an incoming gate each need a key frame when a stream starts or breaks. Refusals,
 * write errors and suspension reset them, and the incoming side then asks its receiver for a key
 * frame, logged as -1. Writes and completions run on a ManualLinkQueue drained by runAll, and a
 * ManualClock fixes the time against credential expiry.
 */
#include "preview/KavroH264PreviewDecoder.h"
#include "preview/KavroLinkFramePump.h"
#include "preview/KavroLinkPreviewRelay.h"
#include "preview/tests/LinkPreviewTestSupport.h"
#include "testing/MemoryLinkConnection.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <vector>

namespace kavro {
namespace {

using testing::ManualLinkQueue;
using testing::MemoryLinkConnection;

// The fractional .6 puts now inside whole second 1,700,000,000. Advancing 1.5 lands at
// 1,700,000,002.1, inside the second of an expiry set to now + 2.
constexpr double nowUnix = 1'700'000'000.6;

const QList<VrelV2H264PreviewFrame>& streamFrames()
{
    // Six frames are encoded once and shared by every test. SetUp checks the key-frame layout the
    // tests rely on.
    static const QList<VrelV2H264PreviewFrame> frames = linktest::encodedFrames(6);
    return frames;
}

// What a receiver was handed, in order: a frame's sequence, or -1 for a
// key-frame request.
struct ReceiverLog {
    QList<qint64> events;
    // Returns the relay's receiver, which the first test expects to be null when there is no
    // authority.
    std::shared_ptr<KavroH264PreviewReceiver> attach(KavroLinkPreviewRelay& relay, const QUuid& project)
    {
        return relay.makeReceiver(
            project, [this](const VrelV2H264PreviewFrame& frame) { events.append(qint64(frame.sequence)); },
            [this] { events.append(-1); });
    }
};

class KavroLinkPreviewRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_GE(streamFrames().size(), 6);
        ASSERT_TRUE(streamFrames()[0].keyframe);
        ASSERT_FALSE(streamFrames()[1].keyframe);
    }

    // By default, expires an hour after now, with H.264 preview supported.
    void authorize(std::optional<qint64> expiry = qint64(nowUnix) + 3600, bool h264 = true)
    {
        relay->authorize("account", "peer", QUuid::createUuid(), expiry, h264);
    }

    QByteArray packet(int index, const QUuid& forProject) const
    {
        return *VrelV2H264PreviewFrame::encodePacket(forProject, streamFrames()[index]);
    }

    // Sends frame `index`; the completion's outcomes are appended to `outcomes`.
    bool sendFrame(int index, const KavroH264PreviewSender& sender, QList<bool>& outcomes)
    {
        // The completion appends to outcomes, which must outlive the queue drains that run it.
        return relay->send(streamFrames()[index], sender.projectID(), sender.id(),
            [&outcomes](bool delivered) { outcomes.append(delivered); });
    }

    std::shared_ptr<ManualLinkQueue> queue = std::make_shared<ManualLinkQueue>();
    std::shared_ptr<MemoryLinkConnection> connection = std::make_shared<MemoryLinkConnection>(queue);
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromTimeIntervalSince1970(nowUnix));
    std::shared_ptr<KavroLinkPreviewRelay> relay = KavroLinkPreviewRelay::create(connection, queue, clock);
    QUuid project = QUuid::createUuid();
};

TEST_F(KavroLinkPreviewRelayTest, AuthorityNeedsAuthenticationSupportAndAnUnexpiredCredential)
{
    // A credential counts only when its expiry is later than the current whole second. An expiry
    // of second gives no authority, and second + 1 does. No expiry or zero gives none, and
    // invalidating first blocks a later authorization.
    const qint64 second = qint64(nowUnix); // the current whole second
    const struct {
        const char* name;
        bool authorize;
        std::optional<qint64> expiry;
        bool h264;
        bool invalidate;
        bool active;
    } cases[] = {
        { "not authorized", false, second + 10, true, false, false },
        { "authorized", true, second + 10, true, false, true },
        { "no credential expiry", true, std::nullopt, true, false, false },
        { "expiry zero", true, 0, true, false, false },
        { "expiry is the current second", true, second, true, false, false },
        { "expiry is the next second", true, second + 1, true, false, true },
        { "peer without H.264 preview", true, second + 10, false, false, false },
        { "invalidated", true, second + 10, true, true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh relay for each case, so no earlier authority or invalidation carries over.
        relay = KavroLinkPreviewRelay::create(connection, queue, clock);
        if (c.invalidate)
            relay->invalidate();
        if (c.authorize)
            relay->authorize("account", "peer", QUuid::createUuid(), c.expiry, c.h264);
        EXPECT_EQ(relay->hasActiveAuthority(), c.active);
        // Senders and receivers are handed out only under an active authority.
        EXPECT_EQ(relay->makeSender(project) != nullptr, c.active);
        ReceiverLog log;
        EXPECT_EQ(log.attach(*relay, project) != nullptr, c.active);
        // Without an authority the packet goes back to the link engine.
        EXPECT_EQ(relay->receive(packet(0, project)), c.active);
        // Drains anything a taken packet queued, so it does not leak into the next case.
        queue->runAll();
    }
}

TEST_F(KavroLinkPreviewRelayTest, AuthorityEndsWhenTheCredentialExpires)
{
    authorize(qint64(nowUnix) + 2);
    auto sender = relay->makeSender(project);
    ASSERT_TRUE(sender);
    clock->advance(1.5); // now in the expiry's own second
    EXPECT_FALSE(relay->hasActiveAuthority());
    QList<bool> outcomes;
    EXPECT_FALSE(sendFrame(0, *sender, outcomes));
    // A reservation for a project preview send also needs the authority.
    EXPECT_FALSE(relay->reserveProjectPreviewSend());
}

TEST_F(KavroLinkPreviewRelayTest, AtMostFourSendersAndARemovedOneFreesItsPlace)
{
    authorize();
    QList<std::shared_ptr<KavroH264PreviewSender>> senders;
    for (int i = 0; i < KavroLinkPreviewRelay::maximumSenders; ++i) {
        senders.append(relay->makeSender(project));
        ASSERT_TRUE(senders.last());
    }
    // One sender past maximumSenders is refused.
    EXPECT_FALSE(relay->makeSender(project));
    senders.removeFirst(); // the last reference: the sender unregisters itself
    EXPECT_TRUE(relay->makeSender(project));
}

TEST_F(KavroLinkPreviewRelayTest, SendWritesOneKindFiveFrameAndCompletesOnTheQueue)
{
    authorize();
    auto sender = relay->makeSender(project);
    QList<bool> outcomes;
    ASSERT_TRUE(sendFrame(0, *sender, outcomes));
    EXPECT_TRUE(connection->written().isEmpty()) << "written on the queue, not by the caller";
    queue->runAll();
    ASSERT_EQ(connection->written().size(), 1);
    // One link frame of kind 5 whose payload is the encoded packet.
    EXPECT_EQ(connection->written()[0], linktest::linkFrame(5, packet(0, project)));
    EXPECT_EQ(outcomes, QList<bool>({ true }));

    // The stream goes on with delta frames.
    ASSERT_TRUE(sendFrame(1, *sender, outcomes));
    queue->runAll();
    EXPECT_EQ(outcomes, QList<bool>({ true, true }));

    // An invalid frame is refused without touching the outgoing gate.
    VrelV2H264PreviewFrame invalid = streamFrames()[2];
    invalid.width = 0;
    // A refused invalid frame must never run its completion.
    EXPECT_FALSE(relay->send(invalid, project, sender->id(), [](bool) { FAIL(); }));
    // The delta frame after it is still taken, so the refusal left the stream's gate open.
    EXPECT_TRUE(sendFrame(2, *sender, outcomes));
    queue->runAll();
    EXPECT_EQ(outcomes.size(), 3);
}

TEST_F(KavroLinkPreviewRelayTest, OneSendInFlightAndARefusalDemandsAKeyFrame)
{
    authorize();
    auto sender = relay->makeSender(project);
    auto stranger = relay->makeSender(project);
    QList<bool> outcomes;

    // The first frame of a stream must be a key frame.
    EXPECT_FALSE(sendFrame(1, *sender, outcomes));

    // In hold mode, the write stays incomplete until completeHeldSends.
    connection->setSendMode(MemoryLinkConnection::SendMode::hold);
    ASSERT_TRUE(sendFrame(0, *sender, outcomes));
    queue->runAll();
    // A second frame while the first is in flight, from either sender.
    EXPECT_FALSE(sendFrame(1, *sender, outcomes));
    // A second sender of the same project is blocked by the same in-flight frame.
    EXPECT_FALSE(relay->send(streamFrames()[0], project, stranger->id(), [](bool) {}));
    connection->completeHeldSends(false);
    queue->runAll();
    // Only the first frame's write went out, and it completes as delivered.
    EXPECT_EQ(outcomes, QList<bool>({ true }));
    EXPECT_EQ(connection->written().size(), 1);

    // The refusal broke the stream: the next delta is refused, a key frame is taken.
    EXPECT_FALSE(sendFrame(2, *sender, outcomes));
    connection->setSendMode(MemoryLinkConnection::SendMode::complete);
    // After the refusals, a key frame restarts the outgoing stream.
    EXPECT_TRUE(sendFrame(0, *sender, outcomes));
    queue->runAll();
    EXPECT_EQ(outcomes, QList<bool>({ true, true }));

    // An unregistered sender identifier is refused too.
    EXPECT_FALSE(relay->send(streamFrames()[0], project, QUuid::createUuid(), [](bool) {}));
}

TEST_F(KavroLinkPreviewRelayTest, ReleasingTheSenderOfThePendingFrameFailsItOnce)
{
    authorize();
    auto sender = relay->makeSender(project);
    connection->setSendMode(MemoryLinkConnection::SendMode::hold);
    QList<bool> outcomes;
    ASSERT_TRUE(sendFrame(0, *sender, outcomes));
    queue->runAll(); // written, completion held by the transport
    // Dropping the last reference to the sender ends its pending frame.
    sender.reset();
    EXPECT_TRUE(outcomes.isEmpty()) << "the completion runs on the queue";
    queue->runAll();
    EXPECT_EQ(outcomes, QList<bool>({ false }));
    // The transport completing later reports nothing more.
    connection->completeHeldSends(false);
    queue->runAll();
    EXPECT_EQ(outcomes, QList<bool>({ false }));
    EXPECT_TRUE(relay->reserveProjectPreviewSend()) << "the slot is free again";
}

TEST_F(KavroLinkPreviewRelayTest, ARelayGoneBeforeItsTransmissionWritesNothing)
{
    authorize();
    auto sender = relay->makeSender(project);
    QList<bool> outcomes;
    ASSERT_TRUE(sendFrame(0, *sender, outcomes));
    // Both are released before the queue runs the write.
    sender.reset();
    relay.reset();
    queue->runAll();
    EXPECT_TRUE(connection->written().isEmpty());
    // The sender's release ended the frame before the relay went.
    EXPECT_EQ(outcomes, QList<bool>({ false }));
}

TEST_F(KavroLinkPreviewRelayTest, InvalidationFailsThePendingSendOnceAndSilencesTheReceiver)
{
    authorize();
    auto sender = relay->makeSender(project);
    ReceiverLog log;
    auto receiver = log.attach(*relay, project);
    connection->setSendMode(MemoryLinkConnection::SendMode::hold);
    QList<bool> outcomes;
    ASSERT_TRUE(sendFrame(0, *sender, outcomes));
    queue->runAll();

    relay->invalidate();
    // A second invalidate changes nothing.
    relay->invalidate();
    // The receiver goes inactive at once, before the queue runs.
    EXPECT_FALSE(receiver->isActive());
    queue->runAll();
    EXPECT_EQ(outcomes, QList<bool>({ false }));
    connection->completeHeldSends(false);
    queue->runAll();
    // The pending completion fires false once, even after the held write completes.
    EXPECT_EQ(outcomes, QList<bool>({ false }));

    // Final: a later authorization changes nothing; packets go back to the engine.
    authorize();
    EXPECT_FALSE(relay->hasActiveAuthority());
    EXPECT_FALSE(relay->receive(packet(0, project)));
    receiver->deliver(nullptr);
    EXPECT_TRUE(log.events.isEmpty());
    EXPECT_FALSE(sendFrame(0, *sender, outcomes));
}

TEST_F(KavroLinkPreviewRelayTest, AuthorityLostDuringAWriteFailsItsCompletion)
{
    authorize(qint64(nowUnix) + 2);
    auto sender = relay->makeSender(project);
    connection->setSendMode(MemoryLinkConnection::SendMode::hold);
    QList<bool> outcomes;
    ASSERT_TRUE(sendFrame(0, *sender, outcomes));
    queue->runAll();
    // Now is 1,700,000,002.6, past the expiry's second, while the write is still held.
    clock->advance(2);
    connection->completeHeldSends(false);
    queue->runAll();
    // The write finishing after the authority lapsed completes false.
    EXPECT_EQ(outcomes, QList<bool>({ false }));
}

TEST_F(KavroLinkPreviewRelayTest, AWriteErrorCompletesFalseThenReportsTheFailure)
{
    authorize();
    auto sender = relay->makeSender(project);
    QStringList order;
    // Records when the relay reports the write failure, relative to the completion.
    relay->setOnSendFailure([&] { order.append("failure"); });
    connection->setSendMode(MemoryLinkConnection::SendMode::fail);
    ASSERT_TRUE(relay->send(streamFrames()[0], project, sender->id(),
        [&](bool delivered) { order.append(delivered ? "delivered" : "not delivered"); }));
    queue->runAll();
    // The completion hears false before the failure handler runs.
    EXPECT_EQ(order, QStringList({ "not delivered", "failure" }));
    // The outgoing gate was reset: a delta frame cannot follow.
    connection->setSendMode(MemoryLinkConnection::SendMode::complete);
    QList<bool> outcomes;
    EXPECT_FALSE(sendFrame(1, *sender, outcomes));
}

TEST_F(KavroLinkPreviewRelayTest, SuspensionResetsBothGatesAndResumingAsksForOneKeyFrame)
{
    authorize();
    ReceiverLog log;
    auto receiver = log.attach(*relay, project);
    auto sender = relay->makeSender(project);
    QList<bool> outcomes;
    // A key frame in each direction opens both gates.
    ASSERT_TRUE(relay->receive(packet(0, project)));
    ASSERT_TRUE(sendFrame(0, *sender, outcomes));
    queue->runAll();

    relay->setSuspended(false); // no change: nothing happens
    queue->runAll();
    EXPECT_EQ(log.events, QList<qint64>({ 0 }));
    EXPECT_TRUE(relay->receive(packet(1, project)));
    EXPECT_TRUE(sendFrame(1, *sender, outcomes));
    queue->runAll();

    relay->setSuspended(true);
    // Suspending twice has the effect of suspending once.
    relay->setSuspended(true);
    EXPECT_TRUE(relay->receive(packet(2, project))) << "taken and dropped while suspended";
    EXPECT_FALSE(sendFrame(2, *sender, outcomes));
    EXPECT_FALSE(relay->reserveProjectPreviewSend());
    queue->runAll();
    // Packet 2, taken while suspended, never reached the receiver.
    EXPECT_EQ(log.events, QList<qint64>({ 0, 1 }));

    relay->setSuspended(false);
    queue->runAll();
    EXPECT_EQ(log.events, QList<qint64>({ 0, 1, -1 })) << "one key-frame request after resuming";
    // Both gates wait for a key frame again.
    EXPECT_TRUE(relay->receive(packet(3, project)));
    EXPECT_FALSE(sendFrame(3, *sender, outcomes));
    queue->runAll();
    // Delta 3 finds the incoming gate closed, so the receiver gets another key-frame request
    // instead of the frame.
    EXPECT_EQ(log.events, QList<qint64>({ 0, 1, -1, -1 }));
}

TEST_F(KavroLinkPreviewRelayTest, IncomingPacketsAreAdmittedInOrderWithKeyFrameRequestsAfterGaps)
{
    authorize();
    ReceiverLog log;
    auto receiver = log.attach(*relay, project);
    const QUuid otherProject = QUuid::createUuid();

    QByteArray undecodable = packet(2, project);
    // Dropping the last byte leaves a packet that cannot be decoded.
    undecodable.chop(1);
    const struct {
        const char* name;
        QByteArray packet;
        // The steps run in order against one receiver, each checking only the events its own
        // packet caused.
        QList<qint64> events; // what the receiver got for this packet
    } steps[] = {
        { "delta before any key frame", packet(1, project), { -1 } },
        { "key frame", packet(0, project), { 0 } },
        { "another project's frame", packet(1, otherProject), {} },
        { "next delta, gate unchanged by the other project", packet(1, project), { 1 } },
        { "stale repeat", packet(1, project), {} },
        { "undecodable packet", undecodable, { -1 } },
        { "delta after the reset", packet(2, project), { -1 } },
        { "key frame again", packet(0, project), { 0 } },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        log.events.clear();
        // Every step's packet is taken, including those the receiver never sees.
        EXPECT_TRUE(relay->receive(step.packet));
        // As vectors: Qt's comparison of two empty lists trips the sanitizer.
        EXPECT_EQ(std::vector<qint64>(log.events.begin(), log.events.end()),
            std::vector<qint64>(step.events.begin(), step.events.end()));
    }

    // A new receiver replaces the old one, which falls silent, and starts from a key frame.
    ReceiverLog second;
    // Attaching again for the same project replaces the first receiver.
    auto replacement = second.attach(*relay, project);
    EXPECT_FALSE(receiver->isActive());
    EXPECT_TRUE(relay->receive(packet(1, project)));
    // The replacement's gate starts closed, so a delta brings a key-frame request.
    EXPECT_EQ(second.events, QList<qint64>({ -1 }));
}

TEST_F(KavroLinkPreviewRelayTest, AJpegReservationSharesTheSingleSlot)
{
    EXPECT_FALSE(relay->reserveProjectPreviewSend()) << "not authenticated";
    // Without H.264 support, the authority still allows a reservation.
    authorize(qint64(nowUnix) + 60, false); // no H.264 support needed for JPEG
    auto reservation = relay->reserveProjectPreviewSend();
    ASSERT_TRUE(reservation);
    EXPECT_FALSE(relay->reserveProjectPreviewSend());
    relay->completePending(QUuid::createUuid()); // not the pending one
    EXPECT_FALSE(relay->reserveProjectPreviewSend());
    // Completing the reservation with its own identifier frees the slot.
    relay->completePending(*reservation);
    EXPECT_TRUE(relay->reserveProjectPreviewSend());

    // A new relay with H.264 support, for the H.264 half of the test.
    relay = KavroLinkPreviewRelay::create(connection, queue, clock);
    authorize();
    auto sender = relay->makeSender(project);
    connection->setSendMode(MemoryLinkConnection::SendMode::hold);
    QList<bool> outcomes;
    ASSERT_TRUE(sendFrame(0, *sender, outcomes));
    EXPECT_FALSE(relay->reserveProjectPreviewSend()) << "an H.264 frame is pending";
    queue->runAll();
    connection->completeHeldSends(false);
    queue->runAll();

    // Once the H.264 write completes, the single slot can be reserved again.
    reservation = relay->reserveProjectPreviewSend();
    ASSERT_TRUE(reservation);
    EXPECT_FALSE(sendFrame(1, *sender, outcomes)) << "the slot is lent out";
    relay->completePending(*reservation);
    EXPECT_FALSE(sendFrame(1, *sender, outcomes)) << "the refusal reset the outgoing gate";
    // Only the first key frame was delivered. Both later deltas were refused without a completion.
    EXPECT_EQ(outcomes, QList<bool>({ true }));
}

// Real encoder → sending relay → byte stream → frame pump → receiving relay →
// real decoder.
TEST(KavroLinkPreviewRoundTripTest, EncodedPicturesCrossTheLinkAndDecodeCloseToTheSource)
{
    // 20 pictures of 320x240 go from the encoder through the link and are decoded at the far end.
    constexpr int width = 320, height = 240, count = 20;
    auto senderQueue = std::make_shared<ManualLinkQueue>();
    auto receiverQueue = std::make_shared<ManualLinkQueue>();
    // A linked pair of connections: bytes written on one are read on the other, and each side runs
    // on its own queue.
    auto [outbound, inbound] = MemoryLinkConnection::pair(senderQueue, receiverQueue);
    auto clock = std::make_shared<ManualClock>(Date::fromTimeIntervalSince1970(nowUnix));
    const qint64 expiry = qint64(nowUnix) + 60;
    auto sending = KavroLinkPreviewRelay::create(outbound, senderQueue, clock);
    auto receiving = KavroLinkPreviewRelay::create(inbound, receiverQueue, clock);
    sending->authorize("account", "controller", QUuid::createUuid(), expiry, true);
    receiving->authorize("account", "camera", QUuid::createUuid(), expiry, true);
    const QUuid project = QUuid::createUuid();
    const QUuid generation = QUuid::createUuid();

    KavroH264PreviewDecoder decoder;
    std::mutex mutex;
    std::map<qint64, PixelBuffer> decoded;
    QStringList failures;
    decoder.onFrame = [&](const KavroDecodedPreviewSample& sample, const QUuid&) {
        std::lock_guard lock(mutex);
        decoded[sample.ptsValue] = sample.image;
    };
    decoder.onFailure = [&](const QString& text, const QUuid&) {
        std::lock_guard lock(mutex);
        failures.append(text);
    };
    decoder.reset(generation);
    int keyframeRequests = 0;
    // Each admitted frame goes straight to the decoder. Key-frame requests are only counted.
    auto receiver = receiving->makeReceiver(
        project, [&](const VrelV2H264PreviewFrame& frame) { decoder.decode(frame, generation); },
        [&] { ++keyframeRequests; });
    ASSERT_TRUE(receiver);

    auto pump = KavroLinkFramePump::create(inbound, receiverQueue, receiving);
    QList<QByteArray> otherFrames;
    // Frames the relay does not take are logged and released at once, so the pump never stalls.
    pump->setOnFrame([&](QByteArray frame, std::function<void(bool)> done) {
        otherFrames.append(frame);
        done(true);
    });
    pump->start();

    auto sender = sending->makeSender(project);
    ASSERT_TRUE(sender);
    KavroH264PreviewEncoder encoder(true);
    int refused = 0;
    encoder.setEncodedCallback([&](const VrelV2H264PreviewFrame& frame) {
        // The frame is captured by value, because the completion may run after the callback's
        // reference is gone. The delivery result is passed back to the encoder.
        const bool taken = sending->send(frame, sender->projectID(), sender->id(),
            [&encoder, frame](bool delivered) { encoder.completeTransport(frame.streamID, frame.sequence, delivered); });
        // A refused frame is completed false at once, so the encoder is not left waiting on it.
        if (!taken) {
            ++refused;
            encoder.completeTransport(frame.streamID, frame.sequence, false);
        }
    });
    encoder.setEnabled(true);
    for (int i = 0; i < count; ++i) {
        encoder.submit(h264test::syntheticPicture(width, height, i), { i * 3000, 90000, true });
        encoder.waitUntilIdle();
        // runAll returns how many tasks ran. Drain both queues until neither does anything, since
        // a write on one side queues a read on the other and a completion back on the first.
        while (senderQueue->runAll() + receiverQueue->runAll() > 0) {
        }
    }
    decoder.waitUntilIdle();

    EXPECT_EQ(refused, 0);
    EXPECT_EQ(keyframeRequests, 0);
    // Every kind-5 frame went to the receiving relay, and none reached the pump's handler.
    EXPECT_TRUE(otherFrames.isEmpty());
    std::lock_guard lock(mutex);
    EXPECT_TRUE(failures.isEmpty()) << failures.join('\n').toStdString();
    ASSERT_EQ(decoded.size(), size_t(count));
    for (int i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        // Decoded pictures are keyed by their pts, i*3000, and compared against a regenerated
        // source with average luma error under 3.0.
        EXPECT_LT(h264test::lumaError(decoded[i * 3000], h264test::syntheticPicture(width, height, i)), 3.0);
    }
}

} // namespace
} // namespace kavro
