// The local camera panel on the real camera service: this computer's face on
// the scripted camera backend, the Sony face on the service's own session
// with its published state set as its operations would.
#include "recording/ui/KavroLocalCameraPanel.h"

#include "camera/tests/SonyCameraServiceTestSupport.h"
#include "camera/ui/KavroCameraPreviewFrame.h"
#include "recording/ui/KavroCameraImage.h"
#include "recording/ui/KavroMacPreview.h"
#include "recording/ui/KavroSonyConnectionView.h"
#include "style/KavroDisclosure.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtWidgets/QApplication>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <gtest/gtest.h>

namespace kavro {
namespace {

using cameratest::Access;
using cameratest::Phase;
using cameratest::Source;
using cameratest::spinUntil;
using Orientation = KavroRecordingOrientation;
using SessionAccess = SonyCameraSessionTestAccess;

// Encodes a solid dark green image of the given size as JPEG in memory, so the Sony still shown by
// the panel can be compared by its decoded size, as with 160 × 90 below.
QByteArray jpegOf(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkGreen);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "JPEG");
    return bytes;
}

// The base fixture supplies the camera service, the scripted camera backend and
// prepareLocalCamera; this fixture owns the one panel under test.
class LocalCameraPanelTest : public cameratest::CameraServiceTest {
protected:
    // A fixed font keeps size hints and screenshots the same on every machine, which the width
    // limits in the last test rely on.
    static void SetUpTestSuite() { QApplication::setFont(QFont(QStringLiteral("DejaVu Sans"), 10)); }

    void TearDown() override
    {
        // The panel is built on *service, so it is dropped before the base class's teardown runs.
        panel.reset();
        cameratest::CameraServiceTest::TearDown();
    }

    // Each call destroys any earlier panel. The 240 passed here is the height limit checked on the
    // preview frame at the end of the first test. Events are processed so the shown panel has laid
    // out before a test reads it.
    KavroLocalCameraPanel& make(bool showConnection = true)
    {
        panel = std::make_unique<KavroLocalCameraPanel>(showConnection, 240, *service);
        panel->resize(420, 560);
        panel->show();
        QCoreApplication::processEvents();
        return *panel;
    }
    // Emits the service's change signal by hand, so the panel re-reads state that the tests set
    // directly through Access or SessionAccess.
    void publish() { emit service->changed(); }
    void screenshot(const QString& name)
    {
        // Screenshots are written only when this variable names a folder; otherwise the call does
        // nothing.
        const QString folder = qEnvironmentVariable("KAVRO_SCREENSHOT_DIR");
        if (folder.isEmpty())
            return;
        QDir().mkpath(folder);
        panel->grab().save(folder + QStringLiteral("/local-camera-panel-") + name + QStringLiteral(".png"));
    }
    // Visibility is judged relative to the panel, so it does not depend on the window being
    // mapped; a null widget counts as not shown.
    bool shows(QWidget* widget) const { return widget && widget->isVisibleTo(panel.get()); }

    std::unique_ptr<KavroLocalCameraPanel> panel;
};

TEST_F(LocalCameraPanelTest, PreviewProportionsFollowTheSelectedFormatAndOrientation)
{
    KavroLocalCameraPanel& p = make();
    ASSERT_NE(p.previewFrame(), nullptr);
    ASSERT_FALSE(service->capabilities().has_value());
    // Unprepared rows come first: prepareLocalCamera runs only once, and the capabilities it sets
    // stay for the later rows.
    const struct {
        bool prepared;
        Orientation orientation;
        double expected;
    } rows[] = {
        {false, Orientation::portrait, 9.0 / 16.0},
        {false, Orientation::landscape, 16.0 / 9.0},
        {true, Orientation::landscape, 320.0 / 240.0}, // the scripted camera's 320 × 240
        {true, Orientation::portrait, 240.0 / 320.0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.prepared << " " << rawValue(row.orientation).toStdString());
        // Guards against preparing twice when a second prepared row follows.
        if (row.prepared && !service->capabilities())
            prepareLocalCamera();
        Access::setOrientation(*service, row.orientation);
        publish();
        EXPECT_DOUBLE_EQ(p.previewFrame()->aspectRatio(), row.expected);
        EXPECT_EQ(p.macPreview()->orientation(), row.orientation);
    }
    // Matches the 240 that make passes to the panel.
    EXPECT_DOUBLE_EQ(p.previewFrame()->maximumHeight(), 240);
}

