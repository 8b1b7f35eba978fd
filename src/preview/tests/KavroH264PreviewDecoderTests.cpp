/*
 * Tests the H.264 preview sequence and decoder against real encoder output. The sequence test
 * walks admission step by step: frames in order, a break (gap, size change, new stream) that needs
 * a key frame, and repeats or older frames refused without change. The decoder tests replace the
 * decompressor with a fake that holds every accepted sample until the test releases it. This makes
 * in-flight limits, stale output after a format, stream or generation change, and failure reports
 * with their wait for a key frame deterministic. The lifetime test uses the FFmpeg decompressor
 * and destroys the decoder from within its own callbacks.
 */
#include "media/H264Encoder.h"
#include "media/tests/H264TestSupport.h"
#include "preview/KavroH264PreviewConversions.h"
#include "preview/KavroH264PreviewDecoder.h"
#include "preview/KavroH264PreviewSequence.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>
#include <mutex>

namespace kavro {
namespace {

// Compared verbatim with what onFailure reports.
const QString backpressured = QStringLiteral("The preview decoder was backpressured. Requesting a fresh keyframe.");
const QString undecodable = QStringLiteral("A preview frame could not be decoded. Waiting for the next complete keyframe.");

// Real encoder output of two sizes, re-stamped with any stream and sequence.
struct EncodedSamples {
    H264EncodedSample key;
    H264EncodedSample delta;
    H264EncodedSample otherKey; // same size, different parameter sets
};

// The second encoder's other frame rate and key frame interval are what give otherKey its
// different parameter sets at the same size.
EncodedSamples samplesOf(int width, int height, std::int64_t bitRate = 8'000'000)
{
    H264EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    settings.averageBitRate = bitRate;
    H264Encoder::SetupFailure failure;
    auto encoder = H264Encoder::open(settings, failure);
    EncodedSamples samples;
    // Frame 0 forced to a key frame and frame 1 a delta, both at timescale 30; the dereference
    // assumes the encoder returned a sample.
    samples.key = *encoder->encode(h264test::syntheticPicture(width, height, 0), 0, 30, true).sample;
    samples.delta = *encoder->encode(h264test::syntheticPicture(width, height, 1), 1, 30, false).sample;
    settings.expectedFrameRate = 25;
    settings.maxKeyFrameInterval = 7;
    auto other = H264Encoder::open(settings, failure);
    samples.otherKey = *other->encode(h264test::syntheticPicture(width, height, 0), 0, 30, true).sample;
    return samples;
}

VrelV2H264PreviewFrame frameOf(const H264EncodedSample& sample, const QUuid& stream, quint64 sequence)
{
    // The frame takes its size from the sample; the sequence number is chosen freely.
    auto frame = makeH264PreviewFrame(sample, stream, sequence, sample.width, sample.height);
    EXPECT_TRUE(frame);
    // pts = sequence × 1000 at timescale 30000, so outputPts divides by 1000 to get the sequence
    // back.
    frame->ptsValue = qint64(sequence) * 1000;
    frame->ptsTimescale = 30000;
    return *frame;
}

TEST(KavroH264PreviewSequenceTest, AdmitsInOrderAndAfterABreakOnlyKeyFrames)
{
    const EncodedSamples small = samplesOf(64, 48);
    const EncodedSamples large = samplesOf(96, 64);
    const QUuid a = QUuid::createUuid();
    const QUuid b = QUuid::createUuid();
    // Valid in every way but its zero width.
    VrelV2H264PreviewFrame invalid = frameOf(small.key, a, 0);
    invalid.width = 0;
    const struct {
        const char* name;
        VrelV2H264PreviewFrame frame;
        bool admitted;
    } steps[] = {
        { "delta before any key frame", frameOf(small.delta, a, 0), false },
        { "invalid frame", invalid, false },
        { "key frame", frameOf(small.key, a, 5), true },
        { "next delta", frameOf(small.delta, a, 6), true },
        { "repeated", frameOf(small.delta, a, 6), false },
        { "older", frameOf(small.key, a, 2), false },
        { "after a gap", frameOf(small.delta, a, 8), false },
        { "still waiting", frameOf(small.delta, a, 9), false },
        { "key frame ends the wait", frameOf(small.key, a, 10), true },
        { "delta of another size", frameOf(large.delta, a, 11), false },
        { "key frame of the new size", frameOf(large.key, a, 12), true },
        { "delta of a new stream", frameOf(large.delta, b, 0), false },
        { "key frame of a new stream restarting at 0", frameOf(large.key, b, 0), true },
        { "continuing", frameOf(large.delta, b, 1), true },
        { "last sequence number", frameOf(large.key, b, std::numeric_limits<quint64>::max()), false },
    };
    KavroH264PreviewSequence sequence;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        // A copy taken before each step lets the refusals that must change nothing be compared
        // whole.
        const KavroH264PreviewSequence before = sequence;
        EXPECT_EQ(sequence.admit(step.frame), step.admitted);
        if (step.admitted) {
            EXPECT_FALSE(sequence.awaitingKeyframe);
            EXPECT_EQ(sequence.nextSequence, step.frame.sequence + 1);
            EXPECT_EQ(sequence.dimensions, (KavroPreviewPolicy::Dimensions { step.frame.width, step.frame.height }));
        }
        const QByteArray name(step.name);
        // Only these three refusals must leave the state untouched; the others may set it waiting
        // for a key frame.
        if (name == "invalid frame" || name == "repeated" || name == "older") {
            EXPECT_EQ(sequence, before) << "refused without any change";
        }
    }
}

// A decompressor that holds every accepted sample until the test releases it.
struct FakeSessions {
    // One accepted sample, with the id of the session that took it and the handler to call on
    // release.
    struct Pending {
        int session = 0;
        KavroH264CompressedSample sample;
        KavroH264Decompressor::OutputHandler handler;
    };
    std::mutex mutex;
    QList<Pending> pending;
    QList<KavroH264FormatDescription> made;
    int invalidated = 0;
    bool refuseCreation = false;
    bool refuseSamples = false;

