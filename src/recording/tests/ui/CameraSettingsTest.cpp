// The camera settings panel on the real camera service (this computer's
// scripted camera, the real account client over in-memory stores) and on a
// fake router for a remote camera; the orientation picker, the still image
// and this computer's live preview.
#include "recording/ui/KavroCameraImage.h"
#include "recording/ui/KavroCameraSettings.h"
#include "recording/ui/KavroMacPreview.h"
#include "recording/ui/KavroRecordingOrientationPicker.h"

#include "camera/ui/KavroCameraPreviewFrame.h"
#include "camera/tests/CameraServiceTestSupport.h"
#include "capture/ui/CameraPreviewView.h"
#include "capture/ui/MacCaptureControlsForm.h"
#include "model/KavroCameraError.h"
#include "recording/KavroCameraSettingsRouter.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QToolButton>
#include <QtTest/QTest>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using Orientation = KavroRecordingOrientation;
using Setting = VrelV2CaptureControlCommand::Setting;
using cameratest::runTask;
using cameratest::spinUntil;

// The remote camera as the router mirrors it; every change is logged and
// ends when the test says so, failing with its sentence when it was told to.
class FakeSettingsRouter final : public KavroCameraSettingsRouter {
public:
    std::optional<KavroRecordingOrientation> remoteOrientation() const override { return orientation; }
    QString remoteSource() const override { return source; }
    QList<KavroRecordingOrientation> supportedRemoteOrientations() const override { return supported; }
    std::optional<VrelV2CaptureControls> remoteControls() const override { return controls; }
    std::optional<VrelV2CameraCapabilities> remoteCapabilities() const override { return capabilities; }
    QList<KavroSonySettingSnapshot> remoteSonySettings() const override { return sony; }
    std::optional<QUuid> remoteCaptureID() const override { return captureID; }
    std::optional<QString> error() const override { return errorText; }
    void setError(const QString& text) override
    {
        log.append(QStringLiteral("setError"));
        errorText = text;
        emit changed();
    }
    // With throwing set to true, a set refusal makes the returned task throw the refusal sentence
    // to the panel. The two control calls below pass false and put the sentence in the router's
    // error instead, which is how the table test tells the two kinds of remote row apart.
    QCoro::Task<void> setRemoteOrientation(KavroRecordingOrientation o) override
    {
        return call(QStringLiteral("setRemoteOrientation ") + rawValue(o), true);
    }
    QCoro::Task<void> setRemoteFormat(QString formatID) override
    {
        return call(QStringLiteral("setRemoteFormat ") + formatID, true);
    }
    // Only the command's device id is logged. The zoom command in the table test therefore reads
    // "applyRemoteControls remote-cam".
    QCoro::Task<void> applyRemoteControls(VrelV2CaptureControlCommand command) override
    {
        return call(QStringLiteral("applyRemoteControls ") + command.deviceID, false);
    }
    // The code is printed in decimal and the value in hex. 0xD21E becomes 53790 and the bytes 90
    // 01 00 00 become "90010000", which gives the entry "sendRemoteControl 53790 90010000" that
    // the tests expect.
    QCoro::Task<void> sendRemoteControl(quint16 code, QByteArray value) override
    {
        return call(QStringLiteral("sendRemoteControl %1 ").arg(code) + QString::fromLatin1(value.toHex()), false);
    }

    // Emits changed without touching any field. Tests first assign the remote state they want and
    // then call this, so the panel rereads everything through the getters above.
    void publish() { emit changed(); }

    std::optional<KavroRecordingOrientation> orientation;
    // By default the source is "local" and both orientations are offered. There is no orientation,
    // controls, capabilities, capture or error until a test assigns them.
    QString source = QStringLiteral("local");
    QList<KavroRecordingOrientation> supported{Orientation::portrait, Orientation::landscape};
    std::optional<VrelV2CaptureControls> controls;
    std::optional<VrelV2CameraCapabilities> capabilities;
    QList<KavroSonySettingSnapshot> sony;
    std::optional<QUuid> captureID;
    std::optional<QString> errorText;
    // The sentence the next changes fail with; the ones that never fail to
    // their caller publish it as the router does.
    std::optional<QString> refusal;
    // Holds one entry per call, in call order, including "setError" entries. Tests compare the
    // whole list, so any extra call fails them.
    QStringList log;

private:
    // The entry is logged before the refusal is looked at, so a refused call still appears once in
    // the log. With no refusal set, the task finishes without changing any field.
    QCoro::Task<void> call(QString entry, bool throwing)
    {
        log.append(entry);
        const std::optional<QString> sentence = refusal;
        if (sentence && throwing)
            throw KavroCameraError::message(*sentence);
        if (sentence)
            setError(*sentence);
        co_return;
    }
};

