/*
 * Tests how a Sony camera session fetches live-view frames from a simulated camera. With transfer
 * mode, the first fetch of a connection sends one control-device request to switch live view on,
 * and later fetches read the live-view object once the stored live-view status property reports a
 * picture. Without transfer mode, every fetch reads the object directly. Fetches are skipped while
 * the session is occupied, and failures change only the preview status. A picture that arrives
 * after its connection has ended is discarded.
 */
#include "sony/tests/SonySessionTestSupport.h"

namespace kavro {
namespace {

using namespace kavro::sonytest;

// Expected preview status sentences, compared with previewStatus() in the tests below.
const QString notReadyText = QStringLiteral("Camera live view is not ready.");
const QString liveText = QStringLiteral("Live camera preview");
const QString invalidText = QStringLiteral("The camera settings could not be read safely.");

// Builds the live-view status property as the simulated camera reports it; the tests set it to 1
// so the session sees a picture as available after a refresh.
PropertySpec liveViewStatus(quint8 value)
{
    PropertySpec property;
    property.code = SonyCameraSession::propertyLiveViewStatus;
    property.dataType = 0x0002;
    property.getSet = 0;
    property.currentValue = ptpsim::u8Value(value);
    return property;
}

class LiveViewTest : public SessionTest {
protected:
    void SetUp() override
    {
        SessionTest::SetUp();
        // The assertion keeps later equality checks on previewJPEG() from passing trivially
        // against an empty picture.
        picture = ptpsim::testPicture(64, 48, 90);
        ASSERT_FALSE(picture.isEmpty());
        // By default the simulated camera serves this picture wrapped as a live-view object, so a
        // successful fetch should store exactly these bytes.
        camera.setLiveViewObject(ptpsim::liveViewObject(picture, 16, QByteArray(6, '\0')));
    }

    // The simulated camera lists no live-view control, so the test adds it to the session's
    // controls after connecting; without it, switching on is reported as unavailable.
    void connectWithLiveView(bool transferMode)
    {
        connect(options(transferMode, false));
        Access::setControls(*session, session->controls() + QSet<quint16> {SonyCameraSession::controlLiveView});
    }