    KavroH264DecompressorFactory factory();

    // Takes the item under the lock but calls its handler outside it, so nothing the handler does
    // waits on this mutex; a width of 0 delivers no picture.
    void release(int index, int width, int height, int status = 0)
    {
        Pending item;
        {
            std::lock_guard lock(mutex);
            item = pending.takeAt(index);
        }
        PixelBuffer image = width > 0 ? PixelBuffer::allocate(width, height) : PixelBuffer();
        item.handler(status, image);
    }
    int pendingCount()
    {
        std::lock_guard lock(mutex);
        return static_cast<int>(pending.size());
    }
};

class FakeDecompressor final : public KavroH264Decompressor {
public:
    FakeDecompressor(FakeSessions& sessions, int id) : m_sessions(sessions), m_id(id) {}
    int decode(const KavroH264CompressedSample& sample, OutputHandler handler) override
    {
        std::lock_guard lock(m_sessions.mutex);
        // A non-zero return refuses the sample without holding it.
        if (m_sessions.refuseSamples)
            return -12909;
        m_sessions.pending.append({ m_id, sample, std::move(handler) });
        return 0;
    }
    void invalidate() override
    {
        std::lock_guard lock(m_sessions.mutex);
        // Only counted, so tests can see when a session was replaced.
        ++m_sessions.invalidated;
    }

private:
    FakeSessions& m_sessions;
    int m_id;
};

KavroH264DecompressorFactory FakeSessions::factory()
{
    return [this](const KavroH264FormatDescription& format) -> std::unique_ptr<KavroH264Decompressor> {
        std::lock_guard lock(mutex);
        if (refuseCreation)
            return nullptr;
        made.append(format);
        // Session ids count from 1 in creation order.
        return std::make_unique<FakeDecompressor>(*this, static_cast<int>(made.size()));
    };
}

class KavroH264PreviewDecoderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Every session the decoder makes comes from the fake's factory and records its format in
        // sessions.made.
        decoder = std::make_unique<KavroH264PreviewDecoder>(sessions.factory());
        // Callbacks may run on the decoder's queue, hence the mutex around outputs and failures.
        decoder->onFrame = [this](const KavroDecodedPreviewSample& sample, const QUuid& generation) {
            std::lock_guard lock(mutex);
            outputs.append({ sample.ptsValue, generation });
        };
        decoder->onFailure = [this](const QString& text, const QUuid& generation) {
            std::lock_guard lock(mutex);
            failures.append({ text, generation });
        };
        // Frames decoded without an explicit generation use this one.
        decoder->reset(generation);
    }

    void decode(const VrelV2H264PreviewFrame& frame, std::optional<QUuid> of = std::nullopt)
    {
        decoder->decode(frame, of.value_or(generation));
        // Waiting for idle after each call lets every check see the decoder's work finished.
        decoder->waitUntilIdle();
    }
    void release(int index, int width, int height, int status = 0)
    {
        sessions.release(index, width, height, status);
        // The output handler's work may be queued on the decoder, so this waits as well.
        decoder->waitUntilIdle();
    }
    QList<qint64> outputPts()
    {
        QList<qint64> pts;
        for (const auto& o : outputs)
            pts.append(o.first / 1000);
        return pts;
    }
    QStringList failureTexts()
    {
        QStringList texts;
        for (const auto& f : failures)
            texts.append(f.first);
        return texts;
    }

    EncodedSamples small = samplesOf(64, 48);
    QUuid stream = QUuid::createUuid();
    QUuid generation = QUuid::createUuid();
    FakeSessions sessions;
    std::unique_ptr<KavroH264PreviewDecoder> decoder;
    std::mutex mutex;
    QList<std::pair<qint64, QUuid>> outputs;
    QList<std::pair<QString, QUuid>> failures;
};