VrelV2CaptureControls remoteControls()
{
    VrelV2CaptureControls c;
    c.device = {QStringLiteral("remote-cam"), QStringLiteral("Back Camera"), QStringLiteral("back"), std::nullopt};
    c.availableDevices = {c.device};
    c.exposureModes = {QStringLiteral("continuous")};
    c.exposureMode = QStringLiteral("continuous");
    c.focusModes = {QStringLiteral("continuous")};
    c.focusMode = QStringLiteral("continuous");
    c.whiteBalanceModes = {QStringLiteral("auto")};
    c.whiteBalanceMode = QStringLiteral("auto");
    c.biasRange = VrelV2CaptureControls::Range{-2, 2};
    c.bias = 0;
    c.zoomRange = VrelV2CaptureControls::Range{1, 8};
    c.zoom = 1;
    return c;
}

VrelV2CameraCapabilities remoteCapabilities()
{
    VrelV2CameraCapabilities c;
    c.formats = {{1920, 1080, 30}, {3840, 2160, 30}};
    c.selectedFormatID = QStringLiteral("1920x1080-30");
    return c;
}

QList<KavroSonySettingSnapshot> sonySettings()
{
    KavroSonySettingSnapshot iso;
    iso.code = 0xD21E;
    iso.label = QStringLiteral("ISO");
    iso.current = QStringLiteral("800");
    iso.choices = {{QStringLiteral("400"), QByteArray::fromHex("90010000")},
                   {QStringLiteral("800"), QByteArray::fromHex("20030000")}};
    KavroSonySettingSnapshot mode;
    mode.code = 0x500E;
    mode.label = QStringLiteral("Exposure mode");
    mode.current = QStringLiteral("Manual");
    KavroSonySettingSnapshot drive;
    drive.code = 0x5013;
    drive.label = QStringLiteral("Drive & timer");
    drive.current = QStringLiteral("Single");
    drive.choices = {{QStringLiteral("Single & quiet"), QByteArray::fromHex("0100")}};
    return {iso, mode, drive};
}

class CameraSettingsTest : public cameratest::CameraServiceTest {
protected:
    // Sets one font for the whole suite, so text widths and screenshots do not follow the
    // machine's default font.
    static void SetUpTestSuite() { QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10)); }

    // The panel was built over *service and the router. It is destroyed here, before the base
    // class's teardown runs.
    void TearDown() override
    {
        panel.reset();
        cameratest::CameraServiceTest::TearDown();
    }

    // Replaces any earlier panel, so each table row gets a fresh one. The panel is shown at a
    // fixed size so that isVisibleTo checks and grab work on laid-out widgets.
    KavroCameraSettings& make(KavroCameraSettings::Inputs inputs = {})
    {
        panel = std::make_unique<KavroCameraSettings>(std::move(inputs), *service, router);
        panel->resize(520, 640);
        panel->show();
        return *panel;
    }
    // Runs one pass of pending events, so queued updates from the router or the service reach the
    // widgets before they are checked.
    void settle() { QCoreApplication::processEvents(); }
    // Reads the red line only while the label is visible within the panel. A hidden label that
    // still holds old text reads as an empty string.
    QString messageLine() const
    {
        return panel->messageLabel()->isVisibleTo(panel.get()) ? panel->messageLabel()->text() : QString();
    }
    // Writes camera-settings-<name>.png only when KAVRO_SCREENSHOT_DIR is set. Otherwise nothing
    // is written and the test is unaffected.
    void screenshot(const QString& name)
    {
        const QString folder = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        panel->grab().save(folder + QStringLiteral("/camera-settings-") + name + QStringLiteral(".png"));
    }

    // Declared before panel, so even without TearDown the panel is destroyed before the router it
    // listens to.
    FakeSettingsRouter router;
    std::unique_ptr<KavroCameraSettings> panel;
};