// The picker shows the controller's devices and selection, hands a choice to
// the controller, and waits with the refresh button while the service works.
TEST_F(LocalCameraPanelTest, DevicePickerStatusAndRefresh)
{
    KavroLocalCameraPanel& p = make();
    EXPECT_EQ(p.devicePicker()->count(), 0);
    EXPECT_EQ(p.devicePicker()->currentText(), QString());
    EXPECT_EQ(p.devicePicker()->accessibleName(), QStringLiteral("System camera / webcam"));

    p.refreshButton()->click();
    // Refresh completes asynchronously, so the test polls until the picker holds one device and
    // the preview is available.
    ASSERT_TRUE(spinUntil([&] { return p.devicePicker()->count() == 1 && service->local().previewAvailable(); }));
    EXPECT_EQ(p.devicePicker()->itemText(0), QStringLiteral("Desk Cam"));
    EXPECT_EQ(p.devicePicker()->currentText(), QStringLiteral("Desk Cam"));
    EXPECT_EQ(p.statusLabel()->text(), service->local().status());
    EXPECT_FALSE(p.statusLabel()->text().isEmpty());

    // No selection: the picker shows none.
    service->local().setSelectedID(std::nullopt);
    ASSERT_TRUE(spinUntil([&] { return !service->local().selectedID(); }));
    EXPECT_EQ(p.devicePicker()->currentIndex(), -1);
    // Emits activated for row 0 as a user's pick would; the panel must hand that device to the
    // service as the new selection.
    emit p.devicePicker()->activated(0);
    EXPECT_EQ(service->local().selectedID(), std::optional<QString>(cameratest::kCamera));

    // While recording, finishing or uncertain, neither the picker nor the refresh button may be
    // used.
    for (const Phase phase : {Phase::recording, Phase::finishing, Phase::uncertain}) {
        Access::setPhase(*service, phase);
        publish();
        EXPECT_FALSE(p.devicePicker()->isEnabled());
        EXPECT_FALSE(p.refreshButton()->isEnabled());
    }
    Access::setPhase(*service, Phase::ready);
    // The second busy flag alone already disables refresh.
    Access::setBusyFlags(*service, false, true, false, false);
    publish();
    EXPECT_FALSE(p.refreshButton()->isEnabled());
    Access::setBusyFlags(*service, false, false, false, false);
    publish();
    EXPECT_TRUE(p.devicePicker()->isEnabled());
    EXPECT_TRUE(p.refreshButton()->isEnabled());
}

