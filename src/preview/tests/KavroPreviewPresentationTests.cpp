/*
 * Tests the timing of preview presentation. KavroPreviewPresentationClock maps a source time to a
 * host deadline through a pair of anchors, and for each sample it decides to enqueue it, drop it
 * as late, re-anchor, or ignore it. KavroPreviewDisplayState passes samples through that clock to
 * a renderer and a timebase. It keeps one sample waiting while the renderer is busy, and it
 * flushes and re-anchors after a format change or renderer trouble. A fake renderer records each
 * call, and a manual host clock steps time exactly. The final test runs the real timed renderer on
 * a serial queue against the system clock.
 */
#include "preview/KavroPreviewDisplayState.h"
#include "preview/KavroPreviewPresentationClock.h"
#include "preview/KavroPreviewRenderer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace kavro {
namespace {

using Clock_ = KavroPreviewPresentationClock;
using Decision = Clock_::Decision;
using Kind = Decision::Kind;
using Reason = Clock_::RebaseReason;

// Builds a clock whose deadline for source time s is host + (s − source).
Clock_ anchored(double source, double host)
{
    Clock_ clock;
    clock.sourceAnchor = source;
    clock.hostAnchor = host;
    return clock;
}

TEST(KavroPreviewPresentationClockTest, SchedulesInsideTheWindowAndRebasesOutsideIt)
{
    // The smallest doubles just past the 1/30 s late limit and the 0.2 s early limit, so each
    // boundary is tested on both sides.
    const double after = std::nextafter(1.0 / 30.0, 1.0);
    const double beyond = std::nextafter(-0.2, -1.0);
    // value is the deadline for an enqueue, the lateness for a late drop, and the new host anchor
    // for a rebase, which is host + 2/15 s of latency; e.g. 100 ms late gives 100.6 + 0.1333.
    const struct {
        const char* name;
        Clock_ clock;
        double source, host;
        Kind kind;
        double value;
        Reason reason;
    } cases[] = {
        { "on time", anchored(10.0, 100.0), 10.5, 100.5, Kind::enqueue, 100.5, Reason::initial },
        { "20 ms late", anchored(10.0, 100.0), 10.5, 100.52, Kind::late, 0.02, Reason::initial },
        { "100 ms late", anchored(10.0, 100.0), 10.5, 100.6, Kind::rebase, 100.6 + 2.0 / 15.0, Reason::late },
        { "0.3 s early", anchored(10.0, 100.0), 10.5, 100.2, Kind::rebase, 100.2 + 2.0 / 15.0, Reason::ahead },
        // Deadline exactly 0 (anchors 5 and 0), so the edges are exact.
        { "exactly 1/120 late", anchored(5.0, 0.0), 5.0, 1.0 / 120.0, Kind::enqueue, 0.0, Reason::initial },
        { "exactly 1/30 late", anchored(5.0, 0.0), 5.0, 1.0 / 30.0, Kind::late, 1.0 / 30.0, Reason::initial },
        { "just over 1/30 late", anchored(5.0, 0.0), 5.0, after, Kind::rebase, after + 2.0 / 15.0, Reason::late },
        { "exactly 0.2 early", anchored(5.0, 0.0), 5.0, -0.2, Kind::enqueue, 0.0, Reason::initial },
        { "just over 0.2 early", anchored(5.0, 0.0), 5.0, beyond, Kind::rebase, beyond + 2.0 / 15.0, Reason::ahead },
        { "first sample", Clock_(), 3.0, 50.0, Kind::rebase, 50.0 + 2.0 / 15.0, Reason::initial },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Clock_ clock = c.clock;
        // With deadline = hostAnchor + (source − sourceAnchor), lateness up to 1/120 s still
        // enqueues, up to 1/30 s is dropped as late, and anything later, or more than 0.2 s early,
        // re-anchors.
        const Decision decision = clock.schedule(c.source, c.host);
        EXPECT_EQ(decision.kind, c.kind);
        EXPECT_NEAR(decision.value, c.value, 1e-12);
        // A decision that is not a rebase leaves the reason at its default, initial.
        EXPECT_EQ(clock.rebaseReason, c.reason);
        // lastSource advances on every decision in this table, a late drop included.
        EXPECT_EQ(clock.lastSource, c.source);
        if (c.kind == Kind::rebase) {
            EXPECT_EQ(clock.sourceAnchor, c.source);
            EXPECT_EQ(clock.hostAnchor, c.host + 2.0 / 15.0);
        } else {
            EXPECT_EQ(clock.sourceAnchor, c.clock.sourceAnchor) << "a late or enqueued sample keeps the anchors";
            EXPECT_EQ(clock.hostAnchor, c.clock.hostAnchor);
        }
    }
}

TEST(KavroPreviewPresentationClockTest, IgnoresBadTimesAndTimesThatDoNotMoveForward)
{
    Clock_ clock = anchored(10.0, 100.0);
    clock.lastSource = 10.5;
    const Clock_ before = clock;
    const double nan = std::nan("");
    const double inf = INFINITY;
    for (const auto& [source, host] : { std::pair { 10.5, 100.5 }, std::pair { 10.4, 100.5 }, std::pair { nan, 100.5 },
             std::pair { 10.6, nan }, std::pair { inf, 100.5 }, std::pair { 10.6, -inf } }) {
        SCOPED_TRACE(source);
        // A source at or before lastSource, or a NaN or infinite time on either side, is ignored
        // and leaves every field unchanged.
        EXPECT_EQ(clock.schedule(source, host), Decision::ignored());
        EXPECT_EQ(clock, before);
    }
}

// A renderer that records what the display state asks of it.
struct FakeRenderer final : KavroPreviewRenderer {
    // What isReadyForMoreMediaData reports; tests set it false to make the display state wait.
    bool ready = true;
    bool needsFlush = false;
    bool failed = false;
    QList<KavroPreviewSample> enqueued;
    int flushes = 0;
    int removals = 0;
    int requests = 0;
    // The handler given to requestMediaDataWhenReady, cleared by stopRequestingMediaData.
    std::function<void()> block;