// Which call each change makes, and where its failure shows, for this
// computer's camera (signed out, so the service refuses each) and for a
// remote one.
TEST_F(CameraSettingsTest, EveryChangeGoesToItsCameraAndItsFailureToItsLine)
{
    const QString refusal = QStringLiteral("The camera refused.");
    const VrelV2CaptureControlCommand zoom{QStringLiteral("remote-cam"), Setting::zoom(2)};
    // Each row gives where a failure lands. Local rows expect the service's own sentence on the
    // panel and nothing from the router. Remote orientation throws, so its refusal becomes the
    // panel's message. The other remote rows leave the panel's message empty and put the refusal
    // in the router's error.
    const struct {
        const char* name;
        bool remote;
        std::function<void(KavroCameraSettings&)> change;
        QString routerCall;     // empty: the router is not asked
        QString message;        // the panel's own line
        bool routerError;       // the failure is in the router's error
    } rows[] = {
        {"local orientation", false, [](auto& p) { p.chooseOrientation(Orientation::landscape); }, {},
         KavroCameraService::orientationRefusedSentence(), false},
        {"local quality", false, [](auto& p) { p.chooseFormat(QStringLiteral("320x240-30")); }, {},
         KavroCameraService::qualityWhileBusySentence(), false},
        {"local control", false, [zoom](auto& p) { p.changeControl(zoom); }, {},
         KavroCameraService::controlUnavailableSentence(), false},
        {"local Sony value", false, [](auto& p) { p.chooseSonyValue(0xD21E, QByteArray::fromHex("90010000")); }, {},
         KavroCameraService::sonySettingUnavailableSentence(), false},
        {"remote orientation", true, [](auto& p) { p.chooseOrientation(Orientation::landscape); },
         QStringLiteral("setRemoteOrientation landscape"), refusal, false},
        {"remote quality", true, [](auto& p) { p.chooseFormat(QStringLiteral("3840x2160-30")); },
         QStringLiteral("setRemoteFormat 3840x2160-30"), {}, true},
        {"remote control", true, [zoom](auto& p) { p.changeControl(zoom); },
         QStringLiteral("applyRemoteControls remote-cam"), {}, true},
        {"remote Sony value", true, [](auto& p) { p.chooseSonyValue(0xD21E, QByteArray::fromHex("90010000")); },
         QStringLiteral("sendRemoteControl 53790 90010000"), {}, true},
    };
    // Each row starts from the same router state: an empty log, no error and a refusal armed. A
    // new panel is built for the row's kind of camera.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        router.log.clear();
        router.errorText.reset();
        router.refusal = refusal;
        KavroCameraSettings::Inputs inputs;
        inputs.remote = row.remote;
        auto& settings = make(inputs);
        row.change(settings);
        // Waits for either of the two places a failure can land. The settle that follows lets the
        // panel redraw from it.
        ASSERT_TRUE(spinUntil([&] { return settings.message() || router.errorText; }));
        settle();
        // value_or makes a row with no panel sentence compare against an empty string.
        EXPECT_EQ(settings.message().value_or(QString()), row.message);
        if (row.routerError)
            EXPECT_EQ(router.errorText, refusal);
        else
            EXPECT_FALSE(router.errorText.has_value());
        // The router is asked only for a remote camera, exactly once.
        QStringList calls = router.log;
        // Non-throwing calls also log "setError" when they fail. Removing those entries leaves
        // only the call the change itself made.
        calls.removeAll(QStringLiteral("setError"));
        EXPECT_EQ(calls, row.routerCall.isEmpty() ? QStringList() : QStringList{row.routerCall});
        // The red line: the panel's own sentence first, else the router's.
        EXPECT_EQ(messageLine(), row.message.isEmpty() ? refusal : row.message);
        // Nothing else changed on this computer's camera.
        EXPECT_EQ(service->orientation(), Orientation::portrait);
    }
}

