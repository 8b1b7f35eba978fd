/*
 * Tests KavroLinkFramePump. The pump reads length-prefixed frames from a link connection and hands
 * kind-5 preview frames to a KavroLinkPreviewRelay when the relay takes them, and every other
 * frame to the onFrame handler. It then waits for that handler's completion before parsing or
 * reading further. The fixture wires a MemoryLinkConnection, relay and pump to one
 * ManualLinkQueue, so nothing happens until a test drains the queue with runAll. A frame as handed
 * on is its kind byte followed by its payload. The last test checks that KavroLinkThreadQueue runs
 * posted tasks in order on its thread.
 */
#include "preview/KavroLinkFramePump.h"
#include "preview/tests/LinkPreviewTestSupport.h"
#include "testing/MemoryLinkConnection.h"

#include <QtCore/QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace kavro {
namespace {

using linktest::linkFrame;
using testing::ManualLinkQueue;
using testing::MemoryLinkConnection;

// The fixed time the ManualClock starts at. Authorizations expire 60 seconds later, and the clock
// is never advanced here.
constexpr double nowUnix = 1'700'000'000.0;

class KavroLinkFramePumpTest : public ::testing::Test {
protected:
    void SetUp() override { makePump(); }

    // Rebuilds the connection, relay, pump and logs, so each loop case starts fresh. The closing
    // runAll lets start arm its first receive.
    void makePump()
    {
        connection = std::make_shared<MemoryLinkConnection>(queue);
        relay = KavroLinkPreviewRelay::create(connection, queue, clock);
        pump = KavroLinkFramePump::create(connection, queue, relay);
        frames.clear();
        completions.clear();
        failures.clear();
        // Each completion is stored so a test decides when the pump may resume.
        pump->setOnFrame([this](QByteArray frame, std::function<void(bool)> completion) {
            frames.append(frame);
            completions.append(std::move(completion));
            if (autoComplete)
                completions.takeLast()(true);
        });
        pump->setOnFailure([this](const QString& reason) { failures.append(reason); });
        pump->start();
        queue->runAll();
    }

    void authorizeWithReceiver(const QUuid& project)
    {
        relay->authorize("account", "peer", QUuid::createUuid(), qint64(nowUnix) + 60, true);
        // The receiver logs each frame's sequence, or -1 for a key-frame request.
        receiver = relay->makeReceiver(
            project, [this](const VrelV2H264PreviewFrame& frame) { previewSequences.append(qint64(frame.sequence)); },
            [this] { previewSequences.append(-1); });
    }

    void complete(int index, bool proceed)
    {
        completions[index](proceed);
        // The pump resumes through the queue, so it must be drained before checking.
        queue->runAll();
    }

