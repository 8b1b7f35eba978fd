/*
 * Drives the recording camera HUD through its inputs, its operations and child widgets found by
 * object name. It checks what the HUD offers, how it lays out, and how control and format changes
 * reach the camera. The fixture wires the HUD to fakes: recordAction counts presses, applyControl
 * goes to a fake camera that answers only when a test calls succeed or fail, and applyFormat goes
 * to FakeFormatSwitcher, whose calls wait on gates. A manual sleeper holds queued commands until
 * released. Tests copy hud->inputs(), change a field and feed the copy back through setInputs.
 * TearDown destroys the HUD before releasing the sleeper, failing pending camera calls and opening
 * unfinished format gates.
 */
#include "recording/ui/KavroRecordingCameraHUD.h"

#include "../RecordingTestSupport.h"
#include "recording/KavroCapturePresentationPolicy.h"
#include "style/KavroAppearance.h"
#include "testing/AsyncTest.h"
#include "testing/WaitUntil.h"

#include <QtCore/QDir>
#include <QtGui/QAccessible>
#include <QtGui/QImage>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QSlider>
#include <QtWidgets/QToolButton>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kavro {
namespace {

using HUD = KavroRecordingCameraHUD;
using State = KavroRecordingActionState;
using Format = VrelV2CameraCapabilities::Format;
using Setting = VrelV2CaptureControlCommand::Setting;

// The "back" value is what a chip's accessible name later announces as "Rear camera".
VrelV2CaptureControls::Device device(const QString& id, const QString& name = QStringLiteral("Back Camera"))
{
    return {id, name, QStringLiteral("back"), std::nullopt};
}

// A camera with two devices, cam-1 current and cam-2 named Desk, and one automatic mode each for
// exposure, focus and white balance. Bias runs from -2 to 2 at 0 and zoom from 1 to 8 at 1. Tests
// copy this and alter one field to reach a case.
VrelV2CaptureControls controls(const QString& deviceID = QStringLiteral("cam-1"))
{
    VrelV2CaptureControls c;
    c.device = device(deviceID);
    c.availableDevices = {device(QStringLiteral("cam-1")), device(QStringLiteral("cam-2"), QStringLiteral("Desk"))};
    c.exposureModes = {QStringLiteral("continuous")};
    c.exposureMode = QStringLiteral("continuous");
    c.focusModes = {QStringLiteral("continuous")};
    c.focusMode = QStringLiteral("continuous");
    c.whiteBalanceModes = {QStringLiteral("auto")};
    c.whiteBalanceMode = QStringLiteral("auto");
    c.biasRange = VrelV2CaptureControls::Range {-2, 2};
    c.bias = 0;
    c.zoomRange = VrelV2CaptureControls::Range {1, 8};
    c.zoom = 1;
    return c;
}

VrelV2CameraCapabilities capabilities()
{
    VrelV2CameraCapabilities c;
    // 1080p comes at both 24 and 30 so the frame rate can change on its own. 4K exists only at 60,
    // which exercises the nearest-rate fallback when 4K is chosen at 30.
    c.formats = {{1920, 1080, 24}, {1920, 1080, 30}, {1280, 720, 30}, {3840, 2160, 60}};
    // Format IDs read "<width>x<height>-<fps>"; the switch calls checked in the tests use the same
    // pattern.
    c.selectedFormatID = QStringLiteral("1920x1080-30");
    return c;
}

HUD::Inputs inputs()
{
    HUD::Inputs in;
    in.sourceID = QStringLiteral("local");
    in.controls = controls();
    in.capabilities = capabilities();
    // 2/3 matches the default 400 × 600 size that make() applies.
    in.aspectRatio = 2.0 / 3.0;
    in.maximumHeight = 600;
    return in;
}

// A format switch the test finishes: succeeds or fails on its word.
class FakeFormatSwitcher {
public:
    // One pending format switch. Its gate is shared, so the coroutine waiting on it and finish()
    // see the same open state.
    struct Call {
        QString formatID;
        std::optional<QString> failure;
        std::shared_ptr<testing::ManualGate> gate = std::make_shared<testing::ManualGate>();
    };
    // The shared list is captured by value, so every copy of the returned function appends to the
    // list that calls() and finish() read.
    std::function<QCoro::Task<void>(QString)> operation()
    {
        auto calls = m_calls;
        return [calls](QString id) { return run(calls, std::move(id)); };
    }
    const QList<std::shared_ptr<Call>>& calls() const { return *m_calls; }
    // Opens only the oldest call whose gate is still closed, storing the failure first so the
    // resumed coroutine sees it. With no pending call it does nothing.
    void finish(std::optional<QString> failure = std::nullopt)
    {
        for (const auto& call : *m_calls)
            if (!call->gate->isOpen()) {
                call->failure = std::move(failure);
                call->gate->open();
                return;
            }
    }

private:
    // The call is recorded before suspending, so a test can read its formatID right after choosing
    // a format.
    static QCoro::Task<void> run(std::shared_ptr<QList<std::shared_ptr<Call>>> calls, QString id)
    {
        auto call = std::make_shared<Call>();
        call->formatID = id;
        calls->append(call);
        testing::ManualGate::Awaiter awaiter {call->gate};
        co_await awaiter;
        // A failure set by finish() leaves through Error carrying its text; this is the message
        // the HUD is expected to show.
        if (call->failure)
            throw Error(*call->failure);
    }
    std::shared_ptr<QList<std::shared_ptr<Call>>> m_calls = std::make_shared<QList<std::shared_ptr<Call>>>();
};

class RecordingCameraHUDTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        // The HUD goes first, then the waiting work is released or failed, so nothing it queued
        // completes into a live HUD.
        hud.reset();
        sleeper->release();
        // Each fail answers one waiting camera call; the loop runs until none is left.
        while (camera.waiting() > 0)
            camera.fail(QStringLiteral("Test over."));
        // finish() opens the oldest pending gate first, so repeating it until the last call is
        // open opens them all.
        while (formats.calls().size() && !formats.calls().last()->gate->isOpen())
            formats.finish();
        // Several tests turn reduce motion on; it is shared, so it is put back here.
        KavroAppearance::shared().setReduceMotion(false);
    }

    // Replaces any previous HUD. A bare widget stands in for the picture, and the HUD is shown so
    // visibility and geometry are real.
    HUD& make(HUD::Inputs in = inputs(), QSize size = QSize(400, 600))
    {
        HUD::Operations ops;
        ops.recordAction = [this] { ++recordPresses; };
        ops.applyControl = camera.operation();
        ops.applyFormat = formats.operation();
        hud = std::make_unique<HUD>(std::move(in), std::move(ops), new QWidget, nullptr, sleeper);
        hud->resize(size);
        hud->show();
        return *hud;
    }

    template <typename T>
    T* find(const QString& name) const
    {
        return hud->findChild<T*>(name);
    }
    QSlider* zoom() const { return find<QSlider>(QStringLiteral("kavro.camera.zoom")); }
    QSlider* brightness() const { return find<QSlider>(QStringLiteral("kavro.camera.brightness")); }
    QToolButton* lensButton() const { return find<QToolButton>(QStringLiteral("kavro.camera.lens")); }
    QToolButton* qualityButton() const { return find<QToolButton>(QStringLiteral("kavro.camera.quality")); }
    QAbstractButton* recordButton() const { return find<QAbstractButton>(QStringLiteral("kavro.camera.record")); }
    QWidget* lensPanel() const { return find<QWidget>(QStringLiteral("kavro.camera.lenses")); }
    QWidget* qualityPanel() const { return find<QWidget>(QStringLiteral("kavro.camera.qualityPanel")); }
    QLabel* status() const { return find<QLabel>(QStringLiteral("kavro.camera.status")); }
    // Visibility is judged relative to the HUD, not the screen, and a missing widget counts as
    // hidden.
    bool shown(QWidget* widget) const { return widget && widget->isVisibleTo(hud.get()); }

    // Drags a slider to a position (0...1) and leaves it held.
    static void drag(QSlider* slider, double position)
    {
        if (!slider->isSliderDown())
            slider->setSliderDown(true);
        slider->setSliderPosition(int(std::lround(position * HUD::sliderSteps)));
        slider->triggerAction(QAbstractSlider::SliderMove);
    }

    std::shared_ptr<testing::ManualRecordingSleeper> sleeper = std::make_shared<testing::ManualRecordingSleeper>();
    testing::FakeControlsCamera camera;
    FakeFormatSwitcher formats;
    int recordPresses = 0;
    std::unique_ptr<HUD> hud;
};

