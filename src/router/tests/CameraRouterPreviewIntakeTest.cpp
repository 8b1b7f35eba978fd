// The selected camera's preview as the controller takes it in: JPEG
// pictures made here, real H.264 frames through the real decoder and frame
// store, the fast receiver on a real link-session relay, the key-frame
// throttle on a hand-driven clock, and late results of an older preview
// generation.

#include "media/H264Encoder.h"
#include "media/JpegEncoder.h"
#include "media/PixelBufferScaler.h"
#include "media/tests/H264TestSupport.h"
#include "preview/KavroH264Decompressor.h"
#include "preview/KavroH264PreviewConversions.h"
#include "preview/KavroLinkPreviewRelay.h"
#include "router/tests/ControllerTestSupport.h"
#include "testing/MemoryLinkConnection.h"

#include <QtCore/QRandomGenerator>

#include <atomic>
#include <chrono>
#include <thread>

namespace kavro::testing {
namespace {

using Kind = VrelV2PeerMessage::Kind;

// Builds the JPEG for a test picture. The plain form scales the synthetic H.264 test picture to
// I420 and encodes it at quality 80. The noise form fills every plane byte with random values and
// encodes at quality 100, so it compresses poorly and comes out large at a modest size.
QByteArray jpegOf(int width, int height, bool noise = false)
{
    I420Planes planes;
    if (noise) {
        planes.width = width;
        planes.height = height;
        planes.strides[0] = width;
        planes.strides[1] = planes.strides[2] = width / 2;
        // Three contiguous planes, with chroma at half width and half height. For 1280×720 the U
        // plane starts at 921,600 bytes, the V plane at 1,152,000 bytes, and the buffer totals
        // 1,382,400 bytes.
        planes.offsets[1] = std::size_t(width) * std::size_t(height);
        planes.offsets[2] = planes.offsets[1] + std::size_t(width / 2) * std::size_t(height / 2);
        planes.bytes.resize(planes.offsets[2] + std::size_t(width / 2) * std::size_t(height / 2));
        // A fixed seed makes the noise, and so the JPEG's size, the same on every run, which the
        // size assertion in the first test relies on.
        QRandomGenerator random(7);
        for (std::uint8_t& byte : planes.bytes)
            byte = std::uint8_t(random.bounded(256));
    } else {
        PixelBufferScaler scaler;
        EXPECT_TRUE(scaler.scaleToI420(h264test::syntheticPicture(width, height, 0), width, height, planes));
    }
    JpegEncoder encoder;
    return encoder.encodeI420(planes, noise ? 100 : 80);
}

// A key frame of a stream of its own, as the camera's encoder makes it.
VrelV2H264PreviewFrame keyFrameOf(int width, int height)
{
    H264EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    H264Encoder::SetupFailure failure;
    auto encoder = H264Encoder::open(settings, failure);
    EXPECT_TRUE(encoder);
    // The sample is taken straight from the first encode, and the test expects that call to yield
    // a sample.
    const H264EncodedSample sample = *encoder->encode(h264test::syntheticPicture(width, height, 0), 0, 30, true).sample;
    // Each call gets a fresh stream ID, so two key frames made here never share a stream.
    std::optional<VrelV2H264PreviewFrame> frame = makeH264PreviewFrame(sample, QUuid::createUuid(), 0, width, height);
    EXPECT_TRUE(frame);
    frame->ptsTimescale = 30000;
    return *frame;
}

// The same picture as a new stream, so the decoder takes it after any other.
VrelV2H264PreviewFrame restreamed(VrelV2H264PreviewFrame frame)
{
    frame.streamID = QUuid::createUuid();
    return frame;
}

// libavcodec's session, counting the frames handed to it.
class CountingDecompressor final : public KavroH264Decompressor {
public:
    // Wraps a real session and shares its counter with the fixture, so tests can read how many
    // samples reached any decoder.
    CountingDecompressor(std::unique_ptr<KavroH264Decompressor> inner, std::shared_ptr<std::atomic<int>> count)
        : m_inner(std::move(inner)), m_count(std::move(count))
    {
    }
    int decode(const KavroH264CompressedSample& sample, OutputHandler handler) override
    {
        // Counted before the inner call, so a sample that the inner session rejects is still
        // counted once it is handed over.
        ++*m_count;
        return m_inner->decode(sample, std::move(handler));
    }
    void invalidate() override { m_inner->invalidate(); }

private:
    std::unique_ptr<KavroH264Decompressor> m_inner;
    std::shared_ptr<std::atomic<int>> m_count;
};

// Fills the router's two-number detail formats, width first and height second.
QString text(const char* format, int width, int height)
{
    return QString::fromUtf8(format).arg(width).arg(height);
}

class CameraRouterPreviewIntake : public ControllerFixture {
protected:
    void SetUp() override
    {
        // Every session the router opens is wrapped to count its samples. When FFmpeg cannot open
        // a session for a format, none is returned and nothing is counted. The factory is assigned
        // before the base set-up runs.
        decompressors = [count = decoded](const KavroH264FormatDescription& format) -> std::unique_ptr<KavroH264Decompressor> {
            std::unique_ptr<KavroH264Decompressor> inner = makeFFmpegH264Decompressor(format);
            if (!inner)
                return nullptr;
            return std::make_unique<CountingDecompressor>(std::move(inner), count);
        };
        ControllerFixture::SetUp();
        // Selects the camera as a network camera, since this fixture passes false where the USB
        // cases pass true.
        selectCamera(false);
        coordinator->setRole(KavroDeviceRole::control);
        ASSERT_EQ(coordinator->role(), KavroDeviceRole::control);
    }

