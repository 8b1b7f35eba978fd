#include "preview/KavroH264PreviewRenderRelay.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace kavro {
namespace {

KavroPreviewSample sampleOf(qint64 pts)
{
    return std::make_shared<KavroDecodedPreviewSample>(
        KavroDecodedPreviewSample { PixelBuffer::allocate(16, 16), pts, 30 });
}

// A display that records its calls and can hold the presentation queue busy.
struct FakeDisplay final : KavroPreviewDisplaying {
    std::mutex mutex;
    std::condition_variable changed;
    QStringList calls; // "clear", "blank" or the sample's presentation value
    bool holding = false;
    bool held = false;

    void display(const KavroPreviewSample& sample) override
    {
        std::unique_lock lock(mutex);
        calls.append(sample ? QString::number(sample->ptsValue) : QStringLiteral("blank"));
        held = holding;
        changed.notify_all();
        changed.wait(lock, [&] { return !holding; });
        held = false;
    }
    void clear() override
    {
        std::lock_guard lock(mutex);
        calls.append(QStringLiteral("clear"));
    }
    void hold()
    {
        std::lock_guard lock(mutex);
        holding = true;
    }
    // Waits until a display call is held on the queue.
    bool waitHeld()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return held; });
    }
    void release()
    {
        std::lock_guard lock(mutex);
        holding = false;
        changed.notify_all();
    }
    QStringList snapshot()
    {
        std::lock_guard lock(mutex);
        return calls;
    }
};

class KavroH264PreviewRenderRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        relay = KavroH264PreviewRenderRelay::create([this](PreviewSerialQueue& queue) {
            EXPECT_EQ(queue.label(), QByteArray("Kavro.PreviewPresentation"));
            return display;
        });
        subscription.follow(store, relay);
        relay->waitUntilIdle();
    }

    std::shared_ptr<FakeDisplay> display = std::make_shared<FakeDisplay>();
    std::shared_ptr<KavroCameraPreviewFrames> store = KavroCameraPreviewFrames::create();
    std::shared_ptr<KavroH264PreviewRenderRelay> relay;
    KavroH264PreviewSubscription subscription;
};

TEST_F(KavroH264PreviewRenderRelayTest, WhileTheQueueIsBusyOnlyTheNewestDeliveryIsShown)
{
    // The subscription delivered the empty store at once: a fresh generation clears first.
    EXPECT_EQ(display->snapshot(), QStringList({ "clear", "blank" }));
    const QUuid generation = store->generation();
    display->hold();
    store->publish(sampleOf(1), generation, 0.0);
    ASSERT_TRUE(display->waitHeld());
    for (qint64 pts : { 2, 3, 4 })
        store->publish(sampleOf(pts), generation, 0.0);
    display->release();
    relay->waitUntilIdle();
    EXPECT_EQ(display->snapshot(), QStringList({ "clear", "blank", "1", "4" }));
}

TEST_F(KavroH264PreviewRenderRelayTest, AStaleGenerationIsNeverShownAndANewOneStartsCleared)
{
    const QUuid first = store->generation();
    display->hold();
    store->publish(sampleOf(1), first, 0.0);
    ASSERT_TRUE(display->waitHeld());
    store->publish(sampleOf(2), first, 0.0); // waiting when the store moves on
    const QUuid second = QUuid::createUuid();
    store->reset(second);
    store->publish(sampleOf(10), second, 0.0);
    // A delivery made for the first generation reaches the relay late.
    relay->submit({ sampleOf(3), first }, store);
    display->release();
    relay->waitUntilIdle();
    EXPECT_EQ(display->snapshot(), QStringList({ "clear", "blank", "1" }));

    store->publish(sampleOf(11), second, 0.0);
    relay->waitUntilIdle();
    EXPECT_EQ(display->snapshot(), QStringList({ "clear", "blank", "1", "clear", "11" }));

    // A delivery whose store is gone is shown without the check.
    relay->submit({ sampleOf(12), second }, nullptr);
    relay->waitUntilIdle();
    EXPECT_EQ(display->snapshot().last(), "12");
}

TEST_F(KavroH264PreviewRenderRelayTest, FollowingKeepsOneSubscriptionAndInvalidationEndsDeliveries)
{
    subscription.follow(store, relay); // the same store: nothing happens
    auto other = KavroCameraPreviewFrames::create();
    other->publish(sampleOf(7), other->generation(), 0.0);
    subscription.follow(other, relay); // cancels the first, delivers the other's sample at once
    relay->waitUntilIdle();
    EXPECT_EQ(display->snapshot(), QStringList({ "clear", "blank", "clear", "7" }));
    store->publish(sampleOf(8), store->generation(), 0.0);
    relay->waitUntilIdle();
    EXPECT_EQ(display->snapshot().size(), 4) << "the first store is no longer followed";

    relay->invalidate();
    other->publish(sampleOf(9), other->generation(), 0.0);
    relay->waitUntilIdle();
    EXPECT_EQ(display->snapshot(), QStringList({ "clear", "blank", "clear", "7", "clear" }));
    subscription.cancel();
}

} // namespace
} // namespace kavro
