/*
 * Writes synthetic movies into a temporary directory and measures them with
 * PhoneSilenceAnalyzer::measure. The tests check one level per video frame on the movie's clock,
 * with the level taken as RMS in dBFS plus 60, clamped to 0…60. They also cover stereo mixing,
 * agreement with ffmpeg's astats, the frame rate fallback, typed errors for bad or damaged files,
 * cancellation, and speech against its pauses. measure() here blocks on the asynchronous task, and
 * the fixture gives every movie a 64 × 48 picture.
 */
#include "autoedit/PhoneSilenceAnalyzer.h"
#include "media/MediaProbe.h"
#include "testing/AsyncTest.h"
#include "testing/SpokenScript.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace kavro {
namespace {

using testing::SyntheticAudioCodec;
using testing::SyntheticMovie;

PhoneSilenceAnalysis measure(const QString& path, CancellationToken cancellation = {})
{
    // Runs the asynchronous measurement to completion within 60 s; failures come out as
    // exceptions, which the later tests catch.
    return testing::runTask(PhoneSilenceAnalyzer::measure(path, cancellation), std::chrono::seconds(60));
}

// A sine of `seconds` at 48 kHz with the given amplitude.
QVector<float> sine(double seconds, double amplitude, qint64 extraSamples = 0)
{
    // Rounded to whole samples at 48 kHz, plus extraSamples past the end; one second gives 48,000.
    QVector<float> samples(std::llround(seconds * 48000) + extraSamples);
    for (qsizetype i = 0; i < samples.size(); ++i)
        samples[i] = float(amplitude * std::sin(2 * std::numbers::pi * 440 * double(i) / 48000));
    return samples;
}

class SilenceMeasurementTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString movie(const QString& name, SyntheticMovie spec)
    {
        // Overrides whatever size the caller set, so only the audio settings differ between cases.
        spec.size = QSize(64, 48);
        const QString file = m_dir.filePath(name);
        testing::writeSyntheticMovie(file, spec);
        return file;
    }

    QTemporaryDir m_dir;
};