TEST_F(CameraSettingsTest, ThePanelsOwnFailureStaysAfterALaterSuccessAndHidesTheRoutersError)
{
    // Signed out at first, so the service refuses the quality change made through the panel.
    prepareLocalCamera();
    auto& settings = make();
    // Signed out: the quality change is refused.
    settings.chooseFormat(QStringLiteral("320x240-30"));
    ASSERT_TRUE(spinUntil([&] { return settings.message().has_value(); }));
    EXPECT_EQ(messageLine(), KavroCameraService::qualityWhileBusySentence());

    // Signed in, the same change succeeds; the sentence stays.
    signIn(kAccount);
    service->reloadState();
    // A router error is published after the panel's own failure. The message line must still show
    // the panel's sentence rather than "Remote trouble.".
    router.errorText = QStringLiteral("Remote trouble.");
    router.publish();
    // The format is selected on the service directly and run to completion. The panel learns of
    // the success only through the service's state.
    QCoro::Task<void> selecting = service->selectFormat(QStringLiteral("320x240-30"));
    runTask(std::move(selecting));
    settings.chooseOrientation(Orientation::landscape);
    // Success leaves no message to wait for, so the wait is on the service's orientation. The
    // checks below then confirm that the old sentence remains and that the picker follows the
    // camera.
    ASSERT_TRUE(spinUntil([&] { return service->orientation() == Orientation::landscape; }));
    settle();
    EXPECT_EQ(messageLine(), KavroCameraService::qualityWhileBusySentence());
    EXPECT_EQ(settings.orientationPicker()->inputs().orientation, Orientation::landscape);
}

TEST_F(CameraSettingsTest, LocalWebcamShowsTheLandedFormAndTheQualityPicker)
{
    prepareLocalCamera();
    signIn(kAccount);
    service->reloadState();
    auto& settings = make();
    // The controls form and the quality picker are filled from these two values, so both must have
    // arrived before the checks.
    ASSERT_TRUE(spinUntil([&] { return service->captureControls().has_value() && service->capabilities(); }));
    settle();
    auto* picker = settings.orientationPicker();
    EXPECT_EQ(picker->titleLabel()->text(), QStringLiteral("Video orientation"));
    EXPECT_FALSE(picker->sonyNote()->isVisibleTo(picker));
    ASSERT_NE(settings.controlsForm(), nullptr);
    EXPECT_EQ(settings.controlsForm()->controls(), *service->captureControls());
    EXPECT_TRUE(settings.controlsForm()->hostEnabled());
    // Expects one quality entry per format, with the current entry's data equal to the service's
    // selected format id.
    ASSERT_EQ(settings.qualityPicker()->count(), service->capabilities()->formats.size());
    EXPECT_EQ(settings.qualityPicker()->currentData().toString(), service->capabilities()->selectedFormatID);
    EXPECT_FALSE(settings.sonySection()->isVisibleTo(panel.get()));
    screenshot(QStringLiteral("local"));

    // The form's apply action is the service's control change: signed out,
    // the service refuses it and its sentence reaches the panel.
    account.publishSession(std::nullopt);
    settings.controlsForm()->send(Setting::selectDevice(service->captureControls()->device.id));
    ASSERT_TRUE(spinUntil([&] { return settings.message().has_value(); }));
    EXPECT_EQ(*settings.message(), KavroCameraService::controlUnavailableSentence());
    // A change to this computer's camera never goes to the router.
    EXPECT_TRUE(router.log.isEmpty());
}

TEST_F(CameraSettingsTest, LocalSonyWithoutSettingsAsksToConnect)
{
    signIn(kAccount);
    // The Sony source is chosen before the panel is built, so the panel starts out in its Sony
    // layout with no settings read yet.
    runTask(service->selectSource(KavroCameraService::Source::sony));
    auto& settings = make();
    settle();
    ASSERT_EQ(settings.sourceName(), QStringLiteral("sony"));
    auto* picker = settings.orientationPicker();
    EXPECT_EQ(picker->titleLabel()->text(), QStringLiteral("Framing orientation"));
    EXPECT_TRUE(picker->sonyNote()->isVisibleTo(picker));
    EXPECT_NE(picker->segment(Orientation::portrait), nullptr);
    EXPECT_NE(picker->segment(Orientation::landscape), nullptr);
    EXPECT_TRUE(settings.sonySection()->isVisibleTo(panel.get()));
    const auto texts = settings.sonySection()->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](QLabel* l) {
        return l->isVisibleTo(panel.get()) && l->text() == QStringLiteral("Connect the Sony to read its supported settings.");
    }));
    screenshot(QStringLiteral("local-sony"));
}