// Unfolding, the lens panel's content follows it: without a camera it reads
// "Connect camera" once the panel is open, not an empty strip.
TEST_F(RecordingCameraHUDTest, TheLensPanelShowsItsContentAfterUnfolding)
{
    HUD::Inputs in = inputs();
    in.controls.reset();
    HUD& h = make(in);
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&h));
    // The unfolding animation must run for this test to mean anything.
    ASSERT_FALSE(KavroAppearance::shared().reduceMotion());
    lensButton()->click();
    ASSERT_TRUE(h.settingsOpen());
    QLabel* connect = nullptr;
    for (QLabel* label : lensPanel()->findChildren<QLabel*>()) {
        if (label->text() == QStringLiteral("Connect camera"))
            connect = label;
    }
    ASSERT_NE(connect, nullptr);
    // Once the panel stands open, the whole label is drawn.
    WAIT_UNTIL(lensPanel()->height() > 40 && connect->visibleRegion().boundingRect() == connect->rect()
               && !connect->rect().isEmpty());
}

TEST_F(RecordingCameraHUDTest, TheRecordControlFollowsTheStateAndTheFlags)
{
    // Without an explicit state, recording picks ready or recording and recordEnabled only gates
    // the button. An explicit state wins over recording. Stopped, transferring and starting
    // disable the button and show their title as a caption; recover stays pressable.
    const struct {
        std::optional<State> state;
        bool recording;
        bool recordEnabled;
        State effective;
        bool enabled;
        bool caption;
    } cases[] = {
        {std::nullopt, false, true, State::ready, true, false},
        {std::nullopt, true, true, State::recording, true, false},
        {std::nullopt, false, false, State::ready, false, false},
        {State::recover, false, true, State::recover, true, false},
        {State::stopped, false, true, State::stopped, false, true},
        {State::transferring, true, true, State::transferring, false, true},
        {State::starting, false, true, State::starting, false, true},
    };
    make();
    for (const auto& c : cases) {
        SCOPED_TRACE(rawValue(c.effective).toStdString());
        HUD::Inputs in = hud->inputs();
        in.recordState = c.state;
        in.recording = c.recording;
        in.recordEnabled = c.recordEnabled;
        hud->setInputs(in);
        EXPECT_EQ(hud->effectiveState(), c.effective);
        EXPECT_EQ(recordButton()->isEnabled(), c.enabled);
        EXPECT_EQ(recordButton()->accessibleName(), KavroCapturePresentationPolicy::title(c.effective));
        EXPECT_EQ(shown(status()), c.caption);
        if (c.caption) {
            EXPECT_EQ(status()->text(), KavroCapturePresentationPolicy::title(c.effective));
        }
        // A click must reach recordAction exactly when the button is enabled.
        const int before = recordPresses;
        recordButton()->click();
        EXPECT_EQ(recordPresses, before + (c.enabled ? 1 : 0));
    }

    // The glyphs: a red dot, a red square, an orange symbol for recover.
    const auto centre = [&] {
        const QImage image = recordButton()->grab().toImage();
        return image.pixelColor(image.width() / 2, image.height() / 2);
    };
    HUD::Inputs in = hud->inputs();
    in.recordState.reset();
    in.recording = false;
    in.recordEnabled = true;
    hud->setInputs(in);
    QColor dot = centre();
    EXPECT_GT(dot.red(), 200);
    EXPECT_LT(dot.green(), 90);
    in.recording = true;
    hud->setInputs(in);
    const QImage square = recordButton()->grab().toImage();
    // Red 10 points off the centre diagonally (inside the 28-point square and
    // the dot alike), not 18 off (outside the square, inside the dot).
    const QPoint mid(square.width() / 2, square.height() / 2);
    EXPECT_GT(square.pixelColor(mid + QPoint(10, 10)).red(), 200);
    EXPECT_LT(square.pixelColor(mid + QPoint(10, 10)).green(), 90);
    const QColor outside = square.pixelColor(mid + QPoint(18, 18));
    EXPECT_LT(outside.red() - outside.green(), 60);
    // The dot read earlier is strongly red, while the pixel 18 off the square's centre is not.
    EXPECT_GT(dot.red() - dot.green(), 120);
}