    QByteArray picture;
};

TEST_F(LiveViewTest, TransferModeSwitchesLiveViewOnOnce)
{
    connectWithLiveView(true);
    // The live-view status has not been set yet, so this fetch only switches live view on and
    // reads no picture.
    runTask(session->fetchLiveViewFrame(), shortWait);
    ASSERT_EQ(requestsOf(Sim::sonyControlDevice), 1);
    const Sim::Request switching = camera.requests().back();
    EXPECT_EQ(switching.parameters, (QList<quint32> {0xD313, 0}));
    EXPECT_EQ(switching.data, QByteArray::fromHex("0200"));
    EXPECT_TRUE(session->previewEnabled());
    // The stored properties do not yet say that a picture is there.
    EXPECT_EQ(session->previewStatus(), notReadyText);
    EXPECT_EQ(requestsOf(Sim::getObject), 0);
    EXPECT_FALSE(session->previewJPEG().has_value());

    // Once the camera reports status 1 and the session refreshes its properties, the next fetch
    // reads the object and does not switch live view on a second time.
    camera.setProperty(liveViewStatus(1));
    runTask(Access::refresh(*session), shortWait);
    runTask(session->fetchLiveViewFrame(), shortWait);
    EXPECT_EQ(requestsOf(Sim::sonyControlDevice), 1);
    EXPECT_EQ(requestsOf(Sim::getObject), 1);
    EXPECT_EQ(camera.requests().back().parameters, (QList<quint32> {0xFFFFC002}));
    EXPECT_EQ(session->previewJPEG(), picture);
    EXPECT_EQ(session->previewStatus(), liveText);
    EXPECT_FALSE(session->wireBusy());

    // Live view is switched on again on the next connection.
    runTask(session->disconnect(), shortWait);
    EXPECT_FALSE(session->previewEnabled());
    EXPECT_FALSE(session->previewJPEG().has_value());
    connectWithLiveView(true);
    runTask(session->fetchLiveViewFrame(), shortWait);
    EXPECT_EQ(requestsOf(Sim::sonyControlDevice), 2);
    EXPECT_EQ(session->previewJPEG(), picture);
}

TEST_F(LiveViewTest, WithoutTransferModeThePictureIsReadDirectly)
{
    camera.setProperty(liveViewStatus(1));
    connectWithLiveView(false);
    // The object is read on both fetches, giving two getObject requests, and previewEnabled stays
    // false because nothing is switched on.
    runTask(session->fetchLiveViewFrame(), shortWait);
    runTask(session->fetchLiveViewFrame(), shortWait);
    EXPECT_EQ(requestsOf(Sim::sonyControlDevice), 0);
    EXPECT_EQ(requestsOf(Sim::getObject), 2);
    EXPECT_EQ(session->previewJPEG(), picture);
    EXPECT_FALSE(session->previewEnabled());
}

TEST_F(LiveViewTest, NothingHappensWhileTheCameraIsOccupied)
{
    camera.setProperty(liveViewStatus(1));
    connectWithLiveView(false);
    // Seeds an earlier picture and status so each occupied case can show that the fetch left them
    // untouched.
    Access::setPreview(*session, QByteArray("earlier"), QStringLiteral("earlier status"), false);
    const int sent = int(camera.requests().size());
    struct Case {
        const char* name;
        std::function<void(bool)> occupy;
    };
    const QList<Case> cases = {
        {"REC or a setting write", [&](bool on) { Access::setBusy(*session, on); }},
        {"a listing or the poll", [&](bool on) { Access::setWireBusy(*session, on); }},
        {"an import", [&](bool on) { Access::setOriginalTask(*session, on ? std::optional<CancellationToken>(CancellationToken()) : std::nullopt); }},
    };
    // Each case marks the session occupied only for its own fetch and then clears it, so the cases
    // do not affect one another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.occupy(true);
        runTask(session->fetchLiveViewFrame(), shortWait);
        c.occupy(false);
        // The request count is compared with the count taken before the loop, which proves the
        // fetch sent nothing to the camera.
        EXPECT_EQ(int(camera.requests().size()), sent);
        EXPECT_EQ(session->previewJPEG(), QByteArray("earlier"));
        EXPECT_EQ(session->previewStatus(), QStringLiteral("earlier status"));
    }
}

TEST_F(LiveViewTest, FailuresShowOnlyInThePreviewStatus)
{
    camera.setProperty(liveViewStatus(1));
    connectWithLiveView(true);
    Access::setPreviewEnabled(*session, true);
    runTask(session->fetchLiveViewFrame(), shortWait);
    ASSERT_EQ(session->previewJPEG(), picture);
    // The session status is saved here to show at the end that none of the failures below reach
    // it.
    const QString status = session->statusText();

    // The camera refuses the picture: the previous one stays.
    camera.replyOnce(Sim::getObject, refusal(0x2009));
    runTask(session->fetchLiveViewFrame(), shortWait);
    EXPECT_EQ(session->previewStatus(), QStringLiteral("The camera rejected the operation (PTP 2009)."));
    EXPECT_EQ(session->previewJPEG(), picture);

    // Objects that do not hold a whole JPEG where they say.
    const QByteArray jpeg = ptpsim::fakeJpeg(32);
    QByteArray outside = ptpsim::liveViewObject(jpeg);
    outside[4] = char(0x7F); // size beyond the data
    QByteArray offsetOutside = ptpsim::liveViewObject(jpeg);
    // Setting the first byte high is meant to place the offset outside the object.
    offsetOutside[0] = char(0xF0);
    const QList<std::pair<const char*, QByteArray>> malformed = {
        {"size outside", outside},
        {"offset outside", offsetOutside},
        {"offset inside the header", ptpsim::PtpBytes().u32(4).u32(4).bytes(jpeg)},
        {"no start marker", ptpsim::liveViewObject(jpeg.mid(2))},
        {"no end marker", ptpsim::liveViewObject(jpeg.left(jpeg.size() - 2) + QByteArray(8, '\0'))},
        {"too short", QByteArray(6, '\0')},
    };
    // Each malformed object gives the invalid-settings sentence, keeps the last good picture and
    // leaves the session connected.
    for (const auto& [name, object] : malformed) {
        SCOPED_TRACE(name);
        camera.setLiveViewObject(object);
        runTask(session->fetchLiveViewFrame(), shortWait);
        EXPECT_EQ(session->previewStatus(), invalidText);
        EXPECT_EQ(session->previewJPEG(), picture);
        EXPECT_EQ(session->phase(), Phase::connected);
    }

    // Live view not available: the unsupported sentence, nothing sent.
    const int sent = int(camera.requests().size());
    // With this operation no longer in the supported set, the fetch gives up before sending, and
    // the request count stays at its baseline.
    Access::setSupportedOperations(*session, session->supportedOperations() - QSet<quint16> {0x1009});
    runTask(session->fetchLiveViewFrame(), shortWait);
    EXPECT_EQ(session->previewStatus(), QStringLiteral("Recording control is not available in the camera's current mode."));
    EXPECT_EQ(int(camera.requests().size()), sent);

    // Never reported as the session's error.
    EXPECT_FALSE(session->lastError().has_value());
    EXPECT_EQ(session->statusText(), status);
    EXPECT_FALSE(session->wireBusy());
}

TEST_F(LiveViewTest, SwitchingOnNeedsTheControlAndTheCamerasConsent)
{
    connect(options(true, false)); // the camera lists no live-view control
    runTask(session->fetchLiveViewFrame(), shortWait);
    EXPECT_EQ(session->previewStatus(), QStringLiteral("Recording control is not available in the camera's current mode."));
    EXPECT_EQ(requestsOf(Sim::sonyControlDevice), 0);

    Access::setControls(*session, session->controls() + QSet<quint16> {SonyCameraSession::controlLiveView});
    // The control request is refused once, so preview stays disabled and the next fetch retries;
    // the count of 2 is the refused request plus the successful one.
    camera.replyOnce(Sim::sonyControlDevice, refusal(0x2019));
    runTask(session->fetchLiveViewFrame(), shortWait);
    EXPECT_EQ(session->previewStatus(), QStringLiteral("The camera rejected the operation (PTP 2019)."));
    EXPECT_FALSE(session->previewEnabled()); // the next fetch asks again
    runTask(session->fetchLiveViewFrame(), shortWait);
    EXPECT_EQ(requestsOf(Sim::sonyControlDevice), 2);
    EXPECT_TRUE(session->previewEnabled());
}

TEST_F(LiveViewTest, APictureOfAnEndedConnectionIsNeverStored)
{
    camera.setProperty(liveViewStatus(1));
    connectWithLiveView(false);
    Sim::Reply held;
    held.data = ptpsim::liveViewObject(picture);
    // The held reply stops after 4 bytes, which keeps the fetch waiting until the test has
    // disconnected.
    held.pauseAfterBytes = 4;
    camera.replyOnce(Sim::getObject, held);
    // Clears the picture and sets a known status, so any store made by the stale fetch would be
    // visible.
    Access::setPreview(*session, std::nullopt, QStringLiteral("before"), false);
    auto fetching = start(session->fetchLiveViewFrame());
    ASSERT_TRUE(spinUntil([&] { return camera.hasHeldReply(); }, shortWait));
    runTask(session->disconnect(), shortWait);
    camera.resumeHeldReply();
    ASSERT_TRUE(spinUntil([&] { return fetching->done; }, shortWait));
    // Drains queued events so any update the finished fetch posted has run before the checks.
    drainEventLoop();
    EXPECT_FALSE(session->previewJPEG().has_value());
    EXPECT_EQ(session->previewStatus(), QStringLiteral("before"));
}

} // namespace
} // namespace kavro
