/*
 * Tests MovieAudioReader against synthetic movies written into a temporary directory, each read to
 * its end through readAll. readAll keeps every buffer's timeline time and frame count next to the
 * interleaved samples. Tests can therefore check that buffers follow on without holes, compare
 * samples with syntheticTone, and measure the pauses between buffers. The cases cover the track's
 * own format and a requested rate and layout, late starts and gaps across containers and codecs, a
 * requested start time, cancellation through a CancellationToken, and typed errors or short reads
 * for missing, foreign or damaged files. Some of those files are made by patching bytes of a
 * written movie.
 */
#include "media/MovieAudioReader.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

namespace kavro {
namespace {

using testing::AudioGap;
using testing::SyntheticAudioCodec;
using testing::SyntheticMovie;

// Everything a reader hands out, in order.
struct ReadBack {
    // One buffer as read: its start on the movie timeline in seconds and how many frames it held.
    struct Piece {
        double time;
        qint64 frames;
    };
    std::vector<Piece> pieces;
    std::vector<float> samples; // interleaved
    // channels and sampleRate hold the values of the last buffer read, and stay 0 when read never
    // returned true.
    int channels = 0;
    int sampleRate = 0;

    // Frames are samples divided by channels, so 192000 stereo floats give 96000 frames. With no
    // buffer read, channels is 0 and the result is 0 instead of a division by zero.
    qint64 frames() const { return channels ? qint64(samples.size()) / channels : 0; }
};

// Calls read until it returns false, so the result holds everything the reader yields. Exceptions
// from the constructor or from read reach the caller, which the error tests rely on.
ReadBack readAll(const QString& path, MovieAudioReader::Options options = {})
{
    MovieAudioReader reader(path, options);
    ReadBack out;
    MovieAudioBuffer buffer;
    while (reader.read(buffer)) {
        out.channels = buffer.channels;
        out.sampleRate = buffer.sampleRate;
        out.pieces.push_back({buffer.time, buffer.frames});
        // Copies frames × channels floats out of the buffer before the same buffer object is
        // handed to the next read.
        out.samples.insert(out.samples.end(), buffer.samples, buffer.samples + buffer.frames * buffer.channels);
    }
    return out;
}

class MovieAudioReaderTest : public ::testing::Test {
protected:
    // Failing here stops the test before any movie is written into a directory that could not be
    // made.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    // movie writes spec to a file named name in the temporary directory and returns its path. path
    // only builds such a path, for files written by other helpers or never written.
    QString movie(const QString& name, const SyntheticMovie& spec)
    {
        const QString file = m_dir.filePath(name);
        testing::writeSyntheticMovie(file, spec);
        return file;
    }
    QString path(const QString& name) const { return m_dir.filePath(name); }