TEST_F(RecordingCameraHUDTest, WhatIsOfferedFollowsTheCameraAndTheFlags)
{
    make();
    // Both sliders, the column under the quality button.
    ASSERT_TRUE(zoom() && brightness());
    EXPECT_TRUE(shown(zoom()) && shown(brightness()));
    // With both sliders shown at 400 × 600 each gets 246.
    EXPECT_EQ(hud->metrics().sliderLength, 246);

    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        const char* name;
        std::function<void(VrelV2CaptureControls&)> change;
        bool zoomShown, brightnessShown;
    } cases[] = {
        {"usual", [](auto&) {}, true, true},
        {"zoom range empty", [](auto& c) { c.zoomRange = VrelV2CaptureControls::Range {2, 2}; }, false, true},
        {"zoom range inverted", [](auto& c) { c.zoomRange = VrelV2CaptureControls::Range {8, 1}; }, false, true},
        {"zoom bound infinite", [=](auto& c) { c.zoomRange = VrelV2CaptureControls::Range {1, inf}; }, false, true},
        {"zoom bound NaN", [=](auto& c) { c.zoomRange = VrelV2CaptureControls::Range {nan, 4}; }, false, true},
        {"no automatic exposure", [](auto& c) { c.exposureModes = {QStringLiteral("custom")}; }, true, false},
        {"bias range NaN", [=](auto& c) { c.biasRange = VrelV2CaptureControls::Range {nan, 2}; }, true, false},
        {"zoom reading NaN", [=](auto& c) { c.zoom = nan; }, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HUD::Inputs in = hud->inputs();
        in.controls = controls();
        c.change(*in.controls);
        hud->setInputs(in);
        EXPECT_EQ(shown(zoom()), c.zoomShown);
        EXPECT_EQ(shown(brightness()), c.brightnessShown);
        // One slider gets min(C, 300).
        if (c.zoomShown != c.brightnessShown) {
            EXPECT_EQ(hud->metrics().sliderLength, 300);
        }
        // Whatever the input, the zoom slider's value stays inside 0...sliderSteps, NaN reading
        // included.
        EXPECT_GE(zoom()->value(), 0);
        EXPECT_LE(zoom()->value(), HUD::sliderSteps);
    }

    // No camera: "Connect camera" in the lens panel, no column, no chips.
    HUD::Inputs in = hud->inputs();
    in.controls.reset();
    hud->setInputs(in);
    lensButton()->click();
    EXPECT_TRUE(hud->settingsOpen());
    EXPECT_FALSE(shown(zoom()) || shown(brightness()));
    const auto labels = lensPanel()->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(), [&](QLabel* l) {
        return l->text() == QStringLiteral("Connect camera") && shown(l);
    }));

    // Chips: disabled without reconfiguring, inert without adjustments.
    in.controls = controls();
    in.canReconfigure = false;
    hud->setInputs(in);
    // Chip object names carry the device ID.
    auto* desk = find<QAbstractButton>(QStringLiteral("kavro.camera.lens.cam-2"));
    ASSERT_NE(desk, nullptr);
    EXPECT_EQ(desk->accessibleName(), QStringLiteral("Select Desk, Rear camera"));
    EXPECT_FALSE(desk->isEnabled());
    EXPECT_TRUE(find<QAbstractButton>(QStringLiteral("kavro.camera.lens.cam-1"))->isChecked());
    in.canReconfigure = true;
    in.controlsEnabled = false;
    hud->setInputs(in);
    desk = find<QAbstractButton>(QStringLiteral("kavro.camera.lens.cam-2"));
    EXPECT_TRUE(desk->isEnabled());
    // With controlsEnabled false the chip still clicks but nothing is queued.
    desk->click();
    EXPECT_FALSE(hud->commands().hasTask());
    EXPECT_FALSE(zoom()->parentWidget()->parentWidget()->isEnabled()); // the column
    in.controlsEnabled = true;
    hud->setInputs(in);
    find<QAbstractButton>(QStringLiteral("kavro.camera.lens.cam-2"))->click();
    // The command waits on the manual sleeper, so the queue reports applying until it is released.
    EXPECT_TRUE(hud->commands().applying());
    // While the queue applies, lens and format wait.
    EXPECT_FALSE(find<QAbstractButton>(QStringLiteral("kavro.camera.lens.cam-2"))->isEnabled());
    sleeper->release();
    ASSERT_EQ(camera.commands().size(), 1);
    // The command names the current device, cam-1, and asks it to select cam-2.
    EXPECT_EQ(camera.commands()[0], (VrelV2CaptureControlCommand {QStringLiteral("cam-1"),
                                                                   Setting::selectDevice(QStringLiteral("cam-2"))}));
}