TEST_F(CameraSettingsTest, RemoteSonyRowsAndWhatARemoteCaptureDisables)
{
    router.source = QStringLiteral("sony");
    router.sony = sonySettings();
    // With no orientation reported, the picker falls back to portrait, as the next lines check.
    router.orientation.reset();
    KavroCameraSettings::Inputs inputs;
    inputs.remote = true;
    auto& settings = make(inputs);
    settle();
    // No reported orientation reads as portrait.
    EXPECT_EQ(settings.orientationPicker()->inputs().orientation, Orientation::portrait);
    ASSERT_NE(settings.orientationPicker()->segment(Orientation::portrait), nullptr);
    EXPECT_TRUE(settings.orientationPicker()->segment(Orientation::portrait)->isChecked());

    // Collects the visible label texts in the Sony section. Each setting shows as "label:
    // current".
    QStringList lines;
    for (QLabel* label : settings.sonySection()->findChildren<QLabel*>())
        if (label->isVisibleTo(panel.get()))
            lines.append(label->text());
    EXPECT_TRUE(lines.contains(QStringLiteral("ISO: 800")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Exposure mode: Manual")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Drive & timer: Single")));
    const auto menus = settings.sonySection()->findChildren<QToolButton*>();
    ASSERT_EQ(menus.size(), 2); // the setting without choices has no menu
    EXPECT_EQ(menus.front()->text(), QStringLiteral("Change ISO"));
    ASSERT_EQ(menus.front()->menu()->actions().size(), 2);
    EXPECT_TRUE(menus.front()->isEnabled());
    // A camera's "&" is shown as itself, not taken as a mnemonic mark.
    EXPECT_EQ(menus.back()->accessibleName(), QStringLiteral("Change Drive & timer"));
    // Qt reads a single "&" in button and action text as a mnemonic mark. The visible texts
    // therefore carry "&&", while the accessible name keeps the camera's own single "&".
    EXPECT_EQ(menus.back()->text(), QStringLiteral("Change Drive && timer"));
    EXPECT_EQ(menus.back()->menu()->actions().front()->text(), QStringLiteral("Single && quiet"));
    screenshot(QStringLiteral("remote-sony"));

    // The first ISO action carries the first choice's bytes. Triggering it sends the ISO code with
    // "90010000" to the router, and makes no other call.
    menus.front()->menu()->actions().front()->trigger();
    EXPECT_EQ(router.log, QStringList{QStringLiteral("sendRemoteControl 53790 90010000")});

    // A remote capture in flight disables every change, whatever the screen allows.
    router.captureID = QUuid::createUuid();
    router.publish();
    settle();
    EXPECT_FALSE(settings.orientationPicker()->segment(Orientation::portrait)->isEnabled());
    int shownMenus = 0;
    for (QToolButton* menu : settings.sonySection()->findChildren<QToolButton*>()) {
        if (!menu->isVisibleTo(panel.get()))
            continue; // a row replaced, on its way out
        ++shownMenus;
        // Each menu still shown for a setting must be disabled.
        EXPECT_FALSE(menu->isEnabled());
    }
    EXPECT_EQ(shownMenus, 2);
}

