/*
 * Exercises KavroH264PreviewEncoder through a fixture that controls uptime with a scripted clock
 * and records every info, diagnostics record and encoded frame under one mutex. The submit and
 * complete helpers wait until the encoder is idle, so each assertion sees the effects of all
 * earlier calls. The tests cover how the preview size is chosen, rejection of invalid pictures,
 * admitting only one frame at a time, key frames after a lost frame, new streams on enabling,
 * configuration failures, diagnostics throttled to one publication a second with pending-phase
 * ages, and destroying the encoder from inside any of its callbacks.
 */
#include "media/H264Bitstream.h"
#include "media/H264Decoder.h"
#include "media/tests/H264TestSupport.h"
#include "base/Json.h"
#include "preview/KavroH264PreviewEncoder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <condition_variable>
#include <mutex>

namespace kavro {
namespace {

// Suffix appended to every failure sentence announced in an info.
const QString unaffected = QStringLiteral(" The original recording is unaffected.");

// Uptime set by the test; it may even go backwards, as a broken clock could.
class ScriptedClock final : public Clock {
public:
    Date now() const override { return Date(); }
    // The value is atomic because the test thread sets it while the encoder may be reading it.
    double uptime() const override { return m_time.load(); }
    void set(double time) { m_time.store(time); }

private:
    // Starts at 100, so every encoder in these tests is constructed at uptime 100 unless the test
    // changes the clock first.
    std::atomic<double> m_time { 100.0 };
};

class KavroH264PreviewEncoderTest : public ::testing::Test {
protected:
    // Each callback locks the fixture mutex before appending, because the test thread reads the
    // same lists.
    void makeEncoder(KavroH264PreviewEncoder::SessionFactory factory = {})
    {
        encoder = std::make_unique<KavroH264PreviewEncoder>(true, KavroH264PreviewEncoder::Options { clock, std::move(factory) });
        encoder->onInfo = [this](const KavroCameraPreviewInfo& info) {
            std::lock_guard lock(mutex);
            infos.append(info);
        };
        encoder->onDiagnostics = [this](const KavroH264PreviewDiagnostics& d) {
            std::lock_guard lock(mutex);
            diagnostics.append(d);
        };
    }

    // With nullopt, a frame stays in flight until the test calls complete. With a value, the
    // consumer completes each frame from inside the callback, as delivered (true) or lost (false).
    void installConsumer(std::optional<bool> completeAs)
    {
        encoder->setEncodedCallback([this, completeAs](const VrelV2H264PreviewFrame& frame) {
            {
                std::lock_guard lock(mutex);
                frames.append(frame);
            }
            if (completeAs)
                encoder->completeTransport(frame.streamID, frame.sequence, *completeAs);
        });
    }

    // Waiting for idle after each submit means frames, infos and diagnostics are up to date when
    // the next line asserts. The defaults give a valid time of 0 at timescale 30.
    void submit(const PixelBuffer& picture, qint64 pts = 0, qint32 timescale = 30, bool valid = true)
    {
        encoder->submit(picture, { pts, timescale, valid });
        encoder->waitUntilIdle();
    }

    void complete(const VrelV2H264PreviewFrame& frame, bool delivered)
    {
        encoder->completeTransport(frame.streamID, frame.sequence, delivered);
        encoder->waitUntilIdle();
    }