TEST_F(KavroH264PreviewDecoderTest, WaitsSilentlyForAKeyFrameThenDecodes)
{
    // Deltas before any key frame make no session and no failure.
    decode(frameOf(small.delta, stream, 0));
    decode(frameOf(small.delta, stream, 1));
    EXPECT_TRUE(sessions.made.isEmpty());
    decode(frameOf(small.key, stream, 2));
    ASSERT_EQ(sessions.made.size(), 1);
    EXPECT_EQ(sessions.made[0].width, 64);
    EXPECT_EQ(sessions.made[0].height, 48);
    decode(frameOf(small.delta, stream, 3));
    ASSERT_EQ(sessions.pendingCount(), 2);
    // The key frame went to the session unchanged: pts 2000 is sequence 2 × 1000.
    EXPECT_EQ(sessions.pending[0].sample.ptsValue, 2000);
    EXPECT_EQ(sessions.pending[0].sample.ptsTimescale, 30000);
    EXPECT_EQ(sessions.pending[0].sample.avcc, small.key.avcc);
    release(0, 64, 48);
    release(0, 64, 48);
    EXPECT_EQ(outputPts(), QList<qint64>({ 2, 3 }));
    EXPECT_EQ(outputs[0].second, generation);
    EXPECT_TRUE(failures.isEmpty());

    // A gap: the deltas after it are dropped without a report until a key frame.
    decode(frameOf(small.delta, stream, 5));
    decode(frameOf(small.delta, stream, 6));
    EXPECT_EQ(sessions.pendingCount(), 0);
    decode(frameOf(small.key, stream, 7));
    EXPECT_EQ(sessions.pendingCount(), 1);
    // Sequence 4 is missing, so 5 and 6 are dropped; key frame 7 restarts decoding in the existing
    // session.
    EXPECT_EQ(sessions.made.size(), 1) << "an unchanged format keeps its session";
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(KavroH264PreviewDecoderTest, NewSizesAndStreamsNeedKeyFramesAndNewFormatsNewSessions)
{
    const EncodedSamples large = samplesOf(96, 64);
    decode(frameOf(small.key, stream, 0));
    // A delta of another size is refused: only key frame 0 is pending.
    decode(frameOf(large.delta, stream, 1));
    EXPECT_EQ(sessions.pendingCount(), 1);
    decode(frameOf(large.key, stream, 2));
    ASSERT_EQ(sessions.made.size(), 2);
    EXPECT_EQ(sessions.made[1].width, 96);
    // The new format replaced the first session, which was invalidated once.
    EXPECT_EQ(sessions.invalidated, 1);

    const QUuid other = QUuid::createUuid();
    decode(frameOf(large.delta, other, 0));
    // Still two pending: the new stream's delta was refused.
    EXPECT_EQ(sessions.pendingCount(), 2);
    decode(frameOf(large.key, other, 0));
    // The new stream's key frame has the same format, so session 2 is reused.
    EXPECT_EQ(sessions.made.size(), 2);
    EXPECT_EQ(sessions.pendingCount(), 3);
    release(0, 64, 48); // output of the replaced session: ignored
    release(0, 96, 64); // output of the previous stream: ignored
    EXPECT_TRUE(outputs.isEmpty());
    release(0, 96, 64);
    // Only the new stream's key frame, sequence 0, reaches the owner.
    EXPECT_EQ(outputPts(), QList<qint64>({ 0 }));

    // The same size with other parameter sets is another format.
    decode(frameOf(large.otherKey, other, 1));
    EXPECT_EQ(sessions.made.size(), 3);
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(KavroH264PreviewDecoderTest, AtMostThreeFramesInFlight)
{
    decode(frameOf(small.key, stream, 0));
    decode(frameOf(small.delta, stream, 1));
    // A key frame of the same format keeps the session and its in-flight count.
    decode(frameOf(small.key, stream, 2));
    EXPECT_EQ(sessions.made.size(), 1);
    // Frames 0, 1 and 2 are in flight, so delta 3 would be the fourth; it is refused with a
    // backpressure report tagged with the current generation.
    decode(frameOf(small.delta, stream, 3));
    EXPECT_EQ(failureTexts(), QStringList({ backpressured }));
    EXPECT_EQ(failures[0].second, generation);
    EXPECT_EQ(sessions.pendingCount(), 3);
    // Surplus frames are refused, never queued: even after room appears, the
    // deltas that follow wait for a key frame.
    release(0, 64, 48);
    // Refusing frame 3 broke the sequence, so delta 4 is dropped silently despite the free slot;
    // key frame 5 fills it.
    decode(frameOf(small.delta, stream, 4));
    EXPECT_EQ(sessions.pendingCount(), 2);
    decode(frameOf(small.key, stream, 5));
    EXPECT_EQ(sessions.pendingCount(), 3);
    EXPECT_EQ(failures.size(), 1);
}

TEST_F(KavroH264PreviewDecoderTest, LateAndOutOfOrderOutputNeverReachesTheOwner)
{
    decode(frameOf(small.key, stream, 0));
    decode(frameOf(small.delta, stream, 1));
    decode(frameOf(small.delta, stream, 2));
    release(2, 64, 48); // frame 2 first
    release(0, 64, 48); // frame 0 is older than what was shown
    // Frame 1 is still pending.
    EXPECT_EQ(outputPts(), QList<qint64>({ 2 }));
    EXPECT_TRUE(failures.isEmpty());

    const QUuid next = QUuid::createUuid();
    decoder->reset(next);
    decode(frameOf(small.key, stream, 3));
    EXPECT_TRUE(sessions.made.size() == 1) << "a frame of the old generation is dropped";
    release(0, 64, 48); // frame 1, from before the reset
    // Frame 1 was in flight across the reset; its output is not delivered.
    EXPECT_EQ(outputs.size(), 1);
    // Sequence 3 again under the new generation: the dropped attempt did not advance the sequence.
    decode(frameOf(small.key, stream, 3), next);
    release(0, 64, 48);
    ASSERT_EQ(outputs.size(), 2);
    EXPECT_EQ(outputs[1].second, next);
    EXPECT_TRUE(failures.isEmpty());
}

TEST_F(KavroH264PreviewDecoderTest, FailuresAreReportedAndWaitForAKeyFrame)
{
    decode(frameOf(small.key, stream, 0));
    // A 32 × 32 picture for a 64 × 48 frame counts as undecodable, and the following delta then
    // waits for a key frame.
    release(0, 32, 32); // a picture of the wrong size
    decode(frameOf(small.delta, stream, 1));
    EXPECT_EQ(failureTexts(), QStringList({ undecodable }));
    EXPECT_EQ(sessions.pendingCount(), 0);

    decode(frameOf(small.key, stream, 2));
    release(0, 64, 48, -1); // a decode error
    decode(frameOf(small.key, stream, 3));
    release(0, 0, 0); // no picture
    // One report each for the wrong size, the error status and the missing picture.
    EXPECT_EQ(failureTexts(), QStringList({ undecodable, undecodable, undecodable }));
    EXPECT_TRUE(outputs.isEmpty());

    {
        std::lock_guard lock(sessions.mutex);
        sessions.refuseSamples = true;
    }
    decode(frameOf(small.key, stream, 4));
    // A refused sample asks for a fresh key frame, where a decode failure waits for the next one.
    EXPECT_EQ(failureTexts().last(), QStringLiteral("The preview decoder rejected a frame. Requesting a fresh keyframe."));
    {
        std::lock_guard lock(sessions.mutex);
        sessions.refuseSamples = false;
    }
    decode(frameOf(small.delta, stream, 5));
    // Delta 5 after the rejection is dropped without a further report.
    EXPECT_EQ(failures.size(), 4);
    // The rejected frame left no count behind: three may be in flight again.
    decode(frameOf(small.key, stream, 6));
    decode(frameOf(small.delta, stream, 7));
    decode(frameOf(small.delta, stream, 8));
    EXPECT_EQ(sessions.pendingCount(), 3);
    EXPECT_EQ(failures.size(), 4);
}

TEST_F(KavroH264PreviewDecoderTest, KeyFramesWhoseParametersDoNotFitAreReported)
{
    // Parameter sets of 64 × 48 declared as a 96 × 64 frame.
    VrelV2H264PreviewFrame mismatched = frameOf(small.key, stream, 0);
    // The frame still passes isValid; only its parameter sets disagree with its size, and this is
    // caught before any session is made.
    mismatched.width = 96;
    mismatched.height = 64;
    ASSERT_TRUE(mismatched.isValid());
    decode(mismatched);
    EXPECT_EQ(failureTexts(), QStringList({ QStringLiteral("The camera's H.264 parameters did not match its actual preview dimensions.") }));
    EXPECT_TRUE(sessions.made.isEmpty());

    {
        std::lock_guard lock(sessions.mutex);
        sessions.refuseCreation = true;
    }
    decode(frameOf(small.key, stream, 1));
    // A factory that returns no decompressor is reported as a configuration failure.
    EXPECT_EQ(failureTexts().last(), QStringLiteral("The H.264 preview decoder could not be configured."));
    {
        std::lock_guard lock(sessions.mutex);
        sessions.refuseCreation = false;
    }
    decode(frameOf(small.delta, stream, 2));
    // The delta after that waits silently for a key frame.
    EXPECT_EQ(failures.size(), 2);
    EXPECT_EQ(sessions.pendingCount(), 0);

    // Frames of another generation are dropped silently.
    decode(frameOf(small.key, stream, 3), QUuid::createUuid());
    EXPECT_EQ(failures.size(), 2);
    EXPECT_TRUE(sessions.made.isEmpty());
}

TEST_F(KavroH264PreviewDecoderTest, OutputAfterTheDecoderIsGoneIsIgnored)
{
    decode(frameOf(small.key, stream, 0));
    ASSERT_EQ(sessions.pendingCount(), 1);
    // The decoder is destroyed while a sample is in flight; the handler the fake still holds must
    // then do nothing.
    decoder.reset();
    sessions.release(0, 64, 48);
    EXPECT_TRUE(outputs.isEmpty());
}

TEST(KavroH264PreviewDecoderLifetimeTest, OwnerMayDestroyTheDecoderFromEachCallback)
{
    const EncodedSamples samples = samplesOf(64, 48);
    // Once with destruction from onFrame and once from onFailure, each with a fresh decoder.
    for (const bool fromFailure : { false, true }) {
        SCOPED_TRACE(fromFailure ? "onFailure" : "onFrame");
        // The decoder holds its factory, and with it this token, until it is
        // completely gone.
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> alive = token;
        auto decoder = std::make_unique<KavroH264PreviewDecoder>([token](const KavroH264FormatDescription& format) {
            return makeFFmpegH264Decompressor(format);
        });
        // Drops the test's own reference, so alive expires only once the decoder and its factory
        // are destroyed.
        token.reset();
        std::atomic<int> destructions { 0 };
        std::atomic<int> callsAfter { 0 };
        // Destroys the decoder the first time the chosen callback runs, and counts any callback
        // that comes after.
        auto callback = [&](bool isFailure) {
            if (destructions > 0) {
                ++callsAfter;
                return;
            }
            if (isFailure == fromFailure) {
                ++destructions;
                // decoder is captured by reference, so this resets the test's own unique_ptr from
                // inside the callback.
                decoder.reset();
            }
        };
        decoder->onFrame = [&](const KavroDecodedPreviewSample&, const QUuid&) { callback(false); };
        decoder->onFailure = [&](const QString&, const QUuid&) { callback(true); };
        const QUuid generation = QUuid::createUuid();
        const QUuid stream = QUuid::createUuid();
        decoder->reset(generation);
        VrelV2H264PreviewFrame key = frameOf(samples.key, stream, 0);
        if (fromFailure)
            key.width = 128; // parameters that do not match the frame's size
        // The last call through the handle: a callback may end it from now on.
        decoder->decode(key, generation);

        // Polls for up to 20 s (4000 × 5 ms) for the decoder to be completely gone.
        for (int i = 0; i < 4000 && !alive.expired(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_TRUE(alive.expired());
        EXPECT_EQ(destructions.load(), 1);
        EXPECT_EQ(callsAfter.load(), 0);
        // Does nothing once the callback has destroyed it; it cleans up if the callback never ran.
        decoder.reset();
    }
}

} // namespace
} // namespace kavro