TEST_F(CameraSettingsTest, RemoteWebcamFollowsTheRouterAndADisabledCaptureLocksIt)
{
    router.controls = remoteControls();
    router.capabilities = remoteCapabilities();
    router.orientation = Orientation::landscape;
    KavroCameraSettings::Inputs inputs;
    inputs.remote = true;
    auto& settings = make(inputs);
    settle();
    // The picker, the form and the quality picker all come from the router's published values.
    EXPECT_EQ(settings.orientationPicker()->inputs().orientation, Orientation::landscape);
    ASSERT_NE(settings.controlsForm(), nullptr);
    EXPECT_EQ(settings.controlsForm()->controls(), remoteControls());
    EXPECT_EQ(settings.qualityPicker()->count(), 2);
    EXPECT_EQ(settings.qualityPicker()->currentData().toString(), QStringLiteral("1920x1080-30"));
    screenshot(QStringLiteral("remote"));

    // Choosing a quality asks the router and keeps showing the published one.
    settings.qualityPicker()->activated(1);
    EXPECT_EQ(router.log, QStringList{QStringLiteral("setRemoteFormat 3840x2160-30")});
    EXPECT_EQ(settings.qualityPicker()->currentData().toString(), QStringLiteral("1920x1080-30"));

    // With a capture id published, the form's host, the quality picker and the orientation picker
    // are all disabled.
    router.captureID = QUuid::createUuid();
    router.publish();
    settle();
    EXPECT_FALSE(settings.controlsForm()->hostEnabled());
    EXPECT_FALSE(settings.qualityPicker()->isEnabled());
    EXPECT_FALSE(settings.orientationPicker()->inputs().enabled);

    // A remote camera that reports no orientations gets the note instead.
    router.captureID.reset();
    // With no supported orientations, segment lookups return nullptr, because the picker builds no
    // segments.
    router.supported.clear();
    router.publish();
    settle();
    EXPECT_TRUE(settings.orientationPicker()->unsupportedNote()->isVisibleTo(settings.orientationPicker()));
    EXPECT_EQ(settings.orientationPicker()->segment(Orientation::portrait), nullptr);
}

TEST_F(CameraSettingsTest, AnOrientationActionTakesTheChoiceInsteadOfTheCamera)
{
    QList<Orientation> chosen;
    KavroCameraSettings::Inputs inputs;
    inputs.remote = true;
    inputs.orientation = Orientation::portrait;
    // When an orientation action is given, a click goes to it. Neither the router nor the service
    // is asked, as the empty log shows.
    inputs.orientationAction = [&](Orientation o) { chosen.append(o); };
    auto& settings = make(inputs);
    settle();
    settings.orientationPicker()->segment(Orientation::landscape)->click();
    EXPECT_EQ(chosen, QList<Orientation>{Orientation::landscape});
    EXPECT_TRUE(router.log.isEmpty());
    // The picker keeps showing the given orientation.
    EXPECT_TRUE(settings.orientationPicker()->segment(Orientation::portrait)->isChecked());
    EXPECT_FALSE(settings.orientationPicker()->segment(Orientation::landscape)->isChecked());

    // The screen's own rule can forbid the change.
    inputs.orientationEnabled = false;
    // The same inputs are given again with only orientationEnabled changed, so the disabled
    // segment comes from that flag alone.
    settings.setInputs(inputs);
    EXPECT_FALSE(settings.orientationPicker()->segment(Orientation::landscape)->isEnabled());
}