TEST_F(RecordingCameraHUDTest, TheDraftStaysWithTheUserUntilTheCameraIsIdle)
{
    make();
    ASSERT_EQ(hud->draftZoom(), 1);
    ASSERT_TRUE(hud->commands().snapshot().has_value());
    // The mapping is logarithmic: position p gives 8^p, so 0.5 gives √8 ≈ 2.83.
    drag(zoom(), 0.5); // half way on a logarithmic 1...8: about 2.83
    EXPECT_NEAR(hud->draftZoom(), std::sqrt(8.0), 0.01);
    EXPECT_TRUE(hud->dragging());
    EXPECT_EQ(zoom()->property("kavroValueText").toString(), QStringLiteral("2.83×"));
    // 0.6 gives 8^0.6 ≈ 3.48, and only this last value is sent.
    drag(zoom(), 0.6);
    const double wanted = hud->draftZoom();
    sleeper->release();
    ASSERT_EQ(camera.commands().size(), 1); // the burst left as one command with the last value
    EXPECT_EQ(camera.commands()[0], (VrelV2CaptureControlCommand {QStringLiteral("cam-1"), Setting::zoom(wanted)}));

    // New controls arriving during the drag leave the thumb alone.
    HUD::Inputs in = hud->inputs();
    // Fresh controls during a drag must not move the draft.
    in.controls->zoom = 1.2;
    hud->setInputs(in);
    EXPECT_EQ(hud->draftZoom(), wanted);
    // The read-back arrives while the user still holds the slider.
    VrelV2CaptureControls readBack = *in.controls;
    readBack.zoom = 3.0;
    // The camera answers with 3.0 and the queue goes idle, but the slider is still held, so the
    // draft stays.
    camera.succeed(readBack);
    EXPECT_FALSE(hud->commands().applying());
    EXPECT_EQ(hud->draftZoom(), wanted);
    const int thumb = zoom()->sliderPosition();

    // Released: nothing is sent; the next change of controls brings the camera's value.
    zoom()->setSliderDown(false);
    EXPECT_FALSE(hud->dragging());
    EXPECT_EQ(camera.commands().size(), 1);
    EXPECT_EQ(zoom()->sliderPosition(), thumb);
    in.controls->zoom = 3.0;
    hud->setInputs(in);
    EXPECT_EQ(hud->draftZoom(), 3.0);
    // The inverse of the drag mapping: log(3) / log(8) ≈ 0.528 of sliderSteps.
    EXPECT_EQ(zoom()->value(), int(std::lround(std::log(3.0) / std::log(8.0) * HUD::sliderSteps)));

    // A brightness change in flight: the draft holds until the queue is idle,
    // then takes the read-back.
    drag(brightness(), 0.75);
    brightness()->setSliderDown(false);
    EXPECT_DOUBLE_EQ(hud->draftBrightness(), 1.0);
    EXPECT_EQ(brightness()->accessibleName(), QStringLiteral("Brightness"));
    EXPECT_EQ(brightness()->property("kavroValueText").toString(), QStringLiteral("+1.0 EV"));
    in.controls->bias = -0.5;
    hud->setInputs(in); // the queue applies: no jump back
    EXPECT_DOUBLE_EQ(hud->draftBrightness(), 1.0);
    sleeper->release();
    readBack = *in.controls;
    readBack.bias = 0.9;
    camera.succeed(readBack);
    EXPECT_DOUBLE_EQ(hud->draftBrightness(), -0.5); // the screen's controls, read at the idle moment
}

