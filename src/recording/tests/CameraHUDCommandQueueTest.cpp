/*
 * Tests the camera HUD command queue against a fake camera and a sleeper the test releases by
 * hand. Changes are gathered during one pause, kept once per key in first-touch order, sent one at
 * a time, and rebuilt on the latest reading. sync to another source or device, and reset, start a
 * new generation whose drain ignores older results. Helpers build a fully adjustable camera and
 * work out what it reads back after a command.
 */
#include "recording/KavroCameraHUDCommandQueue.h"

#include "RecordingTestSupport.h"
#include "testing/AsyncTest.h"

#include <QtCore/QElapsedTimer>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro {
namespace {

using Queue = KavroCameraHUDCommandQueue;
using Setting = VrelV2CaptureControlCommand::Setting;
using Adjustment = KavroCameraAdjustment;

// The name is derived from the id, so each id gives a distinct device.
VrelV2CaptureControls::Device device(const QString& id)
{
    return {id, QStringLiteral("Camera ") + id, QStringLiteral("back"), std::nullopt};
}

// A camera with every control adjustable.
VrelV2CaptureControls controls(const QString& deviceID = QStringLiteral("cam-1"))
{
    VrelV2CaptureControls c;
    c.device = device(deviceID);
    // cam-1 and cam-2 are listed, so selecting either is valid while cam-9 is not.
    c.availableDevices = {device(QStringLiteral("cam-1")), device(QStringLiteral("cam-2"))};
    c.exposureModes = {QStringLiteral("continuous"), QStringLiteral("custom")};
    c.exposureMode = QStringLiteral("continuous");
    c.isoRange = VrelV2CaptureControls::Range {50, 3200};
    c.iso = 100;
    c.durationRange = VrelV2CaptureControls::Range {0.001, 0.5};
    c.duration = 0.02;
    c.biasRange = VrelV2CaptureControls::Range {-2, 2};
    c.focusModes = {QStringLiteral("continuous"), QStringLiteral("locked")};
    c.focusMode = QStringLiteral("continuous");
    c.lensPositionSupported = true;
    c.lensPosition = 0.5;
    c.whiteBalanceModes = {QStringLiteral("auto"), QStringLiteral("locked")};
    c.whiteBalanceMode = QStringLiteral("auto");
    c.customWhiteBalanceSupported = true;
    c.temperature = 5500;
    c.zoomRange = VrelV2CaptureControls::Range {1, 8};
    c.zoom = 1;
    return c;
}

// What a camera reads back after carrying out `command`.
VrelV2CaptureControls after(VrelV2CaptureControls c, const VrelV2CaptureControlCommand& command)
{
    // Only value-carrying settings change the reading; any other setting returns the controls
    // unchanged.
    const Setting::Value& v = command.setting.value;
    if (const auto* s = std::get_if<Setting::Exposure>(&v)) {
        c.iso = s->iso;
        c.duration = s->duration;
    } else if (const auto* s = std::get_if<Setting::ExposureBias>(&v)) {
        c.bias = s->value;
    } else if (const auto* s = std::get_if<Setting::WhiteBalance>(&v)) {
        c.temperature = s->temperature;
        c.tint = s->tint;
    } else if (const auto* s = std::get_if<Setting::Zoom>(&v)) {
        c.zoom = s->value;
    } else if (const auto* s = std::get_if<Setting::LensPosition>(&v)) {
        c.lensPosition = s->value;
    }
    return c;
}

VrelV2CaptureControlCommand on(const Setting& setting, const QString& deviceID = QStringLiteral("cam-1"))
{
    return {deviceID, setting};
}

class CameraHUDCommandQueueTest : public ::testing::Test {
protected:
    // Every test starts from the full camera on source "local", so values are checked against its
    // ranges.
    void SetUp() override { queue.sync(controls(), QStringLiteral("local")); }

    void TearDown() override
    {
        // Nothing left suspended: end every sleep and answer every command.
        queue.reset();
        sleeper->release();
        // Failing each waiting call in turn resumes it; the loop runs until no call waits.
        while (camera.waiting() > 0)
            camera.fail(QStringLiteral("Test over."));
    }