// Encodes a solid-colour image of the given size as JPEG bytes in memory. This is real picture
// data whose proportions are known.
QByteArray jpeg(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// A decodable picture sets the ratio from its own size: 1280 / 720 = 16 / 9, even with portrait
// given. No data, undecodable bytes or a truncated file show the placeholder instead, whose ratio
// follows the orientation: 9 / 16 for portrait and 16 / 9 for landscape.
TEST(CameraImage, PictureOrPlaceholderProportions)
{
    const struct {
        const char* name;
        std::optional<QByteArray> data;
        Orientation orientation;
        double ratio;
        bool placeholder;
    } rows[] = {
        {"a 1280 x 720 picture", jpeg(QSize(1280, 720)), Orientation::portrait, 16.0 / 9.0, false},
        {"no data, portrait", std::nullopt, Orientation::portrait, 9.0 / 16.0, true},
        {"no data, landscape", std::nullopt, Orientation::landscape, 16.0 / 9.0, true},
        {"bytes that are no picture", QByteArray("\xFF\xD8not a jpeg at all"), Orientation::landscape, 16.0 / 9.0,
         true},
        {"a cut-off picture", jpeg(QSize(640, 480)).left(20), Orientation::portrait, 9.0 / 16.0, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        KavroCameraImage image(row.data, row.orientation, 400);
        EXPECT_EQ(image.showsPlaceholder(), row.placeholder);
        EXPECT_DOUBLE_EQ(image.aspectRatio(), row.ratio);
        // The image's frame must carry the same ratio as the image itself.
        EXPECT_DOUBLE_EQ(image.frame()->aspectRatio(), row.ratio);
    }
}

// A click reports the choice through the callback, but the checked segment follows only the
// orientation passed in the inputs, and changes only on setInputs.
TEST(OrientationPicker, KeepsNoChoiceOfItsOwn)
{
    QList<Orientation> chosen;
    KavroRecordingOrientationPicker picker({Orientation::portrait, false, {Orientation::portrait, Orientation::landscape}, true},
                                           [&](Orientation o) { chosen.append(o); });
    picker.segment(Orientation::landscape)->click();
    EXPECT_EQ(chosen, QList<Orientation>{Orientation::landscape});
    EXPECT_TRUE(picker.segment(Orientation::portrait)->isChecked());
    picker.setInputs({Orientation::landscape, false, {Orientation::portrait, Orientation::landscape}, true});
    EXPECT_TRUE(picker.segment(Orientation::landscape)->isChecked());
    EXPECT_FALSE(picker.segment(Orientation::portrait)->isChecked());
    // An orientation that is not offered: nothing checked.
    picker.setInputs({Orientation::portrait, false, {Orientation::landscape}, true});
    EXPECT_EQ(picker.segment(Orientation::portrait), nullptr);
    EXPECT_FALSE(picker.segment(Orientation::landscape)->isChecked());
}

// This computer's live preview gets the camera's pictures only while shown,
// turned to the orientation it was given.
TEST_F(CameraSettingsTest, TheMacPreviewGetsPicturesOnlyWhileShown)
{
    prepareLocalCamera();
    MacCaptureDriver& driver = service->local().driver();
    // Awaits a state read on the driver. Each show, hide or orientation change below is followed
    // by this call before frames are fed.
    const auto barrier = [&] { runTask(driver.readState()); };
    auto preview = std::make_unique<KavroMacPreview>(service->local(), Orientation::portrait);
    preview->resize(240, 320);
    EXPECT_FALSE(preview->isAttached());
    // Frames fed while the preview is not shown must leave its view without a picture.
    feedFor(0.1);
    settle();
    EXPECT_TRUE(preview->view()->currentImage().isNull()) << "pictures before the view was shown";

    preview->show();
    ASSERT_TRUE(preview->isAttached());
    barrier();
    ASSERT_TRUE(feedUntil([&] { return !preview->view()->currentImage().isNull(); }));
    // The camera delivers 320 × 240; portrait turns it.
    EXPECT_EQ(preview->view()->currentImage().size(), QSize(240, 320));

    preview->setOrientation(Orientation::landscape);
    barrier();
    // In landscape the camera's 320 × 240 picture is kept as it is.
    ASSERT_TRUE(feedUntil([&] { return preview->view()->currentImage().size() == QSize(320, 240); }));

    preview->hide();
    EXPECT_FALSE(preview->isAttached());
    barrier();
    settle();
    // The cache key is taken after hiding. Unchanged after more frames have been fed, it shows
    // that no new picture arrived.
    const qint64 last = preview->view()->currentImage().cacheKey();
    feedFor(0.2);
    settle();
    EXPECT_EQ(preview->view()->currentImage().cacheKey(), last) << "a picture after hiding";

    preview->show();
    barrier();
    // Showing the preview again resumes delivery, so a new picture arrives.
    ASSERT_TRUE(feedUntil([&] { return preview->view()->currentImage().cacheKey() != last; }));

    // Destroyed while shown: the driver lets the target go.
    std::weak_ptr<CapturePreviewTarget> target = preview->view()->target();
    // The weak_ptr watches the target without keeping it alive. It must expire once the preview is
    // destroyed and the driver has been fed again.
    preview.reset();
    barrier();
    feedFor(0.1);
    EXPECT_TRUE(target.expired());
}

} // namespace
} // namespace kavro