TEST_F(RecordingCameraHUDTest, AFormatChangeRunsOneAtATimeAndShowsItsFailure)
{
    make();
    qualityButton()->click();
    ASSERT_TRUE(hud->qualityOpen());
    auto* quality = find<QComboBox>(QStringLiteral("kavro.camera.quality"));
    ASSERT_NE(quality, nullptr);
    // The widest first, the camera's format selected.
    EXPECT_EQ(quality->itemText(0), QStringLiteral("4K"));
    EXPECT_EQ(quality->currentData().toString(), QStringLiteral("1920x1080"));
    auto* summary = find<QLabel>(QStringLiteral("kavro.camera.formatSummary"));
    EXPECT_EQ(summary->text(), QStringLiteral("1920 × 1080 · 30 fps"));

    hud->chooseResolution(QStringLiteral("3840x2160")); // no 30 there: the nearest, 60
    ASSERT_EQ(formats.calls().size(), 1);
    EXPECT_EQ(formats.calls()[0]->formatID, QStringLiteral("3840x2160-60"));
    EXPECT_TRUE(hud->formatBusy());
    const auto texts = [&] {
        QStringList all;
        for (QLabel* label : qualityPanel()->findChildren<QLabel*>())
            all << label->text();
        return all;
    };
    EXPECT_TRUE(texts().contains(QStringLiteral("Applying format…")));
    EXPECT_FALSE(find<QWidget>(QStringLiteral("kavro.camera.quality"))->window() == nullptr);
    hud->chooseFrameRate(24); // ignored while busy
    EXPECT_EQ(formats.calls().size(), 1);

    // The switch fails with this text, which becomes the HUD's message and is shown in the message
    // label.
    formats.finish(QStringLiteral("The camera refused this format."));
    EXPECT_FALSE(hud->formatBusy());
    EXPECT_EQ(hud->message(), QStringLiteral("The camera refused this format."));
    auto* message = find<QLabel>(QStringLiteral("kavro.camera.message"));
    EXPECT_EQ(message->text(), QStringLiteral("The camera refused this format."));
    EXPECT_TRUE(shown(message));
    // The selection still shows the camera's format.
    EXPECT_EQ(find<QComboBox>(QStringLiteral("kavro.camera.quality"))->currentData().toString(),
              QStringLiteral("1920x1080"));

    // A queue error takes the place; the next format choice clears the format error.
    HUD::Inputs in = hud->inputs();
    in.controls->exposureModes = {QStringLiteral("continuous")};
    // Zoom 99 lies outside the 1...8 range; the queue's unsupported-value message replaces the
    // format error at once.
    hud->commands().enqueue(VrelV2CaptureControlCommand {QStringLiteral("cam-1"), Setting::zoom(99)}, camera.operation());
    EXPECT_EQ(hud->message(), KavroCameraHUDCommandQueue::unsupportedValueMessage());
    hud->chooseFrameRate(24);
    ASSERT_EQ(formats.calls().size(), 2);
    // Only the rate changes, so the current 1920x1080 resolution is kept.
    EXPECT_EQ(formats.calls()[1]->formatID, QStringLiteral("1920x1080-24"));
    EXPECT_EQ(hud->formatError(), std::nullopt);
    formats.finish();
    EXPECT_EQ(hud->formatError(), std::nullopt);
    // No format has 50 fps, so no switch starts.
    hud->chooseFrameRate(50); // no such rate: nothing
    EXPECT_EQ(formats.calls().size(), 2);

    // Without reconfiguring, choices are ignored and the panel is disabled.
    in = hud->inputs();
    in.canReconfigure = false;
    hud->setInputs(in);
    hud->chooseFrameRate(24);
    EXPECT_EQ(formats.calls().size(), 2);
    EXPECT_FALSE(find<QComboBox>(QStringLiteral("kavro.camera.quality"))->isEnabled());

    // Unusable capabilities.
    in.capabilities->selectedFormatID = QStringLiteral("640x480-30");
    hud->setInputs(in);
    EXPECT_TRUE(texts().contains(QStringLiteral("Connect the camera to read its supported formats.")));
    EXPECT_EQ(find<QComboBox>(QStringLiteral("kavro.camera.quality")), nullptr);
}