    // QTemporaryDir removes the directory and every movie in it when the fixture is destroyed.
    QTemporaryDir m_dir;
};

TEST_F(MovieAudioReaderTest, ReadsTheFirstTrackInTheFormatAsked)
{
    SyntheticMovie spec;
    spec.size = QSize(64, 48);
    spec.audioCodec = SyntheticAudioCodec::pcmFloat;
    spec.channels = 2;
    spec.duration = 2;
    // The onset check below expects silence until 1.0 s and sound from there to 2.0 s.
    spec.pattern = {{1.0, false}, {1.0, true}};
    spec.secondAudioTrack = true; // 880 Hz: must not be what is read
    const QString file = movie(QStringLiteral("two-tracks.mov"), spec);

    // The track's own rate and layout: the stored samples exactly, in place.
    const ReadBack own = readAll(file);
    ASSERT_EQ(own.channels, 2);
    ASSERT_EQ(own.sampleRate, 48000);
    // 2 s at 48000 Hz is 96000 frames.
    ASSERT_EQ(own.frames(), 96000);
    double expected = 0;
    // Each piece must start where the one before ended. For example, a 1024-frame piece at 0 moves
    // expected to 1024 / 48000 ≈ 0.021333 s.
    for (const auto& piece : own.pieces) {
        EXPECT_NEAR(piece.time, expected, 1e-9);
        expected = piece.time + double(piece.frames) / 48000;
    }
    // A stride of 97 frames spreads the check over the whole track. Equality is exact because the
    // float samples come back at the track's own rate with nothing converted.
    for (qint64 i = 0; i < own.frames(); i += 97) {
        const float tone = testing::syntheticTone(spec, double(i) / 48000);
        ASSERT_EQ(own.samples[size_t(2 * i)], tone) << "sample " << i;
        ASSERT_EQ(own.samples[size_t(2 * i + 1)], tone) << "sample " << i;
    }

    // 16 kHz mono for transcription: the converter's delay does not move the sound.
    const ReadBack mono = readAll(file, {16000, 1, std::nullopt, {}});
    ASSERT_EQ(mono.channels, 1);
    ASSERT_EQ(mono.sampleRate, 16000);
    // 2 s at 16 kHz is 32000 frames; ±16 frames leaves room for the converter at the ends.
    EXPECT_NEAR(double(mono.frames()), 32000, 16);
    double onset = -1;
    qint64 at = 0;
    for (const auto& piece : mono.pieces) {
        // The scan stops at the first sample louder than 0.05. Because mono has one sample per
        // frame, at is the offset of the current piece in samples.
        for (qint64 i = 0; i < piece.frames && onset < 0; ++i) {
            if (std::abs(mono.samples[size_t(at + i)]) > 0.05f)
                onset = piece.time + double(i) / 16000;
        }
        at += piece.frames;
    }
    // 0.0005 s is 8 frames at 16 kHz, so a converter delay left in the buffer times would fail
    // this.
    EXPECT_NEAR(onset, 1.0, 0.0005);
}

TEST_F(MovieAudioReaderTest, PlacesBuffersOnTheMovieTimeline)
{
    SyntheticMovie base;
    base.size = QSize(64, 48);
    base.duration = 3;
    base.audioCodec = SyntheticAudioCodec::pcmFloat;

    SyntheticMovie late = base;
    late.audioStart = 0.5;
    SyntheticMovie lateAac = late;
    lateAac.audioCodec = SyntheticAudioCodec::aac;
    SyntheticMovie gaps = base;
    // The expectations below take this as 0.25 s of missing audio from 1.0 s, so the sound resumes
    // at 1.25 s.
    gaps.gaps = {{1.0, 0.25}};
    SyntheticMovie gapsAac = gaps;
    gapsAac.audioCodec = SyntheticAudioCodec::aac;

    const struct {
        const char* name;
        SyntheticMovie spec;
        double firstTime;
        double tolerance;
        double gapAt; // where the audio goes on after its pause; 0 when none
    } cases[] = {
        {"late.mov", late, 0.5, 1e-9, 0},
        // AAC keeps its priming frame just before a late start; the empty
        // edit that delays it counts whole milliseconds.
        {"late.mp4", lateAac, 0.5 - 1024.0 / 48000, 0.001, 0},
        // Matroska keeps times in milliseconds.
        {"gaps.mkv", gaps, 0, 0.001, 1.25},
        {"gaps.mp4", gapsAac, 0, 1e-6, 1.25},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReadBack read = readAll(movie(QString::fromLatin1(c.name), c.spec));
        ASSERT_FALSE(read.pieces.empty());
        // For late.mp4 the first buffer is expected at 0.5 − 1024 / 48000 ≈ 0.47867 s.
        EXPECT_NEAR(read.pieces.front().time, c.firstTime, c.tolerance);
        double largestJump = 0;
        double resumedAt = 0;
        // For each pair of neighbouring pieces, measures the distance from the earlier piece's end
        // to the next piece's start, and keeps the largest with the start that follows it.
        // Overlaps give negative distances, which are never kept because largestJump starts at 0.
        for (size_t i = 1; i < read.pieces.size(); ++i) {
            const double end = read.pieces[i - 1].time + double(read.pieces[i - 1].frames) / 48000;
            if (read.pieces[i].time - end > largestJump) {
                largestJump = read.pieces[i].time - end;
                resumedAt = read.pieces[i].time;
            }
        }
        if (c.gapAt > 0) {
            // The largest jump must be the 0.25 s pause to within 2 ms.
            EXPECT_NEAR(largestJump, 0.25, 0.002);
            // AAC pauses begin at a frame boundary.
            EXPECT_NEAR(resumedAt, c.gapAt, c.spec.audioCodec == SyntheticAudioCodec::aac ? 1024.0 / 48000 : 0.002);
        } else {
            // Without a pause the buffers must follow on to within 1 ms.
            EXPECT_LT(largestJump, 0.001);
        }
    }
}

TEST_F(MovieAudioReaderTest, StartsAtTheRequestedTime)
{
    SyntheticMovie spec;
    spec.size = QSize(64, 48);
    spec.duration = 3;
    spec.audioCodec = SyntheticAudioCodec::pcmFloat;
    spec.pattern = {{0.25, true}, {0.25, false}};
    const QString file = movie(QStringLiteral("start.mov"), spec);

    // 2.99 is 10 ms before the end of the 3 s movie, so only 480 frames remain.
    for (const double start : {0.0, 1.5, 2.99}) {
        SCOPED_TRACE(start);
        // Zero rate and channels ask for the track's own format, which the frame count at 48000
        // below depends on.
        const ReadBack read = readAll(file, {0, 0, start, {}});
        ASSERT_FALSE(read.pieces.empty());
        EXPECT_NEAR(read.pieces.front().time, start, 0.5 / 48000);
        // For example, start 1.5 gives 144000 − 72000 = 72000 frames.
        EXPECT_EQ(read.frames(), 144000 - std::llround(start * 48000));
        // first is the timeline frame of the first sample. Indexing samples by frame treats the
        // track as one channel.
        const qint64 first = std::llround(read.pieces.front().time * 48000);
        for (qint64 i = 0; i < read.frames(); i += 101)
            ASSERT_EQ(read.samples[size_t(i)], testing::syntheticTone(spec, double(first + i) / 48000)) << i;
    }
    // Converted too.
    const ReadBack mono = readAll(file, {16000, 1, 2.0, {}});
    ASSERT_FALSE(mono.pieces.empty());
    EXPECT_NEAR(mono.pieces.front().time, 2.0, 1.0 / 16000);
    EXPECT_NEAR(double(mono.frames()), 16000, 16);
}

TEST_F(MovieAudioReaderTest, StopsWhenCancelled)
{
    SyntheticMovie spec;
    spec.size = QSize(64, 48);
    spec.duration = 2;
    const QString file = movie(QStringLiteral("cancel.mp4"), spec);
    CancellationToken token;
    MovieAudioReader reader(file, {0, 0, std::nullopt, token});
    MovieAudioBuffer buffer;
    // The first read happens before the cancel. The read after it must throw instead of returning
    // false.
    ASSERT_TRUE(reader.read(buffer));
    token.cancel();
    EXPECT_THROW(reader.read(buffer), CancellationError);

    // A token that is already cancelled makes the constructor itself throw.
    EXPECT_THROW(MovieAudioReader(file, {0, 0, std::nullopt, token}), CancellationError);
}

// Replaces the first `from` in the file by `to` (same length), or the two
// bytes `offset` after it when `offset` is given.
void patch(const QString& file, const QByteArray& from, const QByteArray& to, int offset = -1)
{
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    QByteArray bytes = f.readAll();
    // Finds only the first match. A missing match fails the test and prints the bytes searched
    // for.
    const qsizetype at = bytes.indexOf(from);
    ASSERT_GE(at, 0) << from.constData();
    if (offset < 0)
        bytes.replace(at, from.size(), to);
    else
        bytes.replace(at + offset, to.size(), to);
    // The array keeps its length, so writing it back over the start rewrites the whole file
    // without needing a truncation.
    f.seek(0);
    f.write(bytes);
}

TEST_F(MovieAudioReaderTest, BadInputIsATypedErrorOrAShortRead)
{
    using Kind = MovieAudioReaderError::Kind;
    SyntheticMovie spec;
    spec.size = QSize(64, 48);
    spec.duration = 2;
    const QString good = movie(QStringLiteral("good.mp4"), spec);

    SyntheticMovie silentMovie = spec;
    silentMovie.audio = false;
    SyntheticMovie pcm = spec;
    pcm.audioCodec = SyntheticAudioCodec::pcm16;
    const QString unknownCodec = movie(QStringLiteral("unknown.mov"), pcm);
    // Overwrites the first occurrence of the four bytes; the table below expects unsupportedFormat
    // for this file.
    patch(unknownCodec, "sowt", "zzzz");
    testing::writeRandomFile(path(QStringLiteral("random.mp4")), 20000, 3);

    const struct {
        const char* name;
        QString file;
        Kind kind;
    } refused[] = {
        {"missing", path(QStringLiteral("missing.mp4")), Kind::unreadable},
        {"a folder", m_dir.path(), Kind::unreadable},
        {"random bytes", path(QStringLiteral("random.mp4")), Kind::unreadable},
        {"no audio", movie(QStringLiteral("silent.mp4"), silentMovie), Kind::noAudio},
        {"an audio codec without a decoder", unknownCodec, Kind::unsupportedFormat},
    };
    // Each refused file must throw MovieAudioReaderError of the listed kind with a message. A
    // readAll that returns normally counts as a failure.
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            readAll(c.file);
            ADD_FAILURE() << "read";
        } catch (const MovieAudioReaderError& error) {
            EXPECT_EQ(error.kind(), c.kind);
            EXPECT_FALSE(error.message().isEmpty());
        }
    }