    bool requiresFlushToResumeDecoding() const override { return needsFlush; }
    bool hasFailed() const override { return failed; }
    void flush() override
    {
        ++flushes;
        // A flush also clears both trouble flags, so one flush ends the trouble a test set up.
        needsFlush = failed = false;
    }
    void flushRemovingDisplayedImage() override
    {
        flush();
        // Also counts as a flush, so every removal shows up in flushes too.
        ++removals;
    }
    bool isReadyForMoreMediaData() const override { return ready; }
    void enqueue(const KavroPreviewSample& sample) override { enqueued.append(sample); }
    void requestMediaDataWhenReady(std::function<void()> handler) override
    {
        ++requests;
        block = std::move(handler);
    }
    void stopRequestingMediaData() override { block = nullptr; }
    // The renderer has room again: it calls the registered block, as it would on the queue.
    void becomeReady()
    {
        ready = true;
        // The handler is copied before it runs because running it can call
        // stopRequestingMediaData, which clears block while the call is still in progress.
        if (auto handler = block)
            handler();
    }
};

KavroPreviewSample sampleAt(double seconds, int width = 64, int height = 48)
{
    // Source time in a 600 timescale, so 10.5 s becomes value 6300.
    return std::make_shared<KavroDecodedPreviewSample>(
        KavroDecodedPreviewSample { PixelBuffer::allocate(width, height), qint64(std::llround(seconds * 600)), 600 });
}

class KavroPreviewDisplayStateTest : public ::testing::Test {
protected:
    // Host time starts at 100 s and moves only when a test advances it.
    std::shared_ptr<ManualClock> host = std::make_shared<ManualClock>(Date(), 100.0);
    std::shared_ptr<KavroPreviewTimebase> timebase = std::make_shared<KavroPreviewTimebase>(host);
    std::shared_ptr<FakeRenderer> renderer = std::make_shared<FakeRenderer>();
    std::shared_ptr<KavroPreviewDisplayState> state = KavroPreviewDisplayState::create(renderer, timebase);
};

TEST_F(KavroPreviewDisplayStateTest, TheFirstSampleAnchorsTheTimebaseOneLatencyAhead)
{
    // The timebase stands still until the first sample anchors it.
    EXPECT_EQ(timebase->rate(), 0.0);
    const auto first = sampleAt(10.0);
    state->display(first);
    EXPECT_EQ(state->clock().rebaseReason, Reason::initial);
    EXPECT_EQ(timebase->rate(), 1.0);
    ASSERT_TRUE(timebase->hostTimeAt(10.0));
    // The first sample, shown at host 100, anchors source 10.0 to 100 + 2/15 s.
    EXPECT_NEAR(*timebase->hostTimeAt(10.0), 100.0 + 2.0 / 15.0, 1e-9);
    EXPECT_EQ(renderer->enqueued, QList<KavroPreviewSample>({ first }));

    state->display(first); // the same sample object is shown once
    state->display(sampleAt(9.0)); // older than the last one: ignored
    EXPECT_EQ(renderer->enqueued.size(), 1);

    // Host is now 100.6333, exactly the deadline for source 10.5, so that sample is enqueued.
    host->advance(2.0 / 15.0 + 0.5);
    const auto onTime = sampleAt(10.5);
    state->display(onTime);
    // Host 100.7533 against a deadline of 100.7333 for 10.6 is 20 ms late, between 1/120 and 1/30
    // s.
    host->advance(0.1 + 0.02);
    state->display(sampleAt(10.6)); // 20 ms late: dropped, clock kept
    EXPECT_EQ(renderer->enqueued, QList<KavroPreviewSample>({ first, onTime }));
    EXPECT_EQ(state->clock().hostAnchor, 100.0 + 2.0 / 15.0);
    const int flushes = renderer->flushes;

    // Host 101.2533 against a deadline of 100.8333 for 10.7 is over 0.4 s late, so the clock
    // re-anchors, the renderer is flushed, and the sample is still enqueued.
    host->advance(0.5);
    state->display(sampleAt(10.7)); // far behind: re-anchored
    EXPECT_EQ(state->clock().rebaseReason, Reason::late);
    EXPECT_EQ(renderer->flushes, flushes + 1);
    EXPECT_EQ(renderer->enqueued.size(), 3);
}

TEST_F(KavroPreviewDisplayStateTest, AFormatChangeOrATroubledRendererFlushesAndReanchors)
{
    const struct {
        const char* name;
        int width, height;
        bool needsFlush, failed;
    } cases[] = {
        { "new size", 128, 96, false, false },
        { "requires a flush", 64, 48, true, false },
        { "failed", 64, 48, false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh renderer and state, while host time keeps running on from the
        // previous case.
        renderer = std::make_shared<FakeRenderer>();
        state = KavroPreviewDisplayState::create(renderer, timebase);
        state->display(sampleAt(1.0));
        host->advance(1.0 / 30.0);
        state->display(sampleAt(1.0 + 1.0 / 30.0));
        // Only the first sample's anchoring flushes, because the second one is on time.
        EXPECT_EQ(renderer->flushes, 1) << "only the first sample's anchoring";
        renderer->needsFlush = c.needsFlush;
        renderer->failed = c.failed;
        host->advance(1.0 / 30.0);
        // Either the trouble flags are set or this sample's size differs from the last.
        state->display(sampleAt(1.0 + 2.0 / 30.0, c.width, c.height));
        // The flush of the change, then the re-anchoring of the fresh clock.
        EXPECT_EQ(renderer->flushes, 3);
        // The clock was reset, so this sample anchors it again with reason initial.
        EXPECT_EQ(state->clock().rebaseReason, Reason::initial);
        EXPECT_EQ(state->clock().sourceAnchor, 1.0 + 2.0 / 30.0);
        EXPECT_EQ(renderer->enqueued.size(), 3);
    }
}

TEST_F(KavroPreviewDisplayStateTest, OneSampleWaitsForABusyRendererAndOnlyIfStillInTime)
{
    state->display(sampleAt(1.0));
    // With no room reported, later samples wait in the single pending slot.
    renderer->ready = false;
    const auto second = sampleAt(1.0 + 1.0 / 30.0);
    const auto third = sampleAt(1.0 + 2.0 / 30.0);
    host->advance(1.0 / 30.0);
    state->display(second);
    host->advance(1.0 / 30.0);
    state->display(third); // replaces the waiting one
    // Waiting on the second sample registered the handler; the third only replaced the pending
    // sample and made no second request.
    EXPECT_EQ(renderer->requests, 1);
    EXPECT_TRUE(state->hasPending());
    renderer->becomeReady();
    EXPECT_EQ(renderer->enqueued.size(), 2);
    // Only the newest waiting sample, third, reaches the renderer.
    EXPECT_EQ(renderer->enqueued.last(), third);
    EXPECT_FALSE(renderer->block) << "requests stop once the slot is drained";

    // A survivor whose deadline passed by more than 1/120 s is dropped.
    renderer->ready = false;
    host->advance(1.0 / 30.0);
    state->display(sampleAt(1.0 + 3.0 / 30.0));
    EXPECT_EQ(renderer->requests, 2);
    // The pending source 1.1 is due at 100.1333 + 0.1 = 100.2333, but host is now 100 + 0.1 +
    // 0.1333 + 0.01 = 100.2433, which is 10 ms late and beyond the 1/120 s allowance.
    host->advance(2.0 / 15.0 + 0.01);
    renderer->becomeReady();
    EXPECT_EQ(renderer->enqueued.size(), 2);
    EXPECT_FALSE(state->hasPending());
}

TEST_F(KavroPreviewDisplayStateTest, NoSampleBlanksOnlyWhatIsShown)
{
    // Nothing is shown yet, so no image is removed.
    state->display(nullptr);
    EXPECT_EQ(renderer->removals, 0);
    state->display(sampleAt(1.0));
    renderer->ready = false;
    state->display(sampleAt(1.0 + 1.0 / 30.0));
    // With a picture shown and one pending, a null sample removes the image, stops the timebase,
    // drops the pending sample and its request, and resets the clock.
    state->display(nullptr);
    EXPECT_EQ(renderer->removals, 1);
    EXPECT_EQ(timebase->rate(), 0.0);
    EXPECT_FALSE(state->hasPending());
    EXPECT_FALSE(renderer->block);
    EXPECT_EQ(state->clock(), Clock_());
    // The view is already blank, so nothing more is removed.
    state->display(nullptr);
    EXPECT_EQ(renderer->removals, 1);
}

// The real renderer: a sample is converted and handed over one latency
// after the anchoring, on the presentation queue.
TEST(KavroPreviewTimedRendererTest, PresentsConvertedPicturesAtTheirDeadline)
{
    // The renderer presents on this queue, and the display state is driven on it too.
    PreviewSerialQueue queue("Kavro.PreviewPresentation");
    auto systemClock = std::make_shared<SystemClock>();
    auto timebase = std::make_shared<KavroPreviewTimebase>(systemClock);
    std::mutex mutex;
    std::condition_variable shown;
    QList<std::pair<double, std::shared_ptr<const RGB32Picture>>> pictures;
    // Each presented picture is stored with its uptime; the callback and the waiting test thread
    // share pictures, hence the mutex.
    auto renderer = KavroPreviewTimedRenderer::create(&queue, timebase, [&](std::shared_ptr<const RGB32Picture> picture) {
        std::lock_guard lock(mutex);
        pictures.append({ systemClock->uptime(), std::move(picture) });
        shown.notify_all();
    });
    auto state = KavroPreviewDisplayState::create(renderer, timebase);

    double start = 0;
    queue.async([&] {
        start = systemClock->uptime();
        PixelBuffer picture = PixelBuffer::allocate(32, 16);
        picture.fill(235, 128, 128);
        // Source time 300 / 30 = 10 s.
        state->display(std::make_shared<KavroDecodedPreviewSample>(KavroDecodedPreviewSample { picture, 300, 30 }));
    });
    {
        std::unique_lock lock(mutex);
        // Waits up to 5 s for the first presented picture.
        ASSERT_TRUE(shown.wait_for(lock, std::chrono::seconds(5), [&] { return !pictures.isEmpty(); }));
        ASSERT_TRUE(pictures[0].second);
        // The picture must not appear before the 2/15 s latency, less 2 ms of tolerance.
        EXPECT_GE(pictures[0].first - start, 2.0 / 15.0 - 0.002);
        EXPECT_EQ(pictures[0].second->width, 32);
        // The second byte of the last pixel on the last row must be near full intensity, so the
        // fill was converted across the whole picture.
        EXPECT_GE(pictures[0].second->row(15)[4 * 31 + 1], 250);
    }
    // clear also runs on the queue, and waitUntilIdle returns only after its blanking call has
    // been made.
    queue.async([&] { state->clear(); });
    queue.waitUntilIdle();
    std::lock_guard lock(mutex);
    ASSERT_EQ(pictures.size(), 2);
    EXPECT_FALSE(pictures[1].second) << "clearing blanks the view";
}

} // namespace
} // namespace kavro