TEST_F(SilenceMeasurementTest, OneLevelPerVideoFrameAtItsMovieTime)
{
    // Without audio, 10 s at 25 fps must yield 250 levels, all at full scale (60), as checked
    // below.
    SyntheticMovie noAudio;
    noAudio.audio = false;
    noAudio.frameRate = 25;
    noAudio.duration = 10;

    SyntheticMovie pcm;
    pcm.audioCodec = SyntheticAudioCodec::pcmFloat;
    pcm.duration = 1;
    SyntheticMovie exact = pcm;
    exact.samples = sine(1, 0.5);
    SyntheticMovie oneMore = pcm;
    oneMore.samples = sine(1, 0.5, 1);
    SyntheticMovie silence = pcm;
    silence.samples = QVector<float>(48000, 0.0f);
    SyntheticMovie square = pcm;
    square.samples = QVector<float>(48000, 1.0f);
    // Flips sign every 50 samples; the RMS of ±1 stays 1, full scale, so every level is 60.
    for (qsizetype i = 0; i < square.samples.size(); ++i)
        square.samples[i] = (i / 50) % 2 ? -1.0f : 1.0f;

    // Audio that starts after the video, or pauses: levels stay on the movie's clock.
    SyntheticMovie late = pcm;
    late.duration = 2;
    // Audio begins 0.5 s in, so at 30 fps frames 0–14 hold no sound and must read 0.
    late.audioStart = 0.5;
    SyntheticMovie lateAac = late;
    lateAac.audioCodec = SyntheticAudioCodec::aac;
    SyntheticMovie gap;
    gap.audioCodec = SyntheticAudioCodec::pcmFloat;
    gap.duration = 3;
    // The expected levels place a 0.5 s pause at 1.0 s. Frames 31–44 read zero, and the edge
    // frames 30 and 45 are not checked.
    gap.gaps = {{1.0, 0.5}};

    const struct {
        const char* name;
        SyntheticMovie spec;
        double fps;
        // Each level covers 48000 / 30 = 1,600 samples, so 48,000 samples give 30 levels and one
        // more sample a 31st; the late AAC case's −61 accepts 60 or 61.
        qsizetype count; // a negative count -n: n - 1 or n
        QList<std::pair<qsizetype, qsizetype>> zero;  // frame ranges at level 0
        QList<std::pair<qsizetype, qsizetype>> loud;  // frame ranges at level 45 or above
    } cases[] = {
        {"no audio.mp4", noAudio, 25, 250, {}, {}},
        {"exactly 1 s.mov", exact, 30, 30, {}, {{0, 30}}},
        {"1 s and one sample.mov", oneMore, 30, 31, {}, {{0, 30}}},
        {"digital silence.mov", silence, 30, 30, {{0, 30}}, {}},
        {"square.mov", square, 30, 30, {}, {{0, 30}}},
        {"late.mov", late, 30, 60, {{0, 15}}, {{15, 60}}},
        // The priming frame before a late AAC start sits in frame 14, and
        // the encoder's padding may add a last level.
        {"late.mp4", lateAac, 30, -61, {{0, 14}}, {{16, 59}}},
        {"gap.mkv", gap, 30, 90, {{31, 45}}, {{0, 30}, {46, 90}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PhoneSilenceAnalysis analysis = measure(movie(QString::fromLatin1(c.name), c.spec));
        EXPECT_EQ(analysis.fps, c.fps);
        if (c.count > 0) {
            ASSERT_EQ(analysis.levels.size(), c.count);
        } else {
            ASSERT_GE(analysis.levels.size(), -c.count - 1);
            ASSERT_LE(analysis.levels.size(), -c.count);
        }
        for (const auto& [from, to] : c.zero)
            for (qsizetype i = from; i < to; ++i)
                EXPECT_EQ(analysis.levels[i], 0.0f) << "frame " << i;
        for (const auto& [from, to] : c.loud)
            for (qsizetype i = from; i < to; ++i)
                EXPECT_GE(analysis.levels[i], 45.0f) << "frame " << i;
    }

    // Exact values: full scale is 60, a lone last sample has a level of its own.
    const PhoneSilenceAnalysis squareLevels = measure(movie(QStringLiteral("square2.mov"), square));
    for (float level : squareLevels.levels)
        EXPECT_EQ(level, 60.0f);
    const PhoneSilenceAnalysis noAudioLevels = measure(movie(QStringLiteral("no audio2.mp4"), noAudio));
    for (float level : noAudioLevels.levels)
        EXPECT_EQ(level, 60.0f);
    // Full-scale levels clear threshold 26, so the usual settings keep all 250 frames of a movie
    // without audio.
    EXPECT_EQ(PhoneSilenceAnalyzer::keptRanges(noAudioLevels.levels, 25, 26, 0.4, 0.2, 0.06).ranges,
              (QList<PhoneSilenceAnalyzer::FrameRange>{{0, 250}}));
    const PhoneSilenceAnalysis lone = measure(movie(QStringLiteral("lone.mov"), oneMore));
    // The 48,001st sample sits alone in the 31st level, whose RMS is just its magnitude. The level
    // is 20·log10(|s|) + 60, with |s| floored at 1e-7 (−140 dB) and clamped to 0…60.
    const float sample = oneMore.samples.constLast();
    EXPECT_FLOAT_EQ(lone.levels.constLast(), std::clamp(float(20 * std::log10(std::max(double(std::abs(sample)), 1e-7)) + 60), 0.0f, 60.0f));
}

// Every channel counts: speech on one channel of two is mixed to mono as the
// mean of both, 20·log10(2) ≈ 6.02 below the channel alone, on either channel.
// No muxer writes a movie whose probed frame rate is 0, so the rule that
// turns a probed rate into the measuring one is checked on its own.
TEST(SilenceMeasurementFrameRate, AnUnusableProbedRateMeasuresAtThirty)
{
    // Rates that are not positive and finite as a float fall back to 30. A usable rate comes back
    // at single precision, so 30000/1001 returns as its float value.
    const struct {
        double probed;
        double measured;
    } cases[] = {
        {0, 30},
        {-25, 30},
        {std::numeric_limits<double>::quiet_NaN(), 30},
        {std::numeric_limits<double>::infinity(), 30},
        {1e40, 30}, // finite, but not in single precision
        {1e-50, 30}, // positive, but zero in single precision
        {25, 25},
        {30000.0 / 1001.0, double(float(30000.0 / 1001.0))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PhoneSilenceAnalyzer::measuringFrameRate(c.probed), c.measured) << c.probed;
}

TEST_F(SilenceMeasurementTest, StereoIsMixedFromBothChannels)
{
    SyntheticMovie mono;
    mono.audioCodec = SyntheticAudioCodec::pcmFloat;
    mono.samples = sine(1, 0.5);
    const PhoneSilenceAnalysis alone = measure(movie(QStringLiteral("mono.mov"), mono));
    ASSERT_EQ(alone.levels.size(), 30);
    // Both channels are tried in turn, so the test fails if either is left out of the mix; the
    // 1e-3 tolerance allows for float rounding.
    for (const int channel : {0, 1}) {
        SCOPED_TRACE(channel);
        SyntheticMovie stereo = mono;
        stereo.channels = 2;
        stereo.soundingChannel = channel;
        const PhoneSilenceAnalysis mixed =
            measure(movie(QStringLiteral("stereo%1.mov").arg(channel), stereo));
        ASSERT_EQ(mixed.levels.size(), alone.levels.size());
        for (qsizetype i = 0; i < mixed.levels.size(); ++i)
            EXPECT_NEAR(mixed.levels[i], alone.levels[i] - 20 * std::log10(2.0), 1e-3) << "frame " << i;
    }
}

// Levels agree with ffmpeg's own RMS measurement (astats) over the same
// 1,600-sample frames.
TEST_F(SilenceMeasurementTest, LevelsAgreeWithFfmpeg)
{
    SyntheticMovie spec;
    spec.audioCodec = SyntheticAudioCodec::pcmFloat;
    spec.duration = 2;
    spec.toneAmplitude = 0.03;
    spec.pattern = {{0.3, true}, {0.2, false}};
    const QString file = movie(QStringLiteral("pattern.mov"), spec);
    const PhoneSilenceAnalysis analysis = measure(file);
    // 2 s at 30 fps gives 60 levels, which ffmpeg's output must match one for one.
    ASSERT_EQ(analysis.levels.size(), 60);

    const QString printed = m_dir.filePath(QStringLiteral("astats.txt"));
    QProcess ffmpeg;
    // asetnsamples cuts the audio into 1,600-sample frames, one per video frame at 30 fps, without
    // padding the last one (p=0). astats with reset=1 measures each frame alone, and ametadata
    // prints each frame's overall RMS level to the file.
    ffmpeg.start(QStringLiteral("ffmpeg"),
                 {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-i"), file, QStringLiteral("-map"),
                  QStringLiteral("0:a:0"), QStringLiteral("-af"),
                  QStringLiteral("asetnsamples=n=1600:p=0,astats=metadata=1:reset=1,ametadata=mode=print:key=lavfi."
                                 "astats.Overall.RMS_level:file=")
                      + printed,
                  QStringLiteral("-f"), QStringLiteral("null"), QStringLiteral("-")});
    ASSERT_TRUE(ffmpeg.waitForFinished(60000));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    QFile file2(printed);
    ASSERT_TRUE(file2.open(QIODevice::ReadOnly));
    QList<double> theirs;
    for (const QByteArray& line : file2.readAll().split('\n')) {
        const qsizetype at = line.indexOf('=');
        // Only lines carrying the astats key and a value are read; other printed lines are
        // skipped.
        if (!line.startsWith("lavfi.astats") || at < 0)
            continue;
        const QByteArray value = line.mid(at + 1).trimmed();
        // astats gives RMS in dBFS, and "-inf" for digital silence. Silence maps to 0; any other
        // value becomes dB + 60, clamped to 0…60, so −20 dB becomes 40.
        theirs.append(value == "-inf" ? 0.0 : std::clamp(value.toDouble() + 60, 0.0, 60.0));
    }
    ASSERT_EQ(theirs.size(), analysis.levels.size());
    for (qsizetype i = 0; i < theirs.size(); ++i)
        EXPECT_NEAR(analysis.levels[i], theirs[i], 0.01) << "frame " << i;
}

TEST_F(SilenceMeasurementTest, FailuresAreTyped)
{
    using Kind = PhoneSilenceAnalyzer::AnalysisError::Kind;
    SyntheticMovie audioOnly;
    audioOnly.video = false;
    audioOnly.duration = 1;
    SyntheticMovie pcm;
    pcm.audioCodec = SyntheticAudioCodec::pcm16;
    // A 16-bit PCM movie whose codec tag is overwritten below.
    const QString unknownCodec = movie(QStringLiteral("unknown.mov"), pcm);
    {
        QFile f(unknownCodec);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        QByteArray bytes = f.readAll();
        // The first "sowt" bytes are replaced in place by four others of the same length, so
        // offsets in the file stay valid but the tag names no known codec.
        const qsizetype at = bytes.indexOf("sowt");
        ASSERT_GE(at, 0);
        bytes.replace(at, 4, "zzzz");
        f.seek(0);
        f.write(bytes);
    }
    const struct {
        const char* name;
        QString file;
        Kind kind;
        const char* text;
    } cases[] = {
        {"no video", movie(QStringLiteral("audio.m4a"), audioOnly), Kind::noVideo, "This file has no video track."},
        {"an audio codec without a decoder", unknownCodec, Kind::reader, "The audio reader rejected this format."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            measure(c.file);
            ADD_FAILURE() << "measured";
        } catch (const PhoneSilenceAnalyzer::AnalysisError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_EQ(error.message(), QString::fromUtf8(c.text));
        }
    }
    // A missing file fails earlier, while probing, with MediaProbeError instead of AnalysisError.
    EXPECT_THROW(measure(m_dir.filePath(QStringLiteral("missing.mp4"))), MediaProbeError);

    // Damaged files: levels for what could be read, or a typed error.
    SyntheticMovie spec;
    spec.duration = 2;
    const QString good = movie(QStringLiteral("good.mp4"), spec);
    // The truncated copy ends halfway through the good file's media data; the corrupt copy spoils
    // half of it, starting a quarter in.
    const testing::ByteRange data = testing::mediaDataRange(good);
    const QString truncated = m_dir.filePath(QStringLiteral("truncated.mp4"));
    const QString corrupt = m_dir.filePath(QStringLiteral("corrupt.mp4"));
    testing::writeTruncatedCopy(good, truncated, data.offset + data.length / 2);
    testing::writeCorruptCopy(good, corrupt, data.offset + data.length / 4, data.length / 2, 11);
    for (const QString& damaged : {truncated, corrupt}) {
        SCOPED_TRACE(damaged.toStdString());
        try {
            const PhoneSilenceAnalysis analysis = measure(damaged);
            // The undamaged file would give 60 levels; a damaged copy must give no more than 62,
            // or else an error with a message.
            EXPECT_LE(analysis.levels.size(), 62);
        } catch (const Error& error) {
            EXPECT_FALSE(error.message().isEmpty());
        }
    }

    // Cancelled: an error, never partial levels.
    CancellationToken cancelled;
    // Cancelled before measuring starts, so the run must throw CancellationError instead of
    // returning levels.
    cancelled.cancel();
    EXPECT_THROW(measure(good, cancelled), CancellationError);
}

// Speech: the frames of every word are mostly voiced at -34 dBFS (level 26),
// the pauses between lines are not.
TEST_F(SilenceMeasurementTest, SpokenWordsAreVoicedAndPausesAreSilent)
{
    const QList<testing::SpokenLine> lines{{QStringLiteral("Welcome back to the workshop"), 0.9},
                                           {QStringLiteral("Today we measure every pause"), 0.7},
                                           {QStringLiteral("and keep the words"), 0.5}};
    const testing::SpokenScriptMovie spoken =
        testing::writeSpokenScriptMovie(m_dir.filePath(QStringLiteral("spoken.mp4")), lines);
    const PhoneSilenceAnalysis analysis = measure(spoken.path);
    ASSERT_EQ(analysis.fps, 30);
    const QList<float>& levels = analysis.levels;
    // The level count may differ from duration × 30 by up to 2.
    ASSERT_NEAR(double(levels.size()), spoken.duration * 30, 2);

    const float voiced = 26;
    for (const PhoneAutoEditWord& word : spoken.words) {
        // A word's frames run from the frame holding its start to the one holding its end, rounded
        // outward and capped at the level count.
        const qsizetype from = qsizetype(std::floor(word.start * 30));
        const qsizetype to = std::min(levels.size(), qsizetype(std::ceil(word.end * 30)));
        qsizetype loud = 0;
        QString trace;
        for (qsizetype i = from; i < to; ++i) {
            // Counts frames at or above level 26; the check below needs at least half of the
            // word's frames to reach it.
            loud += levels[i] >= voiced;
            trace += QString::number(levels[i], 'f', 1) + u' ';
        }
        // Speech has its quiet moments (a stop before a plosive): most of a word is voiced.
        EXPECT_GE(2 * loud, to - from) << word.word.toStdString() << ": " << trace.toStdString();
    }
    // The lead-in and the pauses between lines, a frame clear of the words on each side.
    QList<std::pair<double, double>> pauses{{0, spoken.words.first().start}};
    for (qsizetype i = 1; i < spoken.words.size(); ++i) {
        // A gap over 0.3 s between neighbouring words counts as a pause; with the lead-in, three
        // lines give three pauses.
        if (spoken.words[i].start - spoken.words[i - 1].end > 0.3)
            pauses.append({spoken.words[i - 1].end, spoken.words[i].start});
    }
    ASSERT_EQ(pauses.size(), 3);
    for (const auto& [from, to] : pauses) {
        // Skips a frame at each edge. For a pause from 2.0 to 3.0 s, i runs from ceil(60) + 1 = 61
        // while i + 1 < 90, so frames 61 to 88.
        for (qsizetype i = qsizetype(std::ceil(from * 30)) + 1; i + 1 < qsizetype(std::floor(to * 30)); ++i)
            EXPECT_LT(levels[i], voiced) << "frame " << i;
    }
}

} // namespace
} // namespace kavro
