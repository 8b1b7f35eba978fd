/*
 * Tests KavroCutComposition::prepare on synthetic movies written into a per-test temporary
 * directory. A polished request yields a prepared source with stream indices, rotation, and video
 * and audio PlayableRange lists that place kept source spans end to end in cut time, plus a
 * timeline. An original request yields the file itself, with no timeline and no check of the
 * clips. Failures are read back as the kind of a thrown PlaybackError; bad clip lists and
 * cancellation throw their own exception types.
 */
#include "review/KavroCutComposition.h"
#include "review/tests/ReviewTestSupport.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

namespace kavro {
namespace {

using reviewtest::clip;
using Kind = KavroCutComposition::PlaybackError::Kind;
using Mode = KavroCutPlayback::Mode;
using testing::SyntheticMovie;
using testing::writeSyntheticMovie;

// All movies of a test live in the one QTemporaryDir, which is removed when the fixture ends.
class CutCompositionTest : public ::testing::Test {
protected:
    QString movie(const QString& name, const SyntheticMovie& spec)
    {
        const QString path = dir.filePath(name);
        writeSyntheticMovie(path, spec);
        return path;
    }

    // Each request gets a fresh owner uuid and defaults to the polished mode.
    static KavroCutPlayback::Request request(const QString& path, QList<ReviewClip> clips, Mode mode = Mode::polished)
    {
        return {KavroCutPlayback::Owner{QStringLiteral("account"), QUuid::createUuid(), path}, std::move(clips), mode};
    }

    // Gives the PlaybackError kind, or nullopt when prepare returns. Any other exception type
    // propagates and fails the test.
    static std::optional<Kind> failureOf(const KavroCutPlayback::Request& asked)
    {
        try {
            KavroCutComposition::prepare(asked, CancellationToken());
        } catch (const KavroCutComposition::PlaybackError& error) {
            return error.kind();
        }
        return std::nullopt;
    }

    // The first video stream's end in seconds as ffprobe reads it.
    static double ffprobeVideoEnd(const QString& path)
    {
        // Runs ffprobe from the PATH. The arguments print the first video stream's start time and
        // duration as one comma-separated line.
        QProcess probe;
        probe.start(QStringLiteral("ffprobe"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-select_streams"),
                                                QStringLiteral("v:0"), QStringLiteral("-show_entries"),
                                                QStringLiteral("stream=start_time,duration"), QStringLiteral("-of"),
                                                QStringLiteral("csv=p=0"), path});
        // Waits up to 20 s; a timeout fails the test but still returns whatever fields were read.
        EXPECT_TRUE(probe.waitForFinished(20000));
        const QStringList fields = QString::fromUtf8(probe.readAllStandardOutput()).trimmed().split(QLatin1Char(','));
        EXPECT_EQ(fields.size(), 2);
        // A missing or unparsable field reads as 0, which the caller's ASSERT_GT then catches.
        return fields.value(0).toDouble() + fields.value(1).toDouble();
    }

