/*
 * Tests the preview frame store. Subscribers receive the current state on subscribing and then
 * every publish and reset. Publishes of an ended generation or without a picture are refused.
 * Metadata comes at most once a second, with a frame rate from the second window on. A
 * subscription ends once whether cancelled or released, and publishing and subscribing may overlap
 * across threads.
 */
#include "preview/KavroCameraPreviewFrames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kavro {
namespace {

// A decoded sample with a freshly allocated picture at a timescale of 30.
KavroPreviewSample sampleOf(int width, int height, qint64 pts = 0)
{
    return std::make_shared<KavroDecodedPreviewSample>(
        KavroDecodedPreviewSample { PixelBuffer::allocate(width, height), pts, 30 });
}

// Records every delivery; the handler captures this, so the observer must outlive its
// subscription.
struct Observer {
    QList<KavroCameraPreviewFrames::Delivery> deliveries;
    KavroCameraPreviewFrames::Handler handler()
    {
        return [this](const KavroCameraPreviewFrames::Delivery& delivery) { deliveries.append(delivery); };
    }
};

TEST(KavroCameraPreviewFramesTest, SubscribersGetTheCurrentStateAtOnceThenEveryPublishAndReset)
{
    auto store = KavroCameraPreviewFrames::create();
    const QUuid first = store->generation();
    Observer a, b;
    auto subA = store->subscribe(a.handler());
    ASSERT_EQ(a.deliveries.size(), 1);
    EXPECT_FALSE(a.deliveries[0].sample);
    EXPECT_EQ(a.deliveries[0].generation, first);

    const auto sample = sampleOf(64, 48);
    store->publish(sample, first, 10.0);
    auto subB = store->subscribe(b.handler());
    ASSERT_EQ(b.deliveries.size(), 1);
    EXPECT_EQ(b.deliveries[0].sample, sample) << "a late subscriber sees the latest sample at once";

    const auto next = sampleOf(64, 48, 1);
    store->publish(next, first, 10.1);
    // a has three deliveries: the initial empty state and both publishes; b has its initial latest
    // sample plus the second publish.
    ASSERT_EQ(a.deliveries.size(), 3);
    ASSERT_EQ(b.deliveries.size(), 2);
    EXPECT_EQ(a.deliveries[2].sample, next);
    EXPECT_EQ(b.deliveries[1].sample.get(), next.get()) << "shared, not copied";

    const QUuid second = QUuid::createUuid();
    store->reset(second);
    for (const Observer* observer : { &a, &b }) {
        EXPECT_FALSE(observer->deliveries.last().sample);
        EXPECT_EQ(observer->deliveries.last().generation, second);
    }
    EXPECT_FALSE(store->sample());

    // Samples of the ended generation, and samples without a picture, are refused outright.
    const int before = int(a.deliveries.size());
    EXPECT_FALSE(store->publish(sampleOf(64, 48), first, 11.0));
    EXPECT_FALSE(store->publish(std::make_shared<KavroDecodedPreviewSample>(), second, 11.0));
    EXPECT_FALSE(store->publish(nullptr, second, 11.0));
    EXPECT_EQ(a.deliveries.size(), before);
    EXPECT_FALSE(store->sample());
    // The first accepted frame of a generation brings metadata, so a true result shows the refused
    // publishes did not start the metering.
    EXPECT_TRUE(store->publish(sampleOf(64, 48), second, 11.0)) << "nothing was metered by the refusals";
}

TEST(KavroCameraPreviewFramesTest, MetadataAtMostOnceASecondWithTheRateAfterTheFirst)
{
    auto store = KavroCameraPreviewFrames::create();
    const QUuid generation = QUuid::createUuid();
    store->reset(generation);
    // Trace: 100.0 opens the metadata second and the rate window; 100.5 and 100.9 fall within it;
    // 101.0 closes both, counting 100.5, 100.9 and 101.0 over 1 s = 3; 101.5 is too soon; 102.25
    // closes with 2 frames over 1.25 s.
    const struct {
        double at;
        bool metadata;
        std::optional<double> fps;
    } steps[] = {
        { 100.0, true, std::nullopt },
        { 100.5, false, std::nullopt },
        { 100.9, false, std::nullopt },
        { 101.0, true, 3.0 }, // three frames after the window's first, in one second
        { 101.5, false, std::nullopt },
        { 102.25, true, 2.0 / 1.25 },
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.at);
        const auto metadata = store->publish(sampleOf(320, 180), generation, step.at);
        ASSERT_EQ(metadata.has_value(), step.metadata);
        if (!metadata)
            continue;
        EXPECT_EQ(metadata->generation, generation);
        EXPECT_EQ(metadata->width, 320);
        EXPECT_EQ(metadata->height, 180);
        EXPECT_EQ(metadata->lastFrameAt, step.at);
        ASSERT_EQ(metadata->fps.has_value(), step.fps.has_value());
        if (step.fps) {
            EXPECT_NEAR(*metadata->fps, *step.fps, 1e-9);
        }
    }
    // A reset starts metering over.
    store->reset(QUuid::createUuid());
    // After the reset the very first frame brings metadata again, but no rate, since metering
    // restarted.
    const auto metadata = store->publish(sampleOf(16, 16), store->generation(), 102.5);
    ASSERT_TRUE(metadata);
    EXPECT_FALSE(metadata->fps);
}