    std::shared_ptr<ScriptedClock> clock = std::make_shared<ScriptedClock>();
    std::unique_ptr<KavroH264PreviewEncoder> encoder;
    std::mutex mutex;
    QList<KavroCameraPreviewInfo> infos;
    QList<KavroH264PreviewDiagnostics> diagnostics;
    QList<VrelV2H264PreviewFrame> frames;
};

TEST_F(KavroH264PreviewEncoderTest, EncodesEachSourceSizeAtItsPreviewSize)
{
    makeEncoder();
    installConsumer(true);
    encoder->setEnabled(true);
    // Worked cases: 4096 × 2160 scales by 1920/4096 to a height of 1012.5, which becomes 1012.
    // 2704 × 1520 gives a height of about 1079.3, which becomes the even 1078. 1921 × 1081 gives
    // about 1080.4, which becomes 1080. Sources no larger than 1920 in width, such as 1080 × 1920
    // and 1280 × 720, keep their size.
    const struct {
        int w, h, tw, th;
        const char* detail;
    } cases[] = {
        { 3840, 2160, 1920, 1080, "Full HD hardware H.264 preview · 1920 × 1080" },
        { 1080, 1920, 1080, 1920, "Full HD hardware H.264 preview · 1080 × 1920" },
        { 4096, 2160, 1920, 1012, "H.264 preview source limited to 1920 × 1012." },
        { 1921, 1081, 1920, 1080, "Full HD hardware H.264 preview · 1920 × 1080" },
        { 1280, 720, 1280, 720, "H.264 preview source limited to 1280 × 720." },
        // The floating-point rule gave 1920 × 1079 here, which 4:2:0 cannot carry.
        { 2704, 1520, 1920, 1078, "H.264 preview source limited to 1920 × 1078." },
    };
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        const PixelBuffer source = h264test::syntheticPicture(c.w, c.h, i);
        // The loop index serves as the pts, the expected sequence number and the picture seed.
        submit(source, i);
        ASSERT_EQ(frames.size(), i + 1);
        const VrelV2H264PreviewFrame& frame = frames.last();
        EXPECT_EQ(frame.sequence, quint64(i));
        EXPECT_EQ(frame.width, c.tw);
        EXPECT_EQ(frame.height, c.th);
        EXPECT_EQ(frame.ptsValue, i);
        EXPECT_EQ(frame.ptsTimescale, 30);
        EXPECT_TRUE(frame.isValid());
        // A new size means a new session, whose first frame is a key frame.
        ASSERT_TRUE(frame.keyframe);
        EXPECT_EQ(h264SpsPictureSize(frame.parameterSets[0]), (H264PictureSize { c.tw, c.th }));
        auto decoder = H264Decoder::open(frame.parameterSets[0], frame.parameterSets[1]);
        ASSERT_TRUE(decoder);
        PixelBuffer decoded;
        ASSERT_EQ(decoder->decode(frame.avcc, decoded), 0);
        // Picture quality is compared only when no scaling happened, since a scaled source has no
        // pixel-for-pixel counterpart.
        if (c.tw == c.w && c.th == c.h) {
            EXPECT_LT(h264test::lumaError(source, decoded), 3.0);
        }
        ASSERT_FALSE(infos.isEmpty());
        // The third field is true when the area reaches 1920 × 1080. The portrait 1080 × 1920 has
        // exactly that area, so it counts as Full HD.
        EXPECT_EQ(infos.last(), (KavroCameraPreviewInfo { c.tw, c.th, c.tw * c.th >= 1920 * 1080, QString::fromUtf8(c.detail) }));
        ++i;
    }
    // 4096 × 2160 and 1921 × 1081 follow other sizes, so every case announced itself.
    EXPECT_EQ(infos.size(), 6);
}

TEST_F(KavroH264PreviewEncoderTest, InvalidPixelsAreReportedOnceAndReleaseTheTicket)
{
    makeEncoder();
    installConsumer(true);
    encoder->setEnabled(true);
    const QString sentence = QStringLiteral("This camera did not supply valid preview pixels.") + unaffected;
    // The five bad submissions each fail for a different reason, yet the failure sentence is
    // announced only once.
    submit(h264test::syntheticPicture(64, 64, 0), 0, 30, false); // invalid time
    submit(h264test::syntheticPicture(64, 64, 0), 0, 0);         // zero timescale
    submit(PixelBuffer::allocate(8194, 2), 0, 30);               // side above 8,192
    submit(PixelBuffer(), 0, 30);                                // no pixels
    submit(PixelBuffer::allocate(8192, 4), 0, 30);               // shrinks to one pixel high
    EXPECT_EQ(infos, QList<KavroCameraPreviewInfo>({ { 0, 0, false, sentence } }));
    EXPECT_TRUE(frames.isEmpty());

    // Every failed frame kept its sequence number and released its ticket.
    submit(h264test::syntheticPicture(64, 64, 0), 5, 30);
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0].sequence, 5u);
    EXPECT_TRUE(frames[0].keyframe);
    EXPECT_EQ(infos.last(), (KavroCameraPreviewInfo { 64, 64, false, QStringLiteral("H.264 preview source limited to 64 × 64.") }));
}

