// The capture controls form offscreen: what it shows for a snapshot, how its
// sliders prepare values, the apply flow against a host's action, and the
// form in front of the real capture controller.
#include "capture/ui/MacCaptureControlsForm.h"

#include "capture/tests/CaptureTestSupport.h"
#include "testing/AsyncTest.h"

#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSlider>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <cmath>
#include <functional>
#include <limits>

namespace kavro {
namespace {

using Command = VrelV2CaptureControlCommand;
using Setting = Command::Setting;
using Range = VrelV2CaptureControls::Range;
using testing::runTask;
using testing::spinUntil;

const QString kDesk = QStringLiteral("usb-Acme_Desk_Cam_1111-video-index0");
const QString kSide = QStringLiteral("usb-Acme_Side_Cam_2222-video-index0");
// The validation error that every refusal below is expected to show.
const QString kRefusal = QStringLiteral("The camera changed. Refresh and retry.");

// A webcam as this computer's capture driver reports it: the three modes and
// nothing with a range.
VrelV2CaptureControls webcam(int cameras = 1)
{
    VrelV2CaptureControls controls;
    // The desk camera's position is "unspecified" and the side camera's is "front", which changes
    // how the picker labels them.
    const VrelV2CaptureControls::Device desk{kDesk, QStringLiteral("Desk Cam"), QStringLiteral("unspecified"), std::nullopt};
    const VrelV2CaptureControls::Device side{kSide, QStringLiteral("Side Cam"), QStringLiteral("front"), std::nullopt};
    controls.device = desk;
    controls.availableDevices = {desk};
    // The second camera is listed only when more than one is asked for.
    if (cameras > 1)
        controls.availableDevices.append(side);
    controls.exposureModes = {QStringLiteral("locked"), QStringLiteral("continuous")};
    controls.exposureMode = QStringLiteral("continuous");
    controls.focusModes = {QStringLiteral("locked"), QStringLiteral("continuous")};
    controls.focusMode = QStringLiteral("continuous");
    controls.whiteBalanceModes = {QStringLiteral("locked"), QStringLiteral("continuous")};
    controls.whiteBalanceMode = QStringLiteral("continuous");
    controls.zoom = 1.0;
    // A fixed measurement time, so snapshots built twice compare equal.
    controls.measuredAt = Date::fromTimeIntervalSinceReferenceDate(789'000'000);
    return controls;
}

// A camera with a zoom range 1...4 and a bias range -2...2.
VrelV2CaptureControls rangedCamera()
{
    VrelV2CaptureControls controls = webcam(2);
    controls.zoomRange = Range{1, 4};
    controls.biasRange = Range{-2, 2};
    return controls;
}

// The host's side: every command the form handed over, answered when the
// test lets go.
struct Host {
    // Each command is recorded on arrival, before any hold; returned counts the tasks that got
    // past the hold, including those that then throw.
    QList<Command> sent;
    bool hold = false;
    bool fail = false;
    int returned = 0;
};

// While hold is set the task sleeps in 1 ms steps, so the command stays in flight until the test
// clears hold.
QCoro::Task<void> answer(std::shared_ptr<Host> host, Command command)
{
    host->sent.append(command);
    while (host->hold)
        co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    ++host->returned;
    if (host->fail)
        throw std::runtime_error("the host's own failure");
}

MacCaptureControlsForm::ApplyAction applying(const std::shared_ptr<Host>& host)
{
    // The host is captured by shared_ptr, so a held task can still finish after the form is gone.
    return [host](Command command) { return answer(host, std::move(command)); };
}

void moveSlider(QSlider* slider, double position)
{
    // Turns a position from 0 to 1 into slider steps: 0.5 becomes half of kSliderSteps, rounded.
    slider->setValue(static_cast<int>(std::lround(position * MacCaptureControlsForm::kSliderSteps)));
}

TEST(MacCaptureControlsForm, ShowsTheBlocksTheSnapshotOffers)
{
    struct Case {
        const char* name;
        std::function<void(VrelV2CaptureControls&)> change;
        bool zoom;
        bool brightness;
    };
    const Case cases[] = {
        {"a webcam: no zoom, no bias range", {}, false, false},
        {"zoom 1...4", [](auto& c) { c.zoomRange = Range{1, 4}; }, true, false},
        {"zoom range without extent", [](auto& c) { c.zoomRange = Range{2, 2}; }, false, false},
        {"zoom range not finite", [](auto& c) { c.zoomRange = Range{1, std::numeric_limits<double>::infinity()}; }, false, false},
        {"bias range with an automatic exposure mode", [](auto& c) { c.biasRange = Range{-2, 2}; }, false, true},
        {"bias range but exposure only locked",
         [](auto& c) {
             c.biasRange = Range{-2, 2};
             c.exposureModes = {QStringLiteral("locked")};
             c.exposureMode = QStringLiteral("locked");
         },
         false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrelV2CaptureControls controls = webcam();
        if (c.change)
            c.change(controls);
        MacCaptureControlsForm form(controls, true, applying(std::make_shared<Host>()));
        // show() is needed for isVisible() to report the blocks' state.
        form.show();
        EXPECT_EQ(form.zoomBlock()->isVisible(), c.zoom);
        EXPECT_EQ(form.brightnessBlock()->isVisible(), c.brightness);
        EXPECT_TRUE(form.lensPicker()->isVisible());
        EXPECT_TRUE(form.noteLabel()->isVisible());
        EXPECT_EQ(form.noteLabel()->text(), QStringLiteral("Focus, shutter speed and white balance adjust automatically."));
        EXPECT_EQ(form.noteLabel()->textFormat(), Qt::PlainText);
        EXPECT_FALSE(form.progressLine()->isVisible());
        EXPECT_FALSE(form.errorLabel()->isVisible());
        // One camera: listed, but nothing to choose.
        ASSERT_EQ(form.lensPicker()->count(), 1);
        // A camera of unspecified position is labelled by its name followed by "Camera".
        EXPECT_EQ(form.lensPicker()->currentText(), QStringLiteral("Desk Cam · Camera"));
        EXPECT_FALSE(form.lensPicker()->isEnabled());
    }
}

TEST(MacCaptureControlsForm, PickingAnotherCameraSendsItAtOnce)
{
    auto host = std::make_shared<Host>();
    // Held, so the pick stays in flight while it is checked.
    host->hold = true;
    MacCaptureControlsForm form(webcam(2), true, applying(host));
    form.show();
    QComboBox* picker = form.lensPicker();
    ASSERT_TRUE(picker->isEnabled());
    ASSERT_EQ(picker->count(), 2);
    // The side camera's "front" position gives this label, not its name.
    EXPECT_EQ(picker->itemText(1), QStringLiteral("Selfie · Front camera"));
    EXPECT_EQ(picker->currentData().toString(), kDesk);

    // Emitting activated stands for a user pick; no apply button is involved.
    emit picker->activated(1);
    // The command names the current camera and asks to select the side one.
    EXPECT_EQ(host->sent, (QList<Command>{{kDesk, Setting::selectDevice(kSide)}}));
    EXPECT_TRUE(form.applying());
    // The picker is disabled while a command is in flight.
    EXPECT_FALSE(picker->isEnabled());
    // Still the camera the snapshot names, until the host hands over the read-back.
    EXPECT_EQ(picker->currentData().toString(), kDesk);

    host->hold = false;
    ASSERT_TRUE(spinUntil([&] { return !form.applying(); }));
    VrelV2CaptureControls readBack = webcam(2);
    readBack.device = readBack.availableDevices[1];
    // Only the read-back snapshot moves the picker to the new camera.
    form.setControls(readBack);
    EXPECT_EQ(picker->currentData().toString(), kSide);
    EXPECT_TRUE(picker->isEnabled());
}

TEST(MacCaptureControlsForm, SlidersPrepareValuesThatOnlyTheirButtonsSend)
{
    auto host = std::make_shared<Host>();
    MacCaptureControlsForm form(rangedCamera(), true, applying(host));
    form.show();
    EXPECT_EQ(form.zoomValueLabel()->text(), QStringLiteral("1.00×"));
    EXPECT_EQ(form.brightnessValueLabel()->text(), QStringLiteral("+0.0 EV"));
    // The sliders read the prepared values: zoom 1 is the start of 1...4, bias 0 the middle of -2...2.
    EXPECT_EQ(form.zoomSlider()->value(), 0);
    EXPECT_EQ(form.brightnessSlider()->value(), MacCaptureControlsForm::kSliderSteps / 2);

    // Logarithmic over 1 to 4: 1 × 4^0.5 = 2.
    moveSlider(form.zoomSlider(), 0.5); // logarithmic: 1 × 4^0.5
    // Linear over -2 to 2: -2 + 0.75 × 4 = 1.
    moveSlider(form.brightnessSlider(), 0.75); // linear
    EXPECT_DOUBLE_EQ(form.zoom(), 2.0);
    EXPECT_DOUBLE_EQ(form.brightness(), 1.0);
    EXPECT_EQ(form.zoomValueLabel()->text(), QStringLiteral("2.00×"));
    EXPECT_EQ(form.brightnessValueLabel()->text(), QStringLiteral("+1.0 EV"));
    EXPECT_TRUE(host->sent.isEmpty());

    form.applyZoomButton()->click();
    // Waits between the clicks, because the form applies only one command at a time.
    ASSERT_TRUE(spinUntil([&] { return !form.applying(); }));
    form.applyBrightnessButton()->click();
    ASSERT_TRUE(spinUntil([&] { return !form.applying(); }));
    ASSERT_EQ(host->sent.size(), 2);
    EXPECT_EQ(host->sent[0].deviceID, kDesk);
    EXPECT_EQ(host->sent[0].setting.kind(), Setting::Case::zoom);
    EXPECT_DOUBLE_EQ(std::get<Setting::Zoom>(host->sent[0].setting.value).value, 2.0);
    EXPECT_DOUBLE_EQ(std::get<Setting::ExposureBias>(host->sent[1].setting.value).value, 1.0);

    // A zoom range starting at 0 cannot be logarithmic: the slider maps linearly.
    VrelV2CaptureControls fromZero = rangedCamera();
    fromZero.zoomRange = Range{0, 8};
    form.setControls(fromZero);
    moveSlider(form.zoomSlider(), 0.25);
    // Linear over 0 to 8: 0.25 × 8 = 2.
    EXPECT_DOUBLE_EQ(form.zoom(), 2.0);
}

TEST(MacCaptureControlsForm, PreparedValuesFollowTheSnapshotWhenShownAndWhenItChanges)
{
    VrelV2CaptureControls controls = rangedCamera();
    controls.zoom = 3;
    controls.bias = -1;
    MacCaptureControlsForm form(controls, true, applying(std::make_shared<Host>()));
    // Before show() the prepared values are 1 and 0, not the snapshot's 3 and -1.
    EXPECT_EQ(form.zoom(), 1.0);
    EXPECT_EQ(form.brightness(), 0.0);
    form.show();
    EXPECT_EQ(form.zoom(), 3.0);
    EXPECT_EQ(form.brightness(), -1.0);
    EXPECT_EQ(form.zoomValueLabel()->text(), QStringLiteral("3.00×"));
    EXPECT_EQ(form.brightnessValueLabel()->text(), QStringLiteral("-1.0 EV"));

    // Unsent slider moves are discarded by the next snapshot.
    moveSlider(form.zoomSlider(), 1);
    moveSlider(form.brightnessSlider(), 1);
    controls.zoom = 1.5;
    controls.bias = 0.5;
    form.setControls(controls);
    EXPECT_EQ(form.zoom(), 1.5);
    EXPECT_EQ(form.brightness(), 0.5);
    EXPECT_EQ(form.brightnessValueLabel()->text(), QStringLiteral("+0.5 EV"));
    // Bias 0.5 in -2 to 2 is the fraction (0.5 + 2) / 4 = 0.625, which the test expects as 625
    // steps.
    EXPECT_EQ(form.brightnessSlider()->value(), 625) << "0.5 of -2...2";
}

TEST(MacCaptureControlsForm, RefusesWhatTheSnapshotDoesNotAcceptAndSendsNothing)
{
    struct Case {
        const char* name;
        std::function<void(VrelV2CaptureControls&)> change;
        std::function<void(MacCaptureControlsForm&)> act;
    };
    const Case cases[] = {
        {"a prepared bias outside the bias range",
         [](auto& c) { c.bias = 3; },
         [](auto& form) { form.applyBrightnessButton()->click(); }},
        {"a prepared zoom outside the zoom range",
         [](auto& c) { c.zoom = 0.5; },
         [](auto& form) { form.applyZoomButton()->click(); }},
        {"a camera the snapshot no longer lists", {},
         [](auto& form) { form.send(Setting::selectDevice(QStringLiteral("usb-Gone_Cam-video-index0"))); }},
        {"a snapshot that fails its own check",
         [](auto& c) { c.device.position = QStringLiteral("sideways"); },
         [](auto& form) { form.applyZoomButton()->click(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VrelV2CaptureControls controls = rangedCamera();
        if (c.change)
            c.change(controls);
        auto host = std::make_shared<Host>();
        MacCaptureControlsForm form(controls, true, applying(host));
        form.show();
        c.act(form);
        EXPECT_TRUE(host->sent.isEmpty());
        EXPECT_FALSE(form.applying());
        EXPECT_EQ(form.validationError(), kRefusal);
        EXPECT_TRUE(form.errorLabel()->isVisible());
        EXPECT_EQ(form.errorLabel()->text(), kRefusal);
        EXPECT_EQ(form.errorLabel()->textFormat(), Qt::PlainText);
        // A refusal leaves the snapshot as it was.
        EXPECT_EQ(form.controls(), controls);
    }
}

TEST(MacCaptureControlsForm, AppliesOneCommandAtATime)
{
    auto host = std::make_shared<Host>();
    // Constructed with host disabled, so the apply controls start disabled.
    MacCaptureControlsForm form(rangedCamera(), false, applying(host));
    form.show();

    // Not enabled: nothing happens, not even a refusal.
    EXPECT_FALSE(form.applyZoomButton()->isEnabled());
    form.send(Setting::zoom(2));
    EXPECT_TRUE(host->sent.isEmpty());
    EXPECT_FALSE(form.applying() || form.validationError());

    // A refusal first, which the next accepted command clears.
    form.setHostEnabled(true);
    // Zoom 9 is outside 1 to 4 and is refused.
    form.send(Setting::zoom(9));
    ASSERT_EQ(form.validationError(), kRefusal);

    host->hold = true;
    form.send(Setting::zoom(2));
    EXPECT_TRUE(form.applying());
    EXPECT_FALSE(form.validationError().has_value());
    EXPECT_FALSE(form.errorLabel()->isVisible());
    EXPECT_TRUE(form.progressLine()->isVisible());
    EXPECT_FALSE(form.applyZoomButton()->isEnabled() || form.applyBrightnessButton()->isEnabled()
                 || form.zoomSlider()->isEnabled() || form.brightnessSlider()->isEnabled()
                 || form.lensPicker()->isEnabled());

    // A second command while the first is on its way: nothing.
    form.send(Setting::exposureBias(1));
    // Even the out-of-range zoom brings no refusal while a command is in flight.
    form.send(Setting::zoom(9));
    EXPECT_EQ(host->sent.size(), 1);
    EXPECT_FALSE(form.validationError().has_value());

    // The read-back arrives meanwhile: both prepared values follow it.
    moveSlider(form.zoomSlider(), 1);
    moveSlider(form.brightnessSlider(), 0);
    VrelV2CaptureControls readBack = rangedCamera();
    readBack.zoom = 2;
    readBack.bias = 0.5;
    form.setControls(readBack);
    EXPECT_EQ(form.zoom(), 2.0);
    EXPECT_EQ(form.brightness(), 0.5);
    EXPECT_TRUE(form.applying());

    // Applying ends only when the action returns.
    QCoreApplication::processEvents();
    EXPECT_TRUE(form.applying());
    host->hold = false;
    ASSERT_TRUE(spinUntil([&] { return !form.applying(); }));
    EXPECT_EQ(host->returned, 1);
    EXPECT_FALSE(form.progressLine()->isVisible());
    EXPECT_TRUE(form.applyZoomButton()->isEnabled());

    // An action that throws anyway still ends the applying state.
    host->fail = true;
    // A throwing action gives no validation error; the command is counted as sent.
    form.send(Setting::exposureBias(0.5));
    ASSERT_TRUE(spinUntil([&] { return !form.applying(); }));
    EXPECT_EQ(host->sent.size(), 2);
    EXPECT_FALSE(form.validationError().has_value());
}

TEST(MacCaptureControlsForm, AFormClosedWhileApplyingLetsTheCommandFinish)
{
    auto host = std::make_shared<Host>();
    host->hold = true;
    {
        // The form is destroyed at the end of this block while its command is held.
        MacCaptureControlsForm form(rangedCamera(), true, applying(host));
        form.show();
        form.send(Setting::zoom(2));
        ASSERT_TRUE(form.applying());
    }
    host->hold = false;
    // The held task still runs to its end after the form is gone.
    ASSERT_TRUE(spinUntil([&] { return host->returned == 1; }));
    QCoreApplication::processEvents();
}

// The host of the recording screens: the command goes to the controller,
// whose failures the host would report, and the read-back replaces the
// form's snapshot.
QCoro::Task<void> applyThroughController(MacCaptureController* controller,
                                         std::shared_ptr<QPointer<MacCaptureControlsForm>> form, Command command)
{
    // QPointer tells whether the controller was destroyed during the await.
    QPointer<MacCaptureController> alive(controller);
    try {
        auto applying = controller->applyControl(std::move(command));
        co_await applying;
    } catch (const Error& e) {
        }
    // The form pointer is null once the form is gone and controls() may be empty, so the snapshot
    // is replaced only when all three are there.
    if (alive && *form && controller->controls())
        (*form)->setControls(*controller->controls());
}

class MacCaptureControlsFormWithController : public testing::CaptureControllerTest {};

TEST_F(MacCaptureControlsFormWithController, AWebcamShowsThePickerAndTheNoteAndAPickSwitchesTheCamera)
{
    fake->attached = {testing::fakeCamera(kDesk, QStringLiteral("Desk Cam")), testing::fakeCamera(kSide, QStringLiteral("Side Cam"))};
    makeController();
    runTask(controller->refreshDevices());
    QCoreApplication::processEvents();
    // Controls are available only once the preview has finished preparing.
    ASSERT_TRUE(spinUntil([&] { return !controller->previewPreparing(); }));
    ASSERT_TRUE(controller->controls().has_value());

    // The pointer is filled in after construction, because the action is made before the form
    // exists.
    auto shown = std::make_shared<QPointer<MacCaptureControlsForm>>();
    MacCaptureControlsForm form(*controller->controls(), true, [c = controller.get(), shown](Command command) {
        return applyThroughController(c, shown, std::move(command));
    });
    *shown = &form;
    form.show();
    EXPECT_FALSE(form.zoomBlock()->isVisible());
    EXPECT_FALSE(form.brightnessBlock()->isVisible());
    EXPECT_TRUE(form.noteLabel()->isVisible());
    ASSERT_EQ(form.lensPicker()->count(), 2);
    EXPECT_EQ(form.lensPicker()->itemText(1), QStringLiteral("Side Cam · Camera"));
    EXPECT_EQ(form.lensPicker()->currentData().toString(), kDesk);

    // The driver's queue may answer before the form's task would wait, so
    // the command can finish within the pick.
    emit form.lensPicker()->activated(1);
    ASSERT_TRUE(spinUntil([&] { return !form.applying(); }));
    // Both the fake and the controller end up on the side camera, and the form's snapshot follows
    // the read-back.
    EXPECT_EQ(fake->openCameraId(), kSide);
    EXPECT_EQ(controller->selectedID(), kSide);
    EXPECT_EQ(form.controls().device.id, kSide);
    EXPECT_EQ(form.lensPicker()->currentData().toString(), kSide);
    EXPECT_FALSE(form.validationError().has_value());
}

} // namespace
} // namespace kavro