    // Waits for the decoded frame's description to reach the router.
    bool waitForDetail(const QString& detail)
    {
        // Spins the Qt event loop until the detail matches or 10 s pass, because decoding finishes
        // off the main thread.
        return QTest::qWaitFor([&] { return router->previewDetail() == detail; }, 10000);
    }

    // The key-frame requests the camera was sent.
    qsizetype keyframeRequests() const
    {
        qsizetype count = 0;
        // Counts only wired messages of the preview kind that carry the key-frame wish, so other
        // traffic is ignored.
        for (const VrelV2PeerMessage& message : wiredMessages()) {
            if (message.kind == Kind::cameraPreview && message.previewKeyframeRequested == true)
                ++count;
        }
        return count;
    }

    // Frames that reached a decoding session.
    std::shared_ptr<std::atomic<int>> decoded = std::make_shared<std::atomic<int>>(0);

    static const VrelV2H264PreviewFrame& marker()
    {
        // Encoded once on first use and then shared by every test. Callers pass it through
        // restreamed when the decoder must treat it as a new stream.
        static const VrelV2H264PreviewFrame frame = keyFrameOf(160, 120);
        return frame;
    }
};

TEST_F(CameraRouterPreviewIntake, JpegPicturesOfTheSelectedCameraWithinTheSizeRule)
{
    const QByteArray fullHD = jpegOf(1920, 1080);
    const QByteArray portrait = jpegOf(1080, 1920);
    const QByteArray limited = jpegOf(1920, 1079);
    const QByteArray tooWide = jpegOf(2560, 1440);
    const QByteArray tooLarge = jpegOf(1280, 720, true);
    // The noise picture must exceed the byte bound tested by the "over 393,216 bytes" case, or
    // that case would prove nothing.
    ASSERT_GT(tooLarge.size(), 393'216);
    // Starts with the JPEG start-of-image marker but is not a decodable picture.
    const QByteArray garbage("\xFF\xD8 not a picture", 17);

    struct Case {
        const char* name;
        QByteArray jpeg;
        QUuid project;
        QString peer;
        bool wiredHook;
        std::function<void()> arrange;
        // When set, this is the detail the accepted picture must show.
        std::optional<QString> detail; // none: dropped
    };
    const QList<Case> cases = {
        {"full HD", fullHD, kProject, kCamera, false, {}, text(KavroCameraRouter::kFullHDPreviewText, 1920, 1080)},
        {"full HD portrait over USB", portrait, kProject, kCamera, true, {},
         text(KavroCameraRouter::kFullHDPreviewText, 1080, 1920)},
        {"one line short of full HD", limited, kProject, kCamera, false, {},
         text(KavroCameraRouter::kLimitedPreviewText, 1920, 1079)},
        {"in any role and codec", fullHD, kProject, kCamera, false,
         [&] {
             // JPEG pictures are still taken in the teleprompter role and with H.264 negotiated,
             // as the case's name states.
             coordinator->setRole(KavroDeviceRole::teleprompter);
             access().setNegotiatedCodec("h264");
         },
         text(KavroCameraRouter::kFullHDPreviewText, 1920, 1080)},
        {"wider than 1920", tooWide, kProject, kCamera, false, {}, std::nullopt},
        {"over 393,216 bytes", tooLarge, kProject, kCamera, false, {}, std::nullopt},
        {"garbage", garbage, kProject, kCamera, false, {}, std::nullopt},
        {"empty", QByteArray(), kProject, kCamera, false, {}, std::nullopt},
        {"another project", fullHD, QUuid::createUuid(), kCamera, false, {}, std::nullopt},
        {"another camera", fullHD, kProject, "other", false, {}, std::nullopt},
        {"no selection", fullHD, kProject, kCamera, false,
         [&] { access().select(std::nullopt, std::nullopt, false); }, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from the same state: the camera selected, the control role and JPEG
        // negotiated. This undoes whatever the previous case's arrange step changed.
        access().select(kCamera, kProject, false);
        coordinator->setRole(KavroDeviceRole::control);
        access().setNegotiatedCodec("jpeg");
        // The state an earlier picture left.
        const QByteArray earlier = jpegOf(640, 480);
        // A 640×480 picture is shown first, so a dropped case can be told apart from one that
        // clears the preview: only a drop leaves this picture and its limited-preview detail.
        coordinator->onCameraPreview(kProject, earlier, kCamera);
        ASSERT_EQ(router->remotePreview(), earlier);
        if (c.arrange)
            c.arrange();
        if (c.wiredHook)
            wire.hooks.onPreview(c.project, c.jpeg, c.peer);
        else
            coordinator->onCameraPreview(c.project, c.jpeg, c.peer);
        if (c.detail) {
            EXPECT_EQ(router->remotePreview(), c.jpeg);
            EXPECT_EQ(router->previewDetail(), c.detail);
            // Reads the width back out of the detail text, from the part before the × sign, so the
            // width property and the shown text are checked against each other.
            const QStringList sides = c.detail->split(QChar(0x00D7));
            EXPECT_EQ(router->receivedPreviewWidth(), sides[0].section(' ', -2, -2).toInt());
        } else {
            EXPECT_EQ(router->remotePreview(), earlier);
            EXPECT_EQ(router->previewDetail(), text(KavroCameraRouter::kLimitedPreviewText, 640, 480));
            EXPECT_EQ(router->receivedPreviewWidth(), 640);
            EXPECT_EQ(router->receivedPreviewHeight(), 480);
        }
    }
}

TEST_F(CameraRouterPreviewIntake, JpegRateAndTheSwitchBackFromH264)
{
    // Frames announce themselves on the preview's signal alone: the state
    // listeners never run for one.
    int stateNotices = 0;
    int previewNotices = 0;
    QObject::connect(router.get(), &KavroCameraRouter::changed, router.get(), [&] { ++stateNotices; });
    QObject::connect(router.get(), &KavroCameraRouter::previewChanged, router.get(), [&] { ++previewNotices; });
    const QByteArray jpeg = jpegOf(640, 480);
    // The first frame lands at uptime 10, so the time of the last frame is a known number.
    clock.advance(10);
    coordinator->onCameraPreview(kProject, jpeg, kCamera);
    // A single frame gives no interval, so no rate can be measured yet.
    EXPECT_EQ(router->measuredPreviewFPS(), std::nullopt);
    EXPECT_EQ(router->lastPreviewFrameAt(), 10.0);
    clock.advance(0.5);
    coordinator->onCameraPreview(kProject, jpeg, kCamera);
    clock.advance(0.5);
    coordinator->onCameraPreview(kProject, jpeg, kCamera);
    // Two intervals of 0.5 s between three frames give 2.0 frames per second.
    EXPECT_EQ(router->measuredPreviewFPS(), 2.0);

    // A decoded H.264 picture on show clears the JPEG; a JPEG after it
    // starts a new generation before it is shown.
    coordinator->onCameraH264Preview(kProject, marker(), kCamera);
    // The decoded marker's description proves the H.264 picture is on show. At 160×120 it takes
    // the limited H.264 text.
    ASSERT_TRUE(waitForDetail(text(KavroCameraRouter::kLimitedH264PreviewText, 160, 120)));
    EXPECT_EQ(router->remotePreview(), std::nullopt);
    ASSERT_TRUE(router->previewFrames()->sample());
    const QUuid generation = router->previewGeneration();
    // A JPEG arriving while a decoded frame is on show starts a new generation. The frame store
    // moves to that generation and drops its sample, so the old decoded picture cannot come back.
    coordinator->onCameraPreview(kProject, jpeg, kCamera);
    EXPECT_NE(router->previewGeneration(), generation);
    EXPECT_EQ(router->previewFrames()->generation(), router->previewGeneration());
    EXPECT_FALSE(router->previewFrames()->sample());
    EXPECT_EQ(router->remotePreview(), jpeg);
    EXPECT_EQ(router->previewDetail(), text(KavroCameraRouter::kLimitedPreviewText, 640, 480));
    EXPECT_EQ(stateNotices, 0);
    // Three JPEG pictures, the decoded frame, the new generation and the last picture.
    EXPECT_GE(previewNotices, 6);
}

TEST_F(CameraRouterPreviewIntake, H264FramesAreDecodedOnlyForTheSelectionInTheControlRole)
{
    // 1920 on both sides is the largest accepted size and is shown as full HD. 1280×720 is below
    // that and is shown as limited.
    const VrelV2H264PreviewFrame square = keyFrameOf(1920, 1920);
    const VrelV2H264PreviewFrame hd = keyFrameOf(1280, 720);
    VrelV2H264PreviewFrame tooWide = square;
    // The header claims 1921, but the encoded stream is still 1920×1920, so the rejection can only
    // come from the declared size.
    tooWide.width = 1921;
    VrelV2H264PreviewFrame tooTall = square;
    tooTall.height = 1921;
    // Pictures the decoder would show, were they not over the bound.
    const VrelV2H264PreviewFrame wide = keyFrameOf(1922, 1080);
    const VrelV2H264PreviewFrame tall = keyFrameOf(1080, 1922);
    VrelV2H264PreviewFrame invalid = hd;
    // With the codec configuration cleared, no decoding session can be built for this frame.
    invalid.avcc.clear();

    struct Case {
        const char* name;
        VrelV2H264PreviewFrame frame;
        QUuid project;
        QString peer;
        bool wiredHook;
        std::function<void()> arrange;
        std::optional<QString> detail; // none: dropped
    };
    const QList<Case> cases = {
        {"1920 on both sides", square, kProject, kCamera, false, {},
         text(KavroCameraRouter::kFullHDH264PreviewText, 1920, 1920)},
        {"720p over USB", hd, kProject, kCamera, true, {},
         text(KavroCameraRouter::kLimitedH264PreviewText, 1280, 720)},
        {"1921 wide", tooWide, kProject, kCamera, false, {}, std::nullopt},
        {"1921 tall", tooTall, kProject, kCamera, true, {}, std::nullopt},
        {"1922 wide", wide, kProject, kCamera, false, {}, std::nullopt},
        {"1922 tall", tall, kProject, kCamera, true, {}, std::nullopt},
        {"invalid", invalid, kProject, kCamera, false, {}, std::nullopt},
        {"another project", hd, QUuid::createUuid(), kCamera, false, {}, std::nullopt},
        {"another camera", hd, kProject, "other", true, {}, std::nullopt},
        {"camera role", hd, kProject, kCamera, false, [&] { coordinator->setRole(KavroDeviceRole::camera); },
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        coordinator->setRole(KavroDeviceRole::control);
        // The reset clears whatever the previous case showed, so waitForDetail cannot be satisfied
        // by a stale description.
        router->resetPreview();
        if (c.arrange)
            c.arrange();
        // A fresh stream ID makes the decoder take the frame as a new stream even when the same
        // picture came before.
        const VrelV2H264PreviewFrame frame = restreamed(c.frame);
        const int before = *decoded;
        if (c.wiredHook)
            wire.hooks.onH264Preview(c.project, frame, c.peer);
        else
            coordinator->onCameraH264Preview(c.project, frame, c.peer);
        if (c.detail) {
            EXPECT_TRUE(waitForDetail(*c.detail));
            // An accepted frame reaches exactly one decoding session once.
            EXPECT_EQ(*decoded, before + 1);
            continue;
        }
        // The decoder works in order: once the marker is shown, a frame
        // handed over before it would have been counted too.
        coordinator->setRole(KavroDeviceRole::control);
        coordinator->onCameraH264Preview(kProject, restreamed(marker()), kCamera);
        // Only the marker's decode raises the count by one. If the dropped frame had been handed
        // over, the count would be two, because the decoder works in order.
        EXPECT_TRUE(QTest::qWaitFor([&] { return bool(router->previewFrames()->sample()); }, 10000));
        EXPECT_EQ(*decoded, before + 1);
    }
}

TEST_F(CameraRouterPreviewIntake, ResultsOfAnOlderGenerationAreNeverShown)
{
    coordinator->onCameraH264Preview(kProject, restreamed(marker()), kCamera);
    // The decoder has published the picture; its description is on its way.
    for (int i = 0; i < 1000 && !router->previewFrames()->sample(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(router->previewFrames()->sample());
    // The reset happens after the picture is published but before its description is delivered, so
    // the queued result carries the old generation.
    router->resetPreview();
    // Delivering the queued events lets the stale result try to land. The short wait afterwards
    // catches any that post late.
    drainEvents();
    QTest::qWait(50);
    EXPECT_EQ(router->previewDetail(), std::nullopt);
    EXPECT_EQ(router->receivedPreviewWidth(), std::nullopt);
    EXPECT_EQ(router->lastPreviewFrameAt(), std::nullopt);
}

TEST_F(CameraRouterPreviewIntake, KeyFramesAreAskedForAtMostEvery350Milliseconds)
{
    access().select(kCamera, kProject, true);
    answerEveryWiredRequest();
    const auto need = [&] { coordinator->onCameraH264KeyframeNeeded(kProject, kCamera); };

    // Right after the reset the last request is at uptime 0. A need at uptime 0 is less than 0.35
    // s after it, so none is sent.
    need(); // uptime 0: nothing since the reset 0 s ago
    EXPECT_EQ(keyframeRequests(), 0);
    clock.advance(0.35);
    // A need exactly 0.35 s after the last request is allowed, so the bound is inclusive.
    need(); // exactly 0.35 s
    EXPECT_EQ(keyframeRequests(), 1);
    clock.advance(0.1);
    // At 0.45, 0.55 and 0.65 s, each need falls within 0.35 s of the request at 0.35 s and is held
    // back.
    need();
    clock.advance(0.1);
    need();
    clock.advance(0.1);
    need();
    EXPECT_EQ(keyframeRequests(), 1);
    clock.advance(0.06); // 0.36 s after the first
    // At 0.71 s the gap is 0.36 s, so the second request goes out.
    need();
    EXPECT_EQ(keyframeRequests(), 2);

    // The request carries nothing but the wish; a failing one leaves no trace.
    const VrelV2PeerMessage& sent = wire.requests.last().message;
    VrelV2PeerMessage expected = VrelV2PeerMessage::make(kProject, deviceID, Kind::cameraPreview);
    // The ID is copied from what was sent because each message gets its own ID. Everything else
    // must match a bare preview message with the key-frame wish set.
    expected.id = sent.id;
    expected.previewKeyframeRequested = true;
    EXPECT_EQ(sent, expected);
    EXPECT_EQ(wire.requests.last().timeoutSeconds, 20);
    // Every wired request now fails with a timeout.
    wire.respond = [](const VrelV2PeerMessage&) -> std::optional<VrelV2PeerMessage> {
        throw VrelV2PeerFailure::timeout();
    };
    clock.advance(1);
    // The failing request is still sent and counted, but it sets no router error.
    need();
    EXPECT_EQ(keyframeRequests(), 3);
    EXPECT_EQ(router->error(), std::nullopt);

    // Needs of another camera or project are not the selected camera's.
    clock.advance(1);
    // Both needs come 1 s after the last request, so only the project or camera mismatch can hold
    // them back.
    coordinator->onCameraH264KeyframeNeeded(QUuid::createUuid(), kCamera);
    coordinator->onCameraH264KeyframeNeeded(kProject, QStringLiteral("other"));
    EXPECT_EQ(keyframeRequests(), 3);

    // A reset starts the spacing afresh from uptime 0.
    router->resetPreview();
    // After the reset the last-request time is 0 again. Any uptime at least 0.35 s past 0 lets the
    // next need through at once.
    EXPECT_EQ(router->lastKeyframeRequestAt(), 0);
    need();
    EXPECT_EQ(keyframeRequests(), 4);
}

class CameraRouterFastPreview : public CameraRouterPreviewIntake {
protected:
    void SetUp() override
    {
        CameraRouterPreviewIntake::SetUp();
        // The authorization runs until an hour past the relay clock's start, so it stays valid for
        // the whole test.
        relay->authorize(kAccount, kCamera, QUuid::createUuid(), kCoordinatorTestNow + 3600, true);
        // A verified session for the camera, with both capability flags set, backed by the relay.
        linkEngine.sessions.insert(kCamera, {true, true, relay});
        access().setNegotiatedCodec("h264");
    }

    // The link connection and the relay share one hand-driven queue, and the relay clock starts at
    // the coordinator's test time.
    std::shared_ptr<ManualLinkQueue> queue = std::make_shared<ManualLinkQueue>();
    std::shared_ptr<ManualClock> relayClock =
        std::make_shared<ManualClock>(Date::fromTimeIntervalSince1970(double(kCoordinatorTestNow)));
    std::shared_ptr<KavroLinkPreviewRelay> relay =
        KavroLinkPreviewRelay::create(std::make_shared<MemoryLinkConnection>(queue), queue, relayClock);
};

TEST_F(CameraRouterFastPreview, RegisteredOnlyForAnH264NetworkCameraWithASessionThatCarriesIt)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool registered;
    };
    const QList<Case> cases = {
        {"every condition", [] {}, true},
        {"JPEG negotiated", [&] { access().setNegotiatedCodec("jpeg"); }, false},
        {"USB camera", [&] { access().select(kCamera, kProject, true); }, false},
        {"camera role", [&] { coordinator->setRole(KavroDeviceRole::camera); }, false},
        {"no camera", [&] { access().select(std::nullopt, kProject, false); }, false},
        {"no project", [&] { access().select(kCamera, std::nullopt, false); }, false},
        {"no verified session", [&] { linkEngine.sessions.clear(); }, false},
        {"session without H.264 preview", [&] { linkEngine.sessions[kCamera].supportsH264Preview = false; }, false},
        {"session without session control", [&] { linkEngine.sessions[kCamera].supportsSessionControl = false; },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case first restores all conditions and starts once, so an earlier receiver exists
        // before the single condition is broken.
        access().select(kCamera, kProject, false);
        access().setNegotiatedCodec("h264");
        coordinator->setRole(KavroDeviceRole::control);
        linkEngine.sessions.insert(kCamera, {true, true, relay});
        // The receiver of an earlier start is always let go.
        router->startFastPreview();
        const std::shared_ptr<KavroH264PreviewReceiver> earlier = router->fastPreviewReceiver();
        ASSERT_TRUE(earlier);
        c.arrange();
        router->startFastPreview();
        // The earlier receiver is deactivated on every restart, whether or not a new one is
        // registered.
        EXPECT_FALSE(earlier->isActive());
        // A new receiver appears only in the case that meets every condition, and it is bound to
        // the selected project.
        EXPECT_EQ(bool(router->fastPreviewReceiver()), c.registered);
        if (c.registered) {
            EXPECT_TRUE(router->fastPreviewReceiver()->isActive());
            EXPECT_EQ(router->fastPreviewReceiver()->projectID(), kProject);
        }
    }
}

TEST_F(CameraRouterFastPreview, ItsFramesAreDecodedAndItsKeyFrameNeedsChecked)
{
    // A stream is on show before the reset, so the fast receiver's frames must replace it cleanly.
    coordinator->onCameraH264Preview(kProject, marker(), kCamera); // a stream already shown
    ASSERT_TRUE(waitForDetail(text(KavroCameraRouter::kLimitedH264PreviewText, 160, 120)));
    router->resetPreview();
    router->startFastPreview();
    std::shared_ptr<KavroH264PreviewReceiver> receiver = router->fastPreviewReceiver();
    ASSERT_TRUE(receiver);

    // Frames arrive off the main thread, as on the session's queue.
    const VrelV2H264PreviewFrame hd = keyFrameOf(1280, 720);
    const VrelV2H264PreviewFrame tooWide = keyFrameOf(1922, 1080);
    // Both frames are delivered from a worker thread. The over-wide one must be dropped before
    // decoding.
    std::thread([&] {
        receiver->deliver(&tooWide);
        const VrelV2H264PreviewFrame frame = restreamed(hd);
        receiver->deliver(&frame);
    }).join();
    EXPECT_TRUE(waitForDetail(text(KavroCameraRouter::kLimitedH264PreviewText, 1280, 720)));
    // The count is two: the marker decoded earlier and the 720p frame. The 1922-wide frame never
    // reached a session.
    EXPECT_EQ(*decoded, 2);

    // A key-frame need reaches the camera through the main thread.
    access().select(kCamera, kProject, false);
    // The clock moves 1 s past the reset's spacing, so the throttle lets this need through.
    clock.advance(1);
    // A null frame is how the receiver reports a key-frame need. It is posted to the main thread,
    // and only drainEvents delivers it.
    std::thread([&] { receiver->deliver(nullptr); }).join();
    drainEvents();
    // The request goes out through the engine, and only once.
    ASSERT_EQ(engine->sent.size(), 1);
    EXPECT_EQ(engine->sent.first().first.previewKeyframeRequested, true);

    // One posted just before a reset is of the old generation: dropped.
    clock.advance(1);
    // Restarting gives a new receiver. The need posted from it is then followed at once by a
    // reset, before the event loop runs.
    router->startFastPreview();
    receiver = router->fastPreviewReceiver();
    std::thread([&] { receiver->deliver(nullptr); }).join();
    router->resetPreview();
    drainEvents();
    // The posted need belongs to the generation the reset ended, so nothing more is sent.
    EXPECT_EQ(engine->sent.size(), 1);
    // And the reset let go of the receiver: nothing reaches the router any more.
    EXPECT_FALSE(receiver->isActive());
    EXPECT_EQ(router->fastPreviewReceiver(), nullptr);
}

} // namespace
} // namespace kavro::testing