TEST_F(KavroH264PreviewEncoderTest, OneFrameInFlightAndKeyFramesAfterLoss)
{
    makeEncoder();
    installConsumer(std::nullopt);
    encoder->setEnabled(true);
    const PixelBuffer picture = h264test::syntheticPicture(320, 240, 0);
    // The frames are submitted without waiting, so only the first is admitted and the other four
    // are refused while it is in flight.
    for (int i = 0; i < 5; ++i)
        encoder->submit(picture, { i, 30, true });
    encoder->waitUntilIdle();
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0].sequence, 0u);
    EXPECT_TRUE(frames[0].keyframe);

    // Completions naming another stream or another sequence change nothing.
    VrelV2H264PreviewFrame otherStream = frames[0];
    otherStream.streamID = QUuid::createUuid();
    complete(otherStream, false);
    VrelV2H264PreviewFrame otherSequence = frames[0];
    otherSequence.sequence = 1;
    complete(otherSequence, false);
    // Frame 0 is still in flight, so pts 5 is the fifth refusal.
    submit(picture, 5);
    EXPECT_EQ(frames.size(), 1);

    complete(frames[0], true);
    submit(picture, 6);
    ASSERT_EQ(frames.size(), 2);
    EXPECT_EQ(frames[1].sequence, 1u);
    EXPECT_FALSE(frames[1].keyframe) << "a delivered frame forces no key frame";

    complete(frames[1], false);
    submit(picture, 7);
    ASSERT_EQ(frames.size(), 3);
    EXPECT_EQ(frames[2].sequence, 2u);
    EXPECT_TRUE(frames[2].keyframe) << "a lost frame forces a key frame";

    // Five refused while frame 0 was in flight; publish by letting a second pass.
    clock->set(101.5);
    complete(frames[2], true);
    ASSERT_FALSE(diagnostics.isEmpty());
    const KavroH264PreviewDiagnostics& d = diagnostics.last();
    EXPECT_EQ(d.dropped, 5);
    // submitted counts admitted frames only (pts 0, 6 and 7); the five refusals go to dropped.
    EXPECT_EQ(d.submitted, 3);
    EXPECT_EQ(d.encoded, 3);
    EXPECT_EQ(d.admissionCompleted, 3);
    EXPECT_EQ(d.transportCompleted, 3);
    EXPECT_EQ(d.width, 320);
    EXPECT_EQ(d.height, 240);
    EXPECT_FALSE(d.hardware);
    EXPECT_EQ(d.hardwareVerification, QStringLiteral("readback unavailable"));
    // encodedBytes is the sum of the payload sizes of all three frames.
    EXPECT_EQ(d.encodedBytes, frames[0].avcc.size() + frames[1].avcc.size() + frames[2].avcc.size());
}

TEST_F(KavroH264PreviewEncoderTest, EnablingStartsANewStream)
{
    makeEncoder();
    installConsumer(true);
    const PixelBuffer picture = h264test::syntheticPicture(160, 120, 0);
    submit(picture);
    // A disabled encoder emits nothing. Sequence numbers in the enabled part start at 0 for pts 1,
    // so a disabled submit uses none.
    EXPECT_TRUE(frames.isEmpty()) << "a new encoder is disabled";

    encoder->setEnabled(true);
    submit(picture, 1);
    submit(picture, 2);
    // Enabling an encoder that is already enabled keeps the stream ID, the sequence counter and
    // the announced info.
    encoder->setEnabled(true);
    submit(picture, 3);
    ASSERT_EQ(frames.size(), 3);
    EXPECT_EQ(frames[2].streamID, frames[0].streamID);
    EXPECT_EQ(frames[2].sequence, 2u);
    EXPECT_EQ(infos.size(), 1);

    encoder->setEnabled(false);
    submit(picture, 4);
    EXPECT_EQ(frames.size(), 3);
    // After a disable, enabling again gives a fresh stream ID, restarts the sequence at 0 with a
    // key frame and repeats the info.
    encoder->setEnabled(true);
    submit(picture, 5);
    ASSERT_EQ(frames.size(), 4);
    EXPECT_NE(frames[3].streamID, frames[0].streamID);
    EXPECT_EQ(frames[3].sequence, 0u);
    EXPECT_TRUE(frames[3].keyframe);
    EXPECT_EQ(infos.size(), 2) << "the unchanged description is announced again";
    EXPECT_EQ(infos[1], infos[0]);
}