    QTemporaryDir dir;
};

// Checks that five sections, three kept, map onto consecutive cut spans.
TEST_F(CutCompositionTest, ThreeSectionsLieEndToEnd)
{
    SyntheticMovie spec;
    spec.duration = 4.0;
    spec.rotation = 90;
    const QString path = movie(QStringLiteral("three.mov"), spec);
    const QList<ReviewClip> clips = {clip(1, 0, 1, true), clip(2, 1, 1.2, false), clip(3, 1.2, 1.7, true),
                                     clip(4, 1.7, 2, false), clip(5, 2, 4, true)};
    const KavroCutPreparedPlayback prepared = KavroCutComposition::prepare(request(path, clips), CancellationToken());
    ASSERT_TRUE(prepared.timeline.has_value());
    EXPECT_EQ(prepared.source.file, path);
    EXPECT_EQ(prepared.source.videoStream, 0);
    EXPECT_EQ(prepared.source.audioStream, 1);
    EXPECT_EQ(prepared.source.rotation, 90);
    EXPECT_NEAR(prepared.sourceDuration, 4.0, 0.05);
    // At 60000 ticks per second each range is {sourceStart, sourceEnd, cutStart}. [1.2, 1.7)
    // becomes 72000..102000 starting at cut 60000, and [2, 4) starts at 60000 + 30000 = 90000,
    // giving a cut of 210000 ticks, i.e. 3.5 s.
    const QList<PlayableRange> expected = {{0, 60000, 0}, {72000, 102000, 60000}, {120000, 240000, 90000}};
    EXPECT_EQ(prepared.source.videoRanges, expected);
    EXPECT_EQ(prepared.source.cutDuration(), 210000);
    EXPECT_EQ(prepared.source.audioRanges.size(), 3);
    EXPECT_DOUBLE_EQ(prepared.timeline->segments().last().cutEnd, 3.5);

    // The original is the file itself; clips that would not make a timeline
    // are not looked at.
    const QList<ReviewClip> broken = {clip(1, 0, 2, true), clip(1, 1, 3, true)};
    const KavroCutPreparedPlayback original =
        KavroCutComposition::prepare(request(path, broken, Mode::original), CancellationToken());
    EXPECT_FALSE(original.timeline.has_value());
    EXPECT_FALSE(original.source.isCut());
    EXPECT_EQ(original.source.audioStream, 1);
    EXPECT_THROW(KavroCutComposition::prepare(request(path, broken), CancellationToken()),
                 KavroCutTimeline::MappingError);
}

// Checks that sections must lie within the video stream's span.
TEST_F(CutCompositionTest, SectionsMustLieOnTheVideoTrack)
{
    SyntheticMovie spec;
    spec.videoStart = 0.2;
    spec.duration = 1.0;
    const QString path = movie(QStringLiteral("late.mov"), spec);
    // The video stream starts 0.2 s in. Its probed end is used so the passing section ends exactly
    // where the video does.
    const double videoEnd = ffprobeVideoEnd(path);
    ASSERT_GT(videoEnd, 0.5);

    // A section starting at 0 reaches before the first video picture and fails as missingVideo.
    EXPECT_EQ(failureOf(request(path, {clip(1, 0, 0.5, true)})), Kind::missingVideo);
    EXPECT_EQ(failureOf(request(path, {clip(1, 0.2, videoEnd, true)})), std::nullopt);
    // The same file plays as the original.
    EXPECT_EQ(failureOf(request(path, {clip(1, 0, 0.5, true)}, Mode::original)), std::nullopt);
}

TEST_F(CutCompositionTest, SoundFollowsTheAudioTrack)
{
    SyntheticMovie silent;
    silent.audio = false;
    silent.duration = 1.0;
    const KavroCutPreparedPlayback mute = KavroCutComposition::prepare(
        request(movie(QStringLiteral("mute.mov"), silent), {clip(1, 0, 0.5, true)}), CancellationToken());
    EXPECT_FALSE(mute.source.audioStream.has_value());
    EXPECT_TRUE(mute.source.audioRanges.isEmpty());
    EXPECT_EQ(mute.source.videoRanges.size(), 1);

    // Sound for the first 0.6 s of a 2 s movie: the second section is
    // partly silent, the third wholly, and what sound there is stays in place.
    SyntheticMovie shortSound;
    shortSound.duration = 2.0;
    // 0.6 s of constant samples at 48000 Hz in a 2 s movie.
    shortSound.samples = QVector<float>(int(0.6 * 48000), 0.25f);
    const KavroCutPreparedPlayback prepared = KavroCutComposition::prepare(
        request(movie(QStringLiteral("short.mov"), shortSound),
                {clip(1, 0, 0.3, true), clip(2, 0.3, 0.5, false), clip(3, 0.5, 1.0, true), clip(4, 1.0, 1.5, false),
                 clip(5, 1.5, 2.0, true)}),
        CancellationToken());
    ASSERT_EQ(prepared.source.videoRanges.size(), 3);
    // The third kept section, [1.5, 2.0], lies wholly past the sound and gets no audio range.
    ASSERT_EQ(prepared.source.audioRanges.size(), 2);
    EXPECT_EQ(prepared.source.audioRanges[0].cutStart, 0);
    const PlayableRange& partial = prepared.source.audioRanges[1];
    // The partial range starts at source 0.5 s (30000 ticks) and at its section's cut start 0.3 s
    // (18000 ticks). It ends near the end of the sound, 0.6 s (36000 ticks), with a 0.05 s
    // tolerance.
    EXPECT_EQ(partial.sourceStart, 30000);
    EXPECT_EQ(partial.cutStart, 18000);
    EXPECT_NEAR(double(partial.sourceEnd), 0.6 * 60000, 0.05 * 60000);
}

TEST_F(CutCompositionTest, BadOriginalsAndSectionsFailWithTheirSentence)
{
    SyntheticMovie soundOnly;
    soundOnly.video = false;
    const QString audioPath = movie(QStringLiteral("sound.m4a"), soundOnly);
    const QString garbage = dir.filePath(QStringLiteral("garbage.mov"));
    {
        QFile file(garbage);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(4096, 'x'));
    }
    const QString good = movie(QStringLiteral("good.mov"), SyntheticMovie{});

    struct Case {
        const char* name;
        KavroCutPlayback::Request asked;
        Kind kind;
    };
    const Case cases[] = {
        {"missing", request(dir.filePath(QStringLiteral("none.mov")), {clip(1, 0, 1, true)}), Kind::unreadable},
        {"corrupt", request(garbage, {clip(1, 0, 1, true)}), Kind::unreadable},
        {"no video, original", request(audioPath, {}, Mode::original), Kind::noVideo},
        {"no video, polished", request(audioPath, {clip(1, 0, 1, true)}), Kind::noVideo},
        {"nothing kept", request(good, {clip(1, 0, 1, false)}), Kind::noSections},
    };
    for (const Case& c : cases)
        EXPECT_EQ(failureOf(c.asked), c.kind) << c.name;
}

// A token cancelled before the call makes prepare throw CancellationError.
TEST_F(CutCompositionTest, CancellationStopsBeforeAnyRange)
{
    const QString path = movie(QStringLiteral("cancel.mov"), SyntheticMovie{});
    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_THROW(KavroCutComposition::prepare(request(path, {clip(1, 0, 1, true)}), cancelled), CancellationError);
}

} // namespace
} // namespace kavro