// The Sony face: its still, the connection view only when asked for, its
// status and the transfer bar; the whole face follows the source.
TEST_F(LocalCameraPanelTest, SonyFaceFollowsTheSession)
{
    // The source is set before the panels are built. The second pass replaces the first panel, so
    // each variant starts fresh.
    Access::setSource(*service, Source::sony);
    for (const bool connection : {true, false}) {
        KavroLocalCameraPanel& p = make(connection);
        EXPECT_EQ(p.connectionView() != nullptr, connection);
        EXPECT_EQ(p.devicePicker(), nullptr);
        EXPECT_EQ(p.macPreview(), nullptr);
        ASSERT_NE(p.sonyImage(), nullptr);
        EXPECT_TRUE(p.sonyImage()->showsPlaceholder());
        EXPECT_EQ(p.statusLabel()->text(), service->sony().statusText());
        EXPECT_FALSE(shows(p.transferBar()));
        if (connection) {
            // The Wi-Fi group is expanded so the screenshot shows its contents.
            p.connectionView()->wifiGroup()->setExpanded(true);
            screenshot(QStringLiteral("sony"));
        }
    }
    // A refusal is said once, in the connection's error line, not again in grey.
    {
        KavroLocalCameraPanel& withConnection = make(true);
        // Reports a response error carrying the code 0x201D, and the expected text is built from
        // the same kind and code.
        SessionAccess::report(service->sony(), SonyCameraError::response(0x201D));
        publish();
        const QString refusal = SonyCameraError::sentence(SonyCameraError::Kind::response, 0x201D);
        auto* error = withConnection.connectionView()->findChild<QLabel*>(QStringLiteral("sonyError"));
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(shows(error));
        EXPECT_EQ(error->text(), refusal);
        QStringList shownTexts;
        // Collects the text of every label visible in the panel; the refusal must appear among
        // them exactly once.
        for (QLabel* label : withConnection.findChildren<QLabel*>()) {
            if (shows(label))
                shownTexts.append(label->text());
        }
        EXPECT_EQ(shownTexts.count(refusal), 1) << shownTexts.join(u'|').toStdString();
        // Without the connection view the status line is the only place it shows.
        KavroLocalCameraPanel& alone = make(false);
        EXPECT_TRUE(shows(alone.statusLabel()));
        EXPECT_EQ(alone.statusLabel()->text(), refusal);
    }
    // The panel from make(false), which has no connection view.
    KavroLocalCameraPanel& p = *panel;
    SessionAccess::setPreview(service->sony(), jpegOf(160, 90), QStringLiteral("Live"), true);
    publish();
    EXPECT_EQ(p.sonyImage()->image().size(), QSize(160, 90));

    EXPECT_EQ(p.transferBar()->accessibleName(), QStringLiteral("Sony original transfer progress"));
    const struct {
        qint64 bytes;
        qint64 total;
        int value; // thousandths
    } rows[] = {{3, 4, 750}, {2, 4, 500}, {5, 4, 1000}, {9, 0, 0}};
    for (const auto& row : rows) {
        SessionAccess::setOriginalTransfer(service->sony(), SonyOriginalTransferProgress{row.bytes, row.total, {}},
                                           std::nullopt);
        publish();
        EXPECT_TRUE(shows(p.transferBar()));
        EXPECT_EQ(p.transferBar()->value(), row.value) << row.bytes << " of " << row.total;
        EXPECT_EQ(p.transferBar()->maximum(), 1000);
    }
    // With no transfer record, the bar is hidden again.
    SessionAccess::setOriginalTransfer(service->sony(), std::nullopt, std::nullopt);
    publish();
    EXPECT_FALSE(shows(p.transferBar()));

    // Switching to the local source tears down the Sony widgets, so their accessors return null,
    // and brings back the picker and the preview.
    SessionAccess::setPreview(service->sony(), std::nullopt, QString(), false);
    Access::setSource(*service, Source::local);
    publish();
    EXPECT_EQ(p.sonyImage(), nullptr);
    EXPECT_EQ(p.connectionView(), nullptr);
    EXPECT_NE(p.devicePicker(), nullptr);
    EXPECT_NE(p.macPreview(), nullptr);
}

// Names from other devices stay plain text and never widen the panel.
TEST_F(LocalCameraPanelTest, OutsideNamesShowLiterallyWithoutWidening)
{
    // Markup, an entity and 60 letters: the picker must show them as literal text, and the long
    // name must not push the panel past the widths checked below.
    const QString name = QStringLiteral("<b>") + QString(60, QLatin1Char('X')) + QStringLiteral("</b>&amp;");
    kavro::testing::FakeCamera camera;
    camera.device = CameraDevice{cameratest::kCamera, name};
    camera.formats = {{QSize(320, 240), 1, 30}};
    camera.initialFormat = CameraActiveFormat{QSize(320, 240), 30};
    fake->attached = {camera};
    KavroLocalCameraPanel& p = make();
    prepareLocalCamera();
    ASSERT_EQ(p.devicePicker()->count(), 1);
    EXPECT_EQ(p.devicePicker()->itemText(0), name);
    EXPECT_LE(p.minimumSizeHint().width(), 420);
    EXPECT_LE(p.devicePicker()->sizeHint().width(), 300);
    EXPECT_EQ(p.statusLabel()->textFormat(), Qt::PlainText);
    screenshot(QStringLiteral("local"));
}

} // namespace
} // namespace kavro