TEST_F(KavroH264PreviewEncoderTest, AFrameInFlightIsAbandonedByDisabling)
{
    makeEncoder();
    installConsumer(std::nullopt);
    encoder->setEnabled(true);
    const PixelBuffer picture = h264test::syntheticPicture(160, 120, 0);
    submit(picture);
    ASSERT_EQ(frames.size(), 1);
    // Disabling drops frame 0's ticket, so the new stream admits pts 1 at once.
    encoder->setEnabled(false);
    encoder->setEnabled(true);
    submit(picture, 1);
    ASSERT_EQ(frames.size(), 2);
    // The old frame's late completion belongs to a stream that is gone.
    complete(frames[0], true);
    submit(picture, 2);
    EXPECT_EQ(frames.size(), 2);
}

TEST_F(KavroH264PreviewEncoderTest, WithoutConsumerEveryFrameIsAKeyFrame)
{
    makeEncoder();
    encoder->setEnabled(true);
    // No consumer: each frame is completed at once as not delivered.
    for (int i = 0; i < 4; ++i)
        submit(h264test::syntheticPicture(160, 120, i), i);
    // At 102, more than a second after construction, the fifth frame's output publishes
    // diagnostics.
    clock->set(102);
    submit(h264test::syntheticPicture(160, 120, 4), 4);
    ASSERT_FALSE(diagnostics.isEmpty());
    EXPECT_EQ(diagnostics.last().encoded, 5);
    EXPECT_EQ(diagnostics.last().dropped, 0);
    // Published on the fifth frame's output, before its completion was recorded.
    EXPECT_EQ(diagnostics.last().admissionCompleted, 4);

    // The previous frame was completed as lost, so the first frame seen by the new consumer is a
    // key frame, numbered 5.
    installConsumer(true);
    submit(h264test::syntheticPicture(160, 120, 5), 5);
    ASSERT_EQ(frames.size(), 1);
    EXPECT_EQ(frames[0].sequence, 5u);
    EXPECT_TRUE(frames[0].keyframe);
}

TEST_F(KavroH264PreviewEncoderTest, ConfigurationFailureIsAnnouncedOnceAndRetriedPerFrame)
{
    std::atomic<int> attempts { 0 };
    // The factory always fails with a profile error of -22, so every admitted frame ends as a
    // failure.
    makeEncoder([&attempts](const H264EncoderSettings&, H264Encoder::SetupFailure& failure) {
        ++attempts;
        failure = { QStringLiteral("profile"), -22 };
        return std::unique_ptr<H264Encoder>();
    });
    installConsumer(true);
    encoder->setEnabled(true);
    for (int i = 0; i < 3; ++i)
        submit(h264test::syntheticPicture(160, 120, i), i);
    clock->set(101);
    submit(h264test::syntheticPicture(160, 120, 3), 3);
    // One session attempt per frame shows the failure is not cached.
    EXPECT_EQ(attempts.load(), 4);
    // The same failure sentence is announced only once across all four frames.
    EXPECT_EQ(infos, QList<KavroCameraPreviewInfo>({ { 0, 0, false, QStringLiteral("H.264 preview profile failed (-22).") + unaffected } }));
    ASSERT_FALSE(diagnostics.isEmpty());
    EXPECT_EQ(diagnostics.last().dropped, 4);
    EXPECT_EQ(diagnostics.last().submitted, 4);
    // Published by the fourth failure, before its own completion was recorded.
    EXPECT_EQ(diagnostics.last().admissionCompleted, 3);
    EXPECT_EQ(diagnostics.last().transportCompleted, 0) << "no frame reached the encoder output";
    EXPECT_EQ(diagnostics.last().hardwareVerification, QStringLiteral("not checked"));
}