    std::shared_ptr<ManualLinkQueue> queue = std::make_shared<ManualLinkQueue>();
    std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(Date::fromTimeIntervalSince1970(nowUnix));
    std::shared_ptr<MemoryLinkConnection> connection;
    std::shared_ptr<KavroLinkPreviewRelay> relay;
    std::shared_ptr<KavroLinkFramePump> pump;
    std::shared_ptr<KavroH264PreviewReceiver> receiver;
    bool autoComplete = false;
    QList<QByteArray> frames;
    QList<std::function<void(bool)>> completions;
    QStringList failures;
    QList<qint64> previewSequences;
};

TEST_F(KavroLinkFramePumpTest, FramesArriveWholeAndOnceHoweverTheStreamIsSplit)
{
    // Kinds 1, 3, 1 and 5. The third frame has no payload, so its length is just the kind byte.
    const QList<QByteArray> expected = { QByteArray("\x01{\"a\":1}"), QByteArray(1, '\x03') + QByteArray(300, 'x'),
        QByteArray(1, '\x01'), QByteArray("\x05not a preview packet") };
    QByteArray stream;
    for (const auto& frame : expected)
        stream += linkFrame(frame[0], frame.mid(1));
    autoComplete = true;

    // Cut once at every position, then into single bytes.
    QList<QList<QByteArray>> splits;
    // A cut runs from 0 to the stream's size inclusive, so the first and last splits push an empty
    // chunk. Cut 0, for example, pushes nothing and then the whole stream.
    for (qsizetype cut = 0; cut <= stream.size(); ++cut)
        splits.append({ stream.left(cut), stream.mid(cut) });
    QList<QByteArray> bytes;
    for (char byte : stream)
        bytes.append(QByteArray(1, byte));
    splits.append(bytes);

    for (const auto& chunks : splits) {
        SCOPED_TRACE(chunks.first().size());
        makePump();
        for (const auto& chunk : chunks) {
            connection->push(chunk);
            // Draining after each chunk leaves partial frames buffered across pushes.
            queue->runAll();
        }
        EXPECT_EQ(frames, expected) << "the unauthorised kind-5 frame goes to the handler too";
        EXPECT_TRUE(failures.isEmpty());
        connection->finish();
        queue->runAll();
        // The end of stream after the whole frames is reported exactly once.
        EXPECT_EQ(failures, QStringList({ KavroLinkFramePump::connectionEnded }));
    }
}

TEST_F(KavroLinkFramePumpTest, ReadsStopAtEachFramesEndAndABodyReadWholeIsHandedOnUncopied)
{
    autoComplete = true;
    const qsizetype limit = KavroLinkFramePump::readLimit;
    const struct {
        qsizetype payload;
        bool oneRead; // the body fits one read
    } cases[] = { { 300, true }, { KavroLinkFramePump::maximumChunk, true },
        { qsizetype(KavroLinkFramePump::maximumFrameLength) - 1, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        makePump();
        // Several frames in one chunk: no read goes past the frame it is in.
        connection->push(linkFrame(1, "a") + linkFrame(3, QByteArray(c.payload, 'x')) + linkFrame(1, "bc"));
        queue->runAll();
        ASSERT_EQ(frames.size(), 3);
        EXPECT_EQ(frames[1], QByteArray(1, '\x03') + QByteArray(c.payload, 'x'));
        EXPECT_EQ(frames[2], QByteArray("\x01" "bc"));
        // The biggest read asked is the middle frame's body, its payload plus the kind byte,
        // capped at readLimit. For example, a 300-byte payload gives 301, so no read reaches into
        // the next frame.
        EXPECT_EQ(connection->largestReceiveAsked(), std::min(c.payload + 1, limit));

        // A frame alone in its chunk: the body read is the frame handed on.
        QByteArray alone = linkFrame(3, QByteArray(c.payload, 'y'));
        // The body pointer is taken before the move; moving keeps the same buffer.
        const char* body = alone.constData() + 4;
        connection->push(std::move(alone));
        queue->runAll();
        ASSERT_EQ(frames.size(), 4);
        EXPECT_EQ(frames[3].size(), c.payload + 1);
        // When the body comes in one read, the frame handed on points into the pushed buffer
        // itself. For the largest case it does not.
        EXPECT_EQ(frames[3].constData() == body, c.oneRead);
    }
}

TEST_F(KavroLinkFramePumpTest, NothingIsParsedOrReadWhileAFrameIsWithTheHandler)
{
    connection->push(linkFrame(1, "first") + linkFrame(1, "second"));
    queue->runAll();
    ASSERT_EQ(frames, QList<QByteArray>({ "\x01" "first" }));
    // While the first frame is with the handler, no receive is armed, even though "second" is
    // already buffered.
    EXPECT_FALSE(connection->receiveArmed());
    connection->push(linkFrame(1, "third"));
    queue->runAll();
    // "third" stays unread until the handler lets go.
    EXPECT_EQ(frames.size(), 1);

    complete(0, true);
    // Completing the first frame parses the next one from bytes already held, still without arming
    // a receive.
    EXPECT_EQ(frames.last(), QByteArray("\x01" "second"));
    EXPECT_FALSE(connection->receiveArmed());
    complete(0, true); // a second completion of the same frame resumes nothing
    EXPECT_EQ(frames.size(), 2);
    // Completing "second" makes the pump read again, which brings in "third".
    complete(1, true);
    EXPECT_EQ(frames.last(), QByteArray("\x01" "third"));
    complete(2, true);
    // Only when nothing is buffered and no frame is held does a receive stay armed.
    EXPECT_TRUE(connection->receiveArmed());
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(KavroLinkFramePumpTest, FrameLengthsOutsideOneToTheLimitEndThePumpAtTheirPrefix)
{
    const struct {
        quint32 length;
        bool valid;
    } cases[] = { { 0, false }, { 1, true }, { KavroLinkFramePump::maximumFrameLength, true },
        { KavroLinkFramePump::maximumFrameLength + 1, false }, { 0xFFFFFFFFu, false } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        makePump();
        // The authorization lets the test see whether a framing error invalidates the relay.
        relay->authorize("account", "peer", QUuid::createUuid(), qint64(nowUnix) + 60, true);
        QByteArray prefix(4, Qt::Uninitialized);
        // The prefix is a 4-byte big-endian length.
        qToBigEndian(c.length, prefix.data());
        connection->push(prefix);
        queue->runAll();
        if (!c.valid) {
            EXPECT_EQ(failures, QStringList({ KavroLinkFramePump::invalidFrameLength }));
            EXPECT_FALSE(relay->hasActiveAuthority()) << "a framing error invalidates the relay";
            EXPECT_FALSE(connection->receiveArmed());
            connection->push(linkFrame(1, "late"));
            connection->finish();
            queue->runAll();
            // Later data and the stream's end produce no second report.
            EXPECT_EQ(failures.size(), 1) << "one report only";
            continue;
        }
        EXPECT_TRUE(failures.isEmpty());
        // The body, in reads of at most the read limit.
        QByteArray body(qsizetype(c.length), 'b');
        // Kind 2 is not a preview frame, so the whole body reaches the handler. For length 1, the
        // body is the kind byte alone.
        body[0] = 2;
        // The body is pushed in readLimit-sized pieces, with a drain after each.
        for (qsizetype at = 0; at < body.size(); at += KavroLinkFramePump::readLimit) {
            connection->push(body.mid(at, KavroLinkFramePump::readLimit));
            queue->runAll();
        }
        ASSERT_EQ(frames.size(), 1);
        EXPECT_EQ(frames[0], body);
        EXPECT_TRUE(relay->hasActiveAuthority());
    }
}

TEST_F(KavroLinkFramePumpTest, TheStreamsEndIsReportedAfterTheWholeFramesBeforeIt)
{
    const struct {
        const char* name;
        bool failed;
    } ends[] = { { "end of stream", false }, { "receive error", true } };
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        makePump();
        relay->authorize("account", "peer", QUuid::createUuid(), qint64(nowUnix) + 60, true);
        // One whole frame, then 6 bytes of the next: its 4-byte prefix, kind byte and one payload
        // byte.
        connection->push(linkFrame(1, "whole") + linkFrame(1, "half").left(6));
        if (end.failed)
            connection->breakConnection();
        else
            connection->finish();
        queue->runAll();
        ASSERT_EQ(frames, QList<QByteArray>({ "\x01" "whole" }));
        EXPECT_TRUE(failures.isEmpty()) << "reported only once no whole frame is left";
        // The end is reported only once the handler completes the whole frame, and the partial
        // frame is never handed on.
        complete(0, true);
        EXPECT_EQ(frames.size(), 1) << "the half frame is dropped";
        EXPECT_EQ(failures, QStringList({ KavroLinkFramePump::connectionEnded }));
        // Ending the stream, whether cleanly or with an error, invalidates the relay.
        EXPECT_FALSE(relay->hasActiveAuthority());
    }
}

TEST_F(KavroLinkFramePumpTest, ARefusedFrameOrAStopEndsThePumpSilently)
{
    const struct {
        const char* name;
        bool stop;
    } cases[] = { { "completion false", false }, { "stop while waiting", true } };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        makePump();
        relay->authorize("account", "peer", QUuid::createUuid(), qint64(nowUnix) + 60, true);
        connection->push(linkFrame(1, "a") + linkFrame(1, "b"));
        queue->runAll();
        ASSERT_EQ(frames.size(), 1);
        if (c.stop) {
            pump->stop();
            queue->runAll();
            // A completion arriving after stop resumes nothing.
            complete(0, true);
        } else {
            complete(0, false);
            complete(0, true); // a later true changes nothing
        }
        EXPECT_EQ(frames.size(), 1);
        EXPECT_FALSE(connection->receiveArmed());
        connection->finish();
        queue->runAll();
        EXPECT_TRUE(failures.isEmpty());
        // Unlike a framing error or stream end, refusal or stop leaves the relay's authority in
        // place.
        EXPECT_TRUE(relay->hasActiveAuthority()) << "the relay is its owner's to end";
    }
}

TEST_F(KavroLinkFramePumpTest, PreviewFramesGoToTheRelayInOnePassAndOthersToTheHandler)
{
    const QUuid project = QUuid::createUuid();
    const auto encoded = linktest::encodedFrames(3);
    QByteArray previews;
    for (const auto& frame : encoded)
        previews += linkFrame(5, *VrelV2H264PreviewFrame::encodePacket(project, frame));

    // Before the session has a preview authority the relay declines them.
    connection->push(linkFrame(5, *VrelV2H264PreviewFrame::encodePacket(project, encoded[0])));
    queue->runAll();
    ASSERT_EQ(frames.size(), 1);
    // The declined preview frame reaches the handler with its kind byte 5.
    EXPECT_EQ(frames[0][0], '\x05');
    complete(0, true);

    authorizeWithReceiver(project);
    // Three preview frames and a kind-1 frame arrive in one chunk.
    connection->push(previews + linkFrame(1, "after"));
    queue->runAll();
    // The relay takes all three in a single drain, with no handler completion between them.
    EXPECT_EQ(previewSequences, QList<qint64>({ 0, 1, 2 }));
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames[1], QByteArray("\x01" "after"));
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(KavroLinkFramePumpTest, AFrameWithoutAHandlerEndsThePump)
{
    connection = std::make_shared<MemoryLinkConnection>(queue);
    relay = KavroLinkPreviewRelay::create(connection, queue, clock);
    pump = KavroLinkFramePump::create(connection, queue, relay);
    pump->setOnFailure([this](const QString& reason) { failures.append(reason); });
    pump->start();
    // A second start arms no second receive.
    pump->start();
    queue->runAll();
    EXPECT_EQ(connection->receivesArmed(), 1);
    connection->push(linkFrame(1, "x"));
    queue->runAll();
    // A frame arriving with no onFrame set fails the pump with missingFrameHandler.
    EXPECT_EQ(failures, QStringList({ KavroLinkFramePump::missingFrameHandler }));
}

TEST(KavroLinkThreadQueueTest, RunsTasksInOrderOnItsThreadFromAnyThread)
{
    QThread thread;
    thread.start();
    auto queue = std::make_shared<KavroLinkThreadQueue>(&thread);
    std::mutex mutex;
    QList<int> order;
    std::atomic<int> offThread { 0 };
    // Posts 100 tasks numbered from first, each recording whether it ran off the queue's thread.
    auto post = [&](int first) {
        for (int i = first; i < first + 100; ++i)
            queue->async([&, i] {
                if (QThread::currentThread() != &thread)
                    ++offThread;
                std::lock_guard lock(mutex);
                order.append(i);
            });
    };
    post(0);
    // A second batch comes from another thread, so posting is exercised from two threads.
    std::thread other([&] { post(1000); });
    other.join();
    std::atomic<bool> done { false };
    // Posted after both batches, so it runs last if the queue keeps order.
    queue->async([&] { done = true; });
    // Polls for up to 2000 × 5 ms, ten seconds.
    for (int i = 0; i < 2000 && !done; ++i)
        QThread::msleep(5);
    ASSERT_TRUE(done);
    EXPECT_EQ(offThread, 0);
    std::lock_guard lock(mutex);
    ASSERT_EQ(order.size(), 200);
    // Order is checked within each poster's batch only. How the two batches interleave is not
    // checked.
    for (int i = 1; i < 100; ++i) {
        EXPECT_LT(order.indexOf(i - 1), order.indexOf(i));
        EXPECT_LT(order.indexOf(1000 + i - 1), order.indexOf(1000 + i));
    }
    // The queue is released before its thread stops.
    queue.reset();
    thread.quit();
    thread.wait();
}

} // namespace
} // namespace kavro