TEST(KavroCameraPreviewFramesTest, ASubscriptionEndsOnceWhetherCancelledOrReleased)
{
    auto store = KavroCameraPreviewFrames::create();
    Observer observer;
    auto subscription = store->subscribe(observer.handler());
    // A second cancel must be harmless.
    subscription->cancel();
    subscription->cancel();
    store->publish(sampleOf(8, 8), store->generation(), 1.0);
    // Only the initial delivery arrived; the publish after cancelling reached nothing.
    EXPECT_EQ(observer.deliveries.size(), 1);

    Observer released;
    // The returned subscription is discarded at once, which ends it as cancelling would.
    store->subscribe(released.handler()); // dropped at once
    store->reset(QUuid::createUuid());
    EXPECT_EQ(released.deliveries.size(), 1);

    // Cancelling after the store is gone does nothing.
    Observer orphan;
    auto late = store->subscribe(orphan.handler());
    // The store is released while the subscription lives; cancelling and destroying it afterwards
    // must not touch the store.
    store.reset();
    late->cancel();
    late.reset();
}

TEST(KavroCameraPreviewFramesTest, PublishingAndSubscribingFromSeveralThreadsIsSafe)
{
    auto store = KavroCameraPreviewFrames::create();
    const QUuid generation = store->generation();
    constexpr int published = 2000;
    // A subscriber for the whole run sees every sample once, in order.
    QList<qint64> order;
    // Runs on the publisher thread; the main thread reads order only after the join.
    auto whole = store->subscribe([&order](const KavroCameraPreviewFrames::Delivery& delivery) {
        if (delivery.sample)
            order.append(delivery.sample->ptsValue);
    });
    std::atomic<int> afterCancel { 0 };
    std::thread publisher([&] {
        for (int i = 0; i < published; ++i)
            store->publish(sampleOf(4, 4, i), generation, i * 0.01);
    });
    // Meanwhile short subscriptions come and go: each gets the latest sample
    // at once, never an older one than seen before, and nothing once cancelled.
    qint64 latest = -1;
    for (int i = 0; i < 200; ++i) {
        // Set only after the subscription has ended, so any delivery that sees it set counts as a
        // call after cancelling.
        auto cancelled = std::make_shared<std::atomic<bool>>(false);
        qint64 first = -2;
        auto subscription = store->subscribe(
            [cancelled, &afterCancel, &first](const KavroCameraPreviewFrames::Delivery& delivery) {
                if (*cancelled)
                    ++afterCancel;
                else if (first == -2)
                    first = delivery.sample ? delivery.sample->ptsValue : -1;
            });
        ASSERT_NE(first, -2) << "the current state is delivered at once";
        EXPECT_GE(first, latest);
        latest = std::max(latest, first);
        // Alternates explicit cancel and release, covering both ways a subscription ends.
        if (i % 2 == 0)
            subscription->cancel();
        else
            subscription.reset();
        *cancelled = true;
        // The store's current sample must never go backwards either.
        if (const KavroPreviewSample now = store->sample()) {
            EXPECT_GE(now->ptsValue, latest);
            latest = now->ptsValue;
        }
    }
    publisher.join();
    QList<qint64> expected;
    for (int i = 0; i < published; ++i)
        expected.append(i);
    // The long subscriber saw every publish in order, with none lost or repeated.
    EXPECT_EQ(order, expected);
    EXPECT_EQ(afterCancel.load(), 0);
    ASSERT_TRUE(store->sample());
    EXPECT_EQ(store->sample()->ptsValue, published - 1);
}

} // namespace
} // namespace kavro