    // The camera carries out the oldest waiting command and reads back.
    void answer()
    {
        ASSERT_GT(camera.waiting(), 0);
        // calls() holds every call in order and the last waiting() of them are unanswered.
        // Example: 5 calls with 2 waiting gives index 3.
        const auto& call = camera.calls()[camera.calls().size() - camera.waiting()];
        // The reply is built on the queue's current snapshot, so values confirmed earlier carry
        // forward.
        camera.succeed(after(*queue.snapshot(), call->command));
    }

    // Shared with the queue, so the test ends pauses with release() and reads every pause
    // requested in history().
    std::shared_ptr<testing::ManualRecordingSleeper> sleeper = std::make_shared<testing::ManualRecordingSleeper>();
    Queue queue {sleeper};
    testing::FakeControlsCamera camera;
};

TEST_F(CameraHUDCommandQueueTest, ABurstOfSliderValuesSendsOneCommandWithTheLastValue)
{
    for (int step = 1; step <= 20; ++step)
        queue.enqueue(Adjustment::exposureBias, step / 10.0, camera.operation());
    EXPECT_TRUE(queue.applying());
    EXPECT_TRUE(queue.hasTask());
    EXPECT_EQ(queue.order(), QStringList {QStringLiteral("exposureBias")});
    // A single 65 ms pause is requested, however many values arrive during it.
    ASSERT_EQ(sleeper->history(), QList<std::chrono::milliseconds> {std::chrono::milliseconds(65)});
    EXPECT_TRUE(camera.calls().isEmpty()); // nothing leaves before the gathering pause ends

    sleeper->release();
    // Only the last value, 2.0, goes out.
    ASSERT_EQ(camera.commands(), QList {on(Setting::exposureBias(2.0))});
    EXPECT_TRUE(queue.applying());
    answer();
    EXPECT_EQ(queue.snapshot()->bias, 2.0);
    EXPECT_FALSE(queue.applying());
    EXPECT_FALSE(queue.hasTask());
    EXPECT_EQ(queue.error(), std::nullopt);
    EXPECT_TRUE(queue.pending().isEmpty());
    // Still one pause: the drain ended without waiting again.
    EXPECT_EQ(sleeper->history().size(), 1);
}

TEST_F(CameraHUDCommandQueueTest, KeysGoInFirstTouchOrderAndRelatedChangesCompose)
{
    // A lens position command and a focus adjustment drive one setting: one send.
    queue.enqueue(on(Setting::zoom(2)), camera.operation());
    queue.enqueue(on(Setting::lensPosition(0.2)), camera.operation());
    queue.enqueue(Adjustment::iso, 400, camera.operation());
    queue.enqueue(on(Setting::zoom(3)), camera.operation());
    queue.enqueue(Adjustment::focus, 0.7, camera.operation());
    // Five changes make three keys. zoom 3 replaces zoom 2 in its place, and the focus adjustment
    // 0.7 replaces the lens position 0.2 under the focus key.
    EXPECT_EQ(queue.order(), (QStringList {"zoom", "focus", "iso"}));
    EXPECT_EQ(queue.pending().size(), 3);
    sleeper->release();
    answer(); // zoom 3
    answer(); // focus 0.7
    // With ISO in flight, a shutter change and a new ISO value wait behind it.
    ASSERT_EQ(camera.waiting(), 1);
    queue.enqueue(Adjustment::shutter, 0.1, camera.operation());
    queue.enqueue(Adjustment::iso, 800, camera.operation());
    // The in-flight ISO has left the order, so the new ISO value queues after shutter, which was
    // touched first.
    EXPECT_EQ(queue.order(), (QStringList {"shutter", "iso"}));
    // The camera settles ISO 400 on its own duration.
    VrelV2CaptureControls confirmed = controls();
    confirmed.zoom = 3;
    confirmed.lensPosition = 0.7;
    confirmed.iso = 400;
    confirmed.duration = 0.04;
    camera.succeed(confirmed);
    answer(); // shutter with the confirmed ISO
    answer(); // ISO with the confirmed shutter
    // ISO alone goes as an exposure pair with the duration read then, 0.02. The shutter goes with
    // the confirmed ISO 400. The last ISO goes with the shutter 0.1 read back from the answer
    // before it.
    EXPECT_EQ(camera.commands(), (QList {on(Setting::zoom(3)), on(Setting::lensPosition(0.7)),
                                         on(Setting::exposure(400, 0.02)), on(Setting::exposure(400, 0.1)),
                                         on(Setting::exposure(800, 0.1))}));
    EXPECT_FALSE(queue.applying());
    // Keys added while the drain ran were taken by the same drain, with no new pause.
    EXPECT_EQ(sleeper->history().size(), 1); // one drain carried every key
}

TEST_F(CameraHUDCommandQueueTest, ACameraThatChangesBeforeTheSendRebuildsOrDropsTheChange)
{
    queue.enqueue(Adjustment::tint, 10, camera.operation());
    queue.enqueue(Adjustment::exposureBias, 1.5, camera.operation());
    queue.enqueue(Adjustment::iso, 200, camera.operation());
    // Same source and device, new values and a narrower bias range: kept.
    VrelV2CaptureControls changed = controls();
    changed.temperature = 0;
    changed.duration = 0.25;
    changed.biasRange = VrelV2CaptureControls::Range {-1, 1};
    // Same source and device, so the queue is kept even though values and ranges changed.
    queue.sync(changed, QStringLiteral("local"));
    EXPECT_EQ(queue.order(), (QStringList {"tint", "exposureBias", "iso"}));

    sleeper->release();
    // Tint on a camera without a temperature goes with 5000 K.
    ASSERT_EQ(camera.commands(), QList {on(Setting::whiteBalance(5000, 10))});
    answer();
    // 1.5 is outside the new bias range: dropped with its sentence, the next key still goes.
    EXPECT_EQ(queue.error(), Queue::cameraChangedMessage());
    ASSERT_EQ(camera.commands().size(), 2);
    // ISO 200 is paired with the synced duration 0.25, not the 0.02 it had when queued.
    EXPECT_EQ(camera.commands()[1], on(Setting::exposure(200, 0.25)));
    answer();
    EXPECT_EQ(queue.error(), std::nullopt); // a later success clears it
    EXPECT_FALSE(queue.applying());
}

TEST_F(CameraHUDCommandQueueTest, AFailedApplyShowsItsSentenceAndTheNextKeyStillGoes)
{
    queue.enqueue(on(Setting::zoom(4)), camera.operation());
    queue.enqueue(Adjustment::temperature, 4000, camera.operation());
    sleeper->release();
    // This failure answers the zoom command.
    camera.fail(QStringLiteral("The camera did not answer."));
    EXPECT_EQ(queue.error(), QStringLiteral("The camera did not answer."));
    EXPECT_EQ(queue.snapshot()->zoom, 1); // unchanged
    ASSERT_EQ(camera.commands().size(), 2);
    // The temperature goes as a white balance pair, here with tint 0.
    EXPECT_EQ(camera.commands()[1], on(Setting::whiteBalance(4000, 0)));
    EXPECT_TRUE(queue.applying());
    answer();
    EXPECT_EQ(queue.error(), std::nullopt);
    EXPECT_FALSE(queue.applying());
}

TEST_F(CameraHUDCommandQueueTest, AResetDuringASendDiscardsItsResult)
{
    queue.enqueue(on(Setting::zoom(5)), camera.operation());
    queue.enqueue(Adjustment::exposureBias, 1, camera.operation());
    sleeper->release();
    ASSERT_EQ(camera.waiting(), 1);
    // Captured to show that reset replaces the generation.
    const QUuid before = queue.generation();
    queue.reset();
    EXPECT_NE(queue.generation(), before);
    EXPECT_FALSE(queue.applying());
    EXPECT_FALSE(queue.hasTask());
    EXPECT_TRUE(queue.order().isEmpty());

    // A new change starts a new drain while the old send is still out.
    queue.enqueue(Adjustment::focus, 0.3, camera.operation());
    EXPECT_TRUE(queue.applying());
    // calls()[0] is the old generation's zoom 5 command.
    camera.succeed(after(controls(), camera.calls()[0]->command)); // the old zoom comes back
    EXPECT_EQ(queue.snapshot()->zoom, 1);   // discarded
    EXPECT_TRUE(queue.applying());          // the new drain is untouched
    EXPECT_EQ(camera.commands().size(), 1); // the old drain sent nothing more
    sleeper->release();
    ASSERT_EQ(camera.commands().size(), 2);
    // The focus adjustment goes out as a lens position command.
    EXPECT_EQ(camera.commands()[1], on(Setting::lensPosition(0.3)));
    // A failure after a reset is discarded too.
    queue.reset();
    camera.fail(QStringLiteral("Too late."));
    EXPECT_EQ(queue.error(), std::nullopt);
    EXPECT_FALSE(queue.applying());
}

TEST_F(CameraHUDCommandQueueTest, ChangesACameraCannotTakeAreRefusedAndStartNothing)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::optional<VrelV2CaptureControls> snapshot;
        std::function<void(Queue&, const Queue::ApplyOperation&)> enqueue;
    };
    VrelV2CaptureControls inverted = controls();
    inverted.biasRange = VrelV2CaptureControls::Range {2, -2};
    VrelV2CaptureControls emptyZoom = controls();
    emptyZoom.zoomRange = VrelV2CaptureControls::Range {3, 3};
    VrelV2CaptureControls infinite = controls();
    infinite.isoRange = VrelV2CaptureControls::Range {50, inf};
    // A NaN temperature leaves tint nothing to pair with, and it is refused. A temperature of 0
    // instead falls back to 5000 K.
    VrelV2CaptureControls noTemperature = controls();
    noTemperature.temperature = nan;
    const Case cases[] = {
        {"no controls", std::nullopt, [](Queue& q, const auto& a) { q.enqueue(Adjustment::exposureBias, 0, a); }},
        {"value outside the range", controls(), [](Queue& q, const auto& a) { q.enqueue(Adjustment::exposureBias, 3, a); }},
        {"value not finite", controls(), [nan](Queue& q, const auto& a) { q.enqueue(Adjustment::iso, nan, a); }},
        {"inverted range", inverted, [](Queue& q, const auto& a) { q.enqueue(Adjustment::exposureBias, 0, a); }},
        {"empty range", emptyZoom, [](Queue& q, const auto& a) { q.enqueue(on(Setting::zoom(4)), a); }},
        {"infinite range", infinite, [](Queue& q, const auto& a) { q.enqueue(Adjustment::iso, 100, a); }},
        {"non-finite reading", noTemperature, [](Queue& q, const auto& a) { q.enqueue(Adjustment::tint, 1, a); }},
        {"another device's command", controls(),
         [](Queue& q, const auto& a) { q.enqueue(on(Setting::zoom(2), QStringLiteral("cam-2")), a); }},
        {"lens not in the list", controls(),
         [](Queue& q, const auto& a) { q.enqueue(on(Setting::selectDevice(QStringLiteral("cam-9"))), a); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case uses its own queue, so state from one refusal cannot carry into the next.
        Queue fresh {sleeper};
        fresh.sync(c.snapshot, QStringLiteral("peer:phone"));
        c.enqueue(fresh, camera.operation());
        EXPECT_EQ(fresh.error(), Queue::unsupportedValueMessage());
        EXPECT_FALSE(fresh.applying());
        EXPECT_FALSE(fresh.hasTask());
        EXPECT_TRUE(fresh.order().isEmpty());
    }
    // No pause was requested and no call was made across all cases.
    EXPECT_TRUE(sleeper->history().isEmpty());
    EXPECT_TRUE(camera.calls().isEmpty());

    // A refusal leaves a running drain and its waiting keys alone.
    queue.enqueue(on(Setting::zoom(2)), camera.operation());
    // 9 lies outside the bias range of -2 to 2.
    queue.enqueue(Adjustment::exposureBias, 9, camera.operation());
    EXPECT_EQ(queue.error(), Queue::unsupportedValueMessage());
    EXPECT_TRUE(queue.applying());
    // The refused bias never joined the order, so only zoom waits.
    EXPECT_EQ(queue.order(), QStringList {QStringLiteral("zoom")});
}

TEST_F(CameraHUDCommandQueueTest, SyncResetsOnlyForAnotherSourceOrDevice)
{
    struct Case {
        const char* name;
        std::optional<VrelV2CaptureControls> controls;
        QString sourceID;
        bool resets;
    };
    VrelV2CaptureControls newer = controls();
    newer.zoom = 2;
    const Case cases[] = {
        {"same source and device", newer, QStringLiteral("local"), false},
        {"another source", controls(), QStringLiteral("peer:phone"), true},
        {"another device", controls(QStringLiteral("cam-2")), QStringLiteral("local"), true},
        {"controls gone", std::nullopt, QStringLiteral("local"), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Re-sync to the baseline, since the previous case may have reset the queue or removed the
        // controls.
        queue.sync(controls(), QStringLiteral("local"));
        queue.enqueue(on(Setting::zoom(6)), camera.operation());
        ASSERT_TRUE(queue.applying());
        sleeper->release();
        ASSERT_EQ(camera.waiting(), 1);
        // A key queued behind the in-flight zoom, so each case can show whether it survives the
        // sync.
        queue.enqueue(Adjustment::exposureBias, 1, camera.operation());
        const QUuid generation = queue.generation();

        queue.sync(c.controls, c.sourceID);
        // sync adopts the new snapshot and source whether or not it resets.
        EXPECT_EQ(queue.snapshot(), c.controls);
        EXPECT_EQ(queue.sourceID(), c.sourceID);
        EXPECT_EQ(queue.generation() != generation, c.resets);
        EXPECT_EQ(queue.applying(), !c.resets);
        EXPECT_EQ(queue.order().size(), c.resets ? 0 : 1);
        // Answers the in-flight zoom 6 command, the last call made.
        camera.succeed(after(controls(), camera.calls().last()->command));
        // The in-flight result counts only when the queue was kept.
        if (c.resets) {
            EXPECT_EQ(queue.snapshot(), c.controls);
            // The discarded drain sent no bias command.
            EXPECT_EQ(camera.waiting(), 0);
        } else {
            EXPECT_EQ(queue.snapshot()->zoom, 6);
            // The kept bias key goes out and is answered.
            answer();
        }
        EXPECT_FALSE(queue.applying());
        EXPECT_FALSE(queue.hasTask());
    }
    // Controls that come where there were none reset too.
    queue.sync(std::nullopt, QStringLiteral("local"));
    const QUuid generation = queue.generation();
    queue.sync(controls(), QStringLiteral("local"));
    // Going from no controls to controls also starts a new generation.
    EXPECT_NE(queue.generation(), generation);
}

TEST(CameraHUDCommandQueueTimerTest, TheGatheringPauseRunsOnATimer)
{
    testing::FakeControlsCamera camera;
    // Without a sleeper argument, the queue pauses on its own timer sleeper.
    Queue queue; // the timer sleeper
    queue.sync(controls(), QStringLiteral("local"));
    QElapsedTimer elapsed;
    elapsed.start();
    queue.enqueue(Adjustment::exposureBias, 0.5, camera.operation());
    queue.enqueue(Adjustment::exposureBias, 0.7, camera.operation());
    // spinUntil turns the event loop so the timer can fire; the five seconds bound a hang.
    ASSERT_TRUE(testing::spinUntil([&] { return camera.waiting() > 0; }, std::chrono::seconds(5)));
    // The pause asked for is 65 ms; the check allows 5 ms of slack.
    EXPECT_GE(elapsed.elapsed(), 60);
    // The two values were gathered into one command carrying the later value.
    EXPECT_EQ(camera.commands(), QList {on(Setting::exposureBias(0.7))});
    camera.succeed(controls());
    // The answer ends the drain before succeed returns.
    EXPECT_FALSE(queue.applying());
}

} // namespace
} // namespace kavro