TEST_F(KavroH264PreviewEncoderTest, DiagnosticsArePublishedAtMostOnceASecond)
{
    makeEncoder(); // constructed at uptime 100
    installConsumer(std::nullopt);
    encoder->setEnabled(true);
    const PixelBuffer picture = h264test::syntheticPicture(160, 120, 0);
    // Construction was at 100, so a publication is not due before 101.
    clock->set(100.5);
    submit(picture, 0); // admitted and encoded at 100.5
    submit(picture, 1); // dropped at 100.5: too soon to publish
    EXPECT_TRUE(diagnostics.isEmpty());

    clock->set(101.0);
    submit(picture, 2); // dropped: publishes
    ASSERT_EQ(diagnostics.size(), 1);
    KavroH264PreviewDiagnostics d = diagnostics.last();
    EXPECT_EQ(d.sampledAtUptime, 101.0);
    EXPECT_EQ(d.dropped, 2);
    EXPECT_EQ(d.pendingPhase, QStringLiteral("transport completion"));
    EXPECT_EQ(d.pendingSinceUptime, 100.5);
    EXPECT_EQ(d.pendingEncodedSinceUptime, 100.5);
    // Both ages are (101.0 − 100.5) × 1000 = 500 ms. Frame 0 was encoded at the moment it was
    // admitted, so both phases began at 100.5.
    EXPECT_EQ(d.pendingAdmissionAgeMilliseconds, 500.0);
    EXPECT_EQ(d.pendingTransportAgeMilliseconds, 500.0);
    // After a single encode, the average and the maximum are the same sample.
    EXPECT_EQ(d.averageEncodeMilliseconds, d.maximumEncodeMilliseconds);

    clock->set(101.5);
    submit(picture, 3);
    EXPECT_EQ(diagnostics.size(), 1) << "0.5 s after a publication";

    clock->set(102.25);
    // At 102.25, frame 0's hold is 102.25 − 100.5 = 1.75 s, or 1750 ms, in both the admission and
    // the transport statistics. Nothing is pending afterwards, so the pending keys disappear.
    complete(frames[0], true);
    ASSERT_EQ(diagnostics.size(), 2);
    d = diagnostics.last();
    EXPECT_EQ(d.sampledAtUptime, 102.25);
    EXPECT_FALSE(d.pendingPhase);
    EXPECT_FALSE(d.pendingSinceUptime);
    EXPECT_FALSE(d.pendingAdmissionAgeMilliseconds);
    EXPECT_FALSE(JsonWriter::encode(d).contains("pending"));
    EXPECT_EQ(d.admissionCompleted, 1);
    EXPECT_DOUBLE_EQ(d.averageAdmissionHoldMilliseconds, 1750.0);
    EXPECT_DOUBLE_EQ(d.maximumTransportHoldMilliseconds, 1750.0);

    // A clock reading before the admission time counts as no time at all.
    clock->set(200.0);
    submit(picture, 4);
    // Frame 1 was admitted at 200 and is completed at 150; the negative hold counts as 0 ms.
    clock->set(150.0);
    complete(frames[1], true);
    clock->set(201.5);
    submit(picture, 5);
    d = diagnostics.last();
    EXPECT_EQ(d.sampledAtUptime, 201.5);
    EXPECT_EQ(d.admissionCompleted, 2);
    EXPECT_DOUBLE_EQ(d.maximumAdmissionHoldMilliseconds, 1750.0);
    // The average is (1750 + 0) / 2 = 875 ms, and the maximum stays at 1750.
    EXPECT_DOUBLE_EQ(d.averageAdmissionHoldMilliseconds, 875.0);
    EXPECT_DOUBLE_EQ(d.averageTransportHoldMilliseconds, 875.0);
}

TEST_F(KavroH264PreviewEncoderTest, APublicationBeforeTheEncoderOutputShowsTheEncodingPhase)
{
    // The session is opened inside the first frame's encoding step; holding
    // it there lets a refused frame's publication run before the output.
    std::mutex gate;
    std::condition_variable changed;
    bool opening = false;
    bool proceed = false;
    // The factory reports that it is opening, then blocks until proceed is set, so frame 0 stays
    // inside its encoding step for as long as the test needs.
    makeEncoder([&](const H264EncoderSettings& settings, H264Encoder::SetupFailure& failure) {
        std::unique_lock lock(gate);
        opening = true;
        changed.notify_all();
        changed.wait(lock, [&] { return proceed; });
        return H264Encoder::open(settings, failure);
    });
    installConsumer(std::nullopt);
    encoder->setEnabled(true);
    clock->set(100.25);
    encoder->submit(h264test::syntheticPicture(160, 120, 0), { 0, 30, true });
    {
        std::unique_lock lock(gate);
        // Once the session is opening, frame 0 is known to be in flight and not yet encoded.
        changed.wait(lock, [&] { return opening; });
    }
    clock->set(101.25);
    // At 101.25 this frame is refused, and the refusal publishes. The admission age is (101.25 −
    // 100.25) × 1000 = 1000 ms and the phase is encoding.
    encoder->submit(h264test::syntheticPicture(160, 120, 1), { 1, 30, true });
    {
        std::lock_guard lock(gate);
        proceed = true;
    }
    changed.notify_all();
    encoder->waitUntilIdle();

    ASSERT_EQ(frames.size(), 1);
    ASSERT_EQ(diagnostics.size(), 1);
    const KavroH264PreviewDiagnostics& d = diagnostics[0];
    EXPECT_EQ(d.dropped, 1);
    EXPECT_EQ(d.encoded, 0);
    EXPECT_EQ(d.pendingPhase, QStringLiteral("encoding"));
    EXPECT_EQ(d.pendingSinceUptime, 100.25);
    EXPECT_EQ(d.pendingAdmissionAgeMilliseconds, 1000.0);
    // There is no encoded-since time or transport age yet, because frame 0 has not reached the
    // encoder output.
    EXPECT_FALSE(d.pendingEncodedSinceUptime);
    EXPECT_FALSE(d.pendingTransportAgeMilliseconds);
    EXPECT_FALSE(JsonWriter::encode(d).contains("pendingEncodedSinceUptime"));
}