TEST_F(RecordingCameraHUDTest, PanelsCloseForAnotherCameraAndWhenRecordingStarts)
{
    make();
    lensButton()->click();
    EXPECT_TRUE(hud->settingsOpen());
    EXPECT_EQ(lensButton()->accessibleName(), QStringLiteral("Close lens choices"));
    qualityButton()->click(); // opening one closes the other
    EXPECT_FALSE(hud->settingsOpen());
    EXPECT_TRUE(hud->qualityOpen());
    EXPECT_FALSE(shown(zoom())); // the quality panel covers the column
    qualityButton()->click();
    EXPECT_TRUE(shown(zoom()));

    // Recording closes the quality panel, and only that.
    lensButton()->click();
    HUD::Inputs in = hud->inputs();
    // Recording with only the lens panel open leaves it open.
    in.recording = true;
    hud->setInputs(in);
    EXPECT_TRUE(hud->settingsOpen());
    qualityButton()->click();
    in.recording = false;
    hud->setInputs(in);
    EXPECT_TRUE(hud->qualityOpen());
    // Recording starting while the quality panel is open closes it.
    in.recording = true;
    hud->setInputs(in);
    EXPECT_FALSE(hud->qualityOpen());

    // Another camera: both close, the queue starts over.
    qualityButton()->click();
    drag(brightness(), 0.9);
    brightness()->setSliderDown(false);
    ASSERT_TRUE(hud->commands().applying());
    // A new source ID closes both panels and drops the queued brightness command, so releasing the
    // sleeper sends nothing.
    in.sourceID = QStringLiteral("peer:ABC");
    hud->setInputs(in);
    EXPECT_FALSE(hud->settingsOpen() || hud->qualityOpen());
    EXPECT_FALSE(hud->commands().applying());
    EXPECT_EQ(hud->commands().sourceID(), QStringLiteral("peer:ABC"));
    sleeper->release();
    EXPECT_TRUE(camera.commands().isEmpty());

    // Leaving the screen drops what waits.
    drag(brightness(), 0.2);
    ASSERT_TRUE(hud->commands().applying());
    // Hiding the HUD drops the waiting command in the same way.
    hud->hide();
    EXPECT_FALSE(hud->commands().applying());
    sleeper->release();
    EXPECT_TRUE(camera.commands().isEmpty());
}

TEST_F(RecordingCameraHUDTest, PanelsMoveUnlessMotionIsReduced)
{
    make();
    lensButton()->click();
    // Right after the click the panel is already shown and moving.
    EXPECT_TRUE(hud->isAnimating());
    EXPECT_TRUE(shown(lensPanel()));
    ASSERT_TRUE(::kavro::testing::spinUntil([&] { return !hud->isAnimating(); }, std::chrono::seconds(3)));
    const QRect open = lensPanel()->geometry();
    EXPECT_GT(open.height(), 40);
    lensButton()->click();
    ASSERT_TRUE(::kavro::testing::spinUntil([&] { return !hud->isAnimating(); }, std::chrono::seconds(3)));
    EXPECT_FALSE(shown(lensPanel()));

    KavroAppearance::shared().setReduceMotion(true);
    lensButton()->click();
    EXPECT_FALSE(hud->isAnimating());
    EXPECT_TRUE(shown(lensPanel()));
    // With reduced motion the panel opens at once, to the same geometry the animation ended on.
    EXPECT_EQ(lensPanel()->geometry(), open);
    qualityButton()->click();
    EXPECT_FALSE(hud->isAnimating());
    EXPECT_FALSE(shown(lensPanel()));
    EXPECT_TRUE(shown(qualityPanel()));
}

TEST_F(RecordingCameraHUDTest, PartsSitWhereTheMetricsSay)
{
    // 259 wide is compact: the lens panel goes under the top row; 260 puts it inline.
    for (const auto& [width, compact] : {std::pair {259, true}, std::pair {260, false}}) {
        HUD::Inputs in = inputs();
        // The aspect ratio matches the size, so only the width decides compact or not.
        in.aspectRatio = width / 600.0;
        make(in, QSize(width, 600));
        KavroAppearance::shared().setReduceMotion(true);
        ASSERT_EQ(hud->frameRect().size(), QSize(width, 600));
        EXPECT_EQ(hud->metrics().compact, compact);
        lensButton()->click();
        const QRect panel = lensPanel()->geometry();
        if (compact) {
            // Compact: the panel starts below 14 + 44. Inline: it starts above 14 + 8 and to the
            // right of 14 + 44.
            EXPECT_GT(panel.top(), 14 + 44);
            EXPECT_FALSE(shown(zoom())); // the open lens panel covers the column when narrow
        } else {
            EXPECT_LT(panel.top(), 14 + 8);
            EXPECT_GT(panel.left(), 14 + 44);
            EXPECT_TRUE(shown(zoom()));
        }
        // Record area centred at the bottom, padded 12 or 78.
        const QWidget* area = recordButton()->parentWidget()->parentWidget();
        EXPECT_EQ(area->geometry().left(), compact ? 12 : 78);
        EXPECT_EQ(recordButton()->width(), 74);
    }

    // A short overlay: the smaller record control and lying sliders.
    HUD::Inputs in = inputs();
    // At height 266 the layout is short: smaller record button and horizontal 44 × 20 sliders. At
    // 268 the sliders are upright again.
    in.aspectRatio = 400.0 / 266;
    make(in, QSize(400, 266));
    EXPECT_EQ(recordButton()->width(), 54);
    EXPECT_TRUE(hud->metrics().shortSliderLayout);
    EXPECT_EQ(zoom()->orientation(), Qt::Horizontal);
    EXPECT_EQ(zoom()->size(), QSize(44, 20));
    in.aspectRatio = 400.0 / 268;
    make(in, QSize(400, 268));
    EXPECT_EQ(zoom()->orientation(), Qt::Vertical);
    EXPECT_EQ(zoom()->size(), QSize(28, 36));
}