    // A track that reports no channels is read with the channels its data has.
    SyntheticMovie stereo = spec;
    stereo.channels = 2;
    const QString noChannels = movie(QStringLiteral("no-channels.mp4"), stereo);
    // Zeroes two bytes 20 bytes past the first "mp4a"; the reader is still expected to give 2
    // channels.
    patch(noChannels, "mp4a", QByteArray(2, '\0'), 20);
    const ReadBack read = readAll(noChannels);
    EXPECT_EQ(read.channels, 2);
    // 2 s at 48000 Hz is 96000 frames, give or take 2048.
    EXPECT_NEAR(double(read.frames()), 96000, 2048);

    // Damaged files end early or fail with a typed error; never a crash or a hang.
    const testing::ByteRange data = testing::mediaDataRange(good);
    ASSERT_GT(data.length, 0);
    const QString truncated = path(QStringLiteral("truncated.mp4"));
    const QString corrupt = path(QStringLiteral("corrupt.mp4"));
    // Truncates the file halfway through the media data, and corrupts the span from one third to
    // two thirds of it.
    testing::writeTruncatedCopy(good, truncated, data.offset + data.length / 2);
    testing::writeCorruptCopy(good, corrupt, data.offset + data.length / 3, data.length / 3, 7);
    for (const QString& damaged : {truncated, corrupt}) {
        SCOPED_TRACE(damaged.toStdString());
        try {
            const ReadBack partial = readAll(damaged);
            // A partial read may come back short but never longer than the whole track plus 2048
            // frames.
            EXPECT_LE(partial.frames(), 96000 + 2048);
        } catch (const MovieAudioReaderError& error) {
            EXPECT_FALSE(error.message().isEmpty());
        }
    }
}

} // namespace
} // namespace kavro