TEST_F(KavroH264PreviewEncoderTest, FirstPublicationShowsTheInitialVerification)
{
    makeEncoder([](const H264EncoderSettings&, H264Encoder::SetupFailure& failure) {
        failure = { QStringLiteral("encoder selection"), -1 };
        return std::unique_ptr<H264Encoder>();
    });
    encoder->setEnabled(true);
    clock->set(101);
    // The clock was set to 101 beforehand, so the failure of the first frame is the first
    // publication.
    submit(h264test::syntheticPicture(160, 120, 0));
    ASSERT_EQ(diagnostics.size(), 1);
    EXPECT_FALSE(diagnostics[0].hardware);
    EXPECT_EQ(diagnostics[0].hardwareVerification, QStringLiteral("not checked"));
    EXPECT_EQ(infos.last().detail, QStringLiteral("H.264 preview encoder selection failed (-1).") + unaffected);
}

// Waits until `alive` has expired, that is until whatever held it is gone.
template <typename T>
bool waitUntilReleased(const std::weak_ptr<T>& alive)
{
    // Polls every 5 ms for at most 4000 rounds, about 20 seconds, then reports whether the pointer
    // expired.
    for (int i = 0; i < 4000 && !alive.expired(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return alive.expired();
}

TEST(KavroH264PreviewEncoderLifetimeTest, OwnerMayDestroyTheEncoderFromEachCallback)
{
    enum class Where { encodedFrame, info, diagnostics };
    // Each pass destroys the encoder from inside a different callback.
    for (const Where where : { Where::encodedFrame, Where::info, Where::diagnostics }) {
        SCOPED_TRACE(static_cast<int>(where));
        auto clock = std::make_shared<ScriptedClock>();
        // The encoder is the clock's only other holder: once the clock is
        // released, the encoder is completely gone.
        const std::weak_ptr<ScriptedClock> alive = clock;
        auto encoder = std::make_unique<KavroH264PreviewEncoder>(true, KavroH264PreviewEncoder::Options { clock, {} });
        // Setting the clock to 101.5 makes a diagnostics publication due on the first event, so
        // the diagnostics callback is reached as well.
        clock->set(101.5); // a diagnostics publication is due
        // Dropping the test's reference leaves the encoder as the clock's only owner. The clock
        // expiring then shows that the encoder and everything holding the clock are gone.
        clock.reset();
        std::atomic<int> destructions { 0 };
        std::atomic<int> callsAfter { 0 };
        // The first call at the chosen place destroys the encoder. Any call after that is counted
        // as a call after destruction.
        auto callback = [&](Where at) {
            if (destructions > 0) {
                ++callsAfter;
                return;
            }
            if (at == where) {
                ++destructions;
                encoder.reset();
            }
        };
        encoder->onInfo = [&](const KavroCameraPreviewInfo&) { callback(Where::info); };
        encoder->onDiagnostics = [&](const KavroH264PreviewDiagnostics&) { callback(Where::diagnostics); };
        encoder->setEncodedCallback([&](const VrelV2H264PreviewFrame&) { callback(Where::encodedFrame); });
        encoder->setEnabled(true);
        encoder->submit(h264test::syntheticPicture(160, 120, 0), { 0, 30, true });

        EXPECT_TRUE(waitUntilReleased(alive));
        EXPECT_EQ(destructions.load(), 1);
        EXPECT_EQ(callsAfter.load(), 0);
        // Makes sure the encoder is destroyed before the counters its callbacks capture go out of
        // scope, even if no callback ever fired.
        encoder.reset();
    }
}

} // namespace
} // namespace kavro