TEST_F(RecordingCameraHUDTest, OutsideTextIsShownLiterallyWithoutWideningTheOverlay)
{
    HUD::Inputs in = inputs();
    // Rich-text markup plus 40 wide letters, to check that labels show it literally and that it
    // cannot widen the overlay.
    const QString markup = QStringLiteral("<b>Cam</b><img src=x>") + QString(40, QLatin1Char('W'));
    in.controls->availableDevices.append(device(QStringLiteral("cam-3"), markup));
    in.controls->availableDevices.last().lensKind = QStringLiteral("external");
    make(in, QSize(260, 600));
    KavroAppearance::shared().setReduceMotion(true);
    lensButton()->click();
    for (QLabel* label : lensPanel()->findChildren<QLabel*>())
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
    auto* chip = find<QAbstractButton>(QStringLiteral("kavro.camera.lens.cam-3"));
    ASSERT_NE(chip, nullptr);
    // The accessible name keeps the markup as literal text.
    EXPECT_TRUE(chip->accessibleName().startsWith(QStringLiteral("Select <b>Cam</b>")));
    EXPECT_EQ(hud->width(), 260);
    EXPECT_LE(lensPanel()->geometry().right(), 260);
    EXPECT_LE(chip->width(), 200);

    // An error sentence from another device: plain, at most three lines, inside the overlay.
    hud->chooseResolution(QStringLiteral("1280x720"));
    formats.finish(markup + QStringLiteral(" ") + markup);
    auto* message = find<QLabel>(QStringLiteral("kavro.camera.message"));
    EXPECT_EQ(message->textFormat(), Qt::PlainText);
    EXPECT_EQ(message->text(), markup + QStringLiteral(" ") + markup);
    EXPECT_LE(message->mapTo(hud.get(), QPoint(message->width(), 0)).x(), 260);
    EXPECT_EQ(hud->width(), 260);
    // The message may wrap to at most three lines plus 12 of padding.
    EXPECT_LE(message->height(), message->fontMetrics().lineSpacing() * 3 + 12);

    // A long format list: one option per resolution, the panel keeps its size.
    HUD::Inputs many = hud->inputs();
    many.capabilities->formats.clear();
    // 150 sizes in 16:9 steps, each at 30 and 60: 300 formats. The largest is 4800 × 2700 and the
    // selected 320 × 180 is step 10.
    for (qint32 step = 1; step <= 150; ++step)
        for (qint32 fps : {30, 60})
            many.capabilities->formats.append(Format {step * 32, step * 18, fps});
    many.capabilities->selectedFormatID = QStringLiteral("320x180-60");
    hud->setInputs(many);
    qualityButton()->click();
    auto* quality = find<QComboBox>(QStringLiteral("kavro.camera.quality"));
    ASSERT_NE(quality, nullptr);
    // Formats collapse to one entry per resolution, and the frame-rate box lists the two rates.
    EXPECT_EQ(quality->count(), 150);
    EXPECT_EQ(quality->itemData(0).toString(), QStringLiteral("4800x2700"));
    EXPECT_EQ(quality->currentData().toString(), QStringLiteral("320x180"));
    EXPECT_EQ(find<QComboBox>(QStringLiteral("kavro.camera.frameRate"))->count(), 2);
    EXPECT_LE(qualityPanel()->height(), 225);
    EXPECT_EQ(hud->width(), 260);
    hud->chooseResolution(QStringLiteral("4800x2700"));
    ASSERT_FALSE(formats.calls().isEmpty());
    // The selected format runs at 60, so the new resolution keeps 60.
    EXPECT_EQ(formats.calls().last()->formatID, QStringLiteral("4800x2700-60"));
}

TEST_F(RecordingCameraHUDTest, SlidersReadTheirValuesToAssistiveTechnology)
{
    make();
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(zoom());
    ASSERT_NE(accessible, nullptr);
    EXPECT_EQ(accessible->role(), QAccessible::Slider);
    EXPECT_EQ(accessible->text(QAccessible::Name), QStringLiteral("Zoom"));
    // The accessible value is the same text as the slider's kavroValueText property.
    EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("1.00×"));
    accessible = QAccessible::queryAccessibleInterface(brightness());
    EXPECT_EQ(accessible->text(QAccessible::Value), QStringLiteral("+0.0 EV"));
}

// The round buttons under the pointer: a lighter glass circle behind a
// symbol that stays white, never a light square, in both schemes.
TEST_F(RecordingCameraHUDTest, RoundButtonsHoverAsAGlassCircle)
{
    make();
    for (auto scheme : {KavroColorScheme::light, KavroColorScheme::dark}) {
        KavroAppearance::shared().setColorScheme(scheme);
        for (QToolButton* button : {lensButton(), qualityButton()}) {
            SCOPED_TRACE(button->objectName().toStdString());
            const auto render = [&](bool hovered) {
                // Setting WA_UnderMouse makes the button paint as hovered without a real pointer.
                button->setAttribute(Qt::WA_UnderMouse, hovered);
                QImage image(button->size(), QImage::Format_ARGB32);
                // A black background makes the corners and the glass's lightening easy to measure.
                image.fill(Qt::black);
                button->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
                return image;
            };
            const QImage idle = render(false);
            const QImage hovered = render(true);
            button->setAttribute(Qt::WA_UnderMouse, false);
            // The corners stay outside the circle.
            EXPECT_EQ(hovered.pixelColor(1, 1), QColor(Qt::black));
            // The circle is lighter than the picture under it, but far from white.
            const QColor edge = hovered.pixelColor(button->width() / 2, 4);
            EXPECT_GT(edge.lightness(), idle.pixelColor(button->width() / 2, 4).lightness());
            EXPECT_LT(edge.lightness(), 128);
            // The symbol still shows: some of it is much brighter than the circle.
            int bright = 0;
            for (int y = 0; y < hovered.height(); ++y)
                for (int x = 0; x < hovered.width(); ++x)
                    bright += hovered.pixelColor(x, y).lightness() > 200;
            EXPECT_GT(bright, 10);
        }
    }
    KavroAppearance::shared().setColorScheme(KavroColorScheme::light);
}

// Draws the overlay at three sizes in both schemes; with KAVRO_SCREENSHOT_DIR
// set the pictures are written there for a person to look at.
TEST_F(RecordingCameraHUDTest, DrawsAtEverySizeInBothSchemes)
{
    // Without the variable the images are only checked, not saved.
    const QString folder = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR");
    if (!folder.isEmpty())
        QDir().mkpath(folder);
    KavroAppearance::shared().setReduceMotion(true);
    for (auto scheme : {KavroColorScheme::light, KavroColorScheme::dark}) {
        KavroAppearance::shared().setColorScheme(scheme);
        for (QSize size : {QSize(200, 300), QSize(400, 600), QSize(960, 540)}) {
            HUD::Inputs in = inputs();
            in.aspectRatio = double(size.width()) / size.height();
            // A gradient label stands in for the camera picture so the glass has something to show
            // through.
            auto* picture = new QLabel;
            picture->setStyleSheet(QStringLiteral("background: qlineargradient(x1:0, y1:0, x2:1, y2:1, "
                                                  "stop:0 #4a6b8a, stop:1 #c9a46b);"));
            HUD::Operations ops;
            ops.applyControl = camera.operation();
            ops.applyFormat = formats.operation();
            // Replaces the fixture's HUD each round; recordAction is left unset because nothing
            // here presses record.
            hud = std::make_unique<HUD>(in, ops, picture, nullptr, sleeper);
            hud->resize(size);
            hud->show();
            const QString name = QStringLiteral("%1/hud-%2x%3-%4").arg(folder).arg(size.width()).arg(size.height())
                                     .arg(scheme == KavroColorScheme::dark ? "dark" : "light");
            const auto shoot = [&](const QString& suffix) {
                const QImage image = hud->grab().toImage();
                // The record dot is red whatever the scheme.
                const QPoint dot = recordButton()->mapTo(hud.get(), recordButton()->rect().center());
                EXPECT_GT(image.pixelColor(dot).red(), 180) << suffix.toStdString();
                if (!folder.isEmpty())
                    image.save(name + suffix + QStringLiteral(".png"));
            };
            shoot(QString());
            lensButton()->click();
            shoot(QStringLiteral("-lens"));
            qualityButton()->click();
            shoot(QStringLiteral("-quality"));
            hud->chooseResolution(QStringLiteral("1280x720"));
            // The failed switch puts an error message on screen; closing the quality panel then
            // shows the overlay with that message.
            formats.finish(QStringLiteral("The camera could not switch to 720p while it is busy."));
            qualityButton()->click();
            // Recover state for the last picture, which is only saved and not checked.
            in.recordState = State::recover;
            hud->setInputs(in);
            if (!folder.isEmpty())
                hud->grab().save(name + QStringLiteral("-recover.png"));
        }
    }
    KavroAppearance::shared().setColorScheme(KavroColorScheme::light);
}

} // namespace
} // namespace kavro
