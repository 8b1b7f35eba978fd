/*
 * Tests probePlayableMovie, which reports a movie's duration, size, frame rate, rotation and
 * tracks, or throws a MediaProbeError whose kind says why the file was refused. The fixture writes
 * synthetic movies into a temporary directory, and refusal() runs the probe and turns the thrown
 * error into its kind. Other tests cut or patch the files' bytes to cover live recordings without
 * a duration, typed refusals, bounded memory for a file declaring millions of samples, times near
 * the largest integer, the deadline and the variant awaited off the main thread.
 */
#include "media/MediaProbe.h"
#include "media/MovieAudioReader.h"
#include "testing/AsyncTest.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QThread>
#include <QtCore/QtEndian>
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace kavro {
namespace {

using testing::SyntheticMovie;

class MediaProbeTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString path(const QString& name) const { return m_dir.filePath(name); }

    QString movie(const QString& name, const SyntheticMovie& spec = {})
    {
        const QString file = path(name);
        testing::writeSyntheticMovie(file, spec);
        return file;
    }

    // Returns the kind of the thrown error. When the probe accepts the file it records a failure
    // and returns timedOut only so the caller has a value to compare.
    static MediaProbeError::Kind refusal(const QString& file)
    {
        try {
            probePlayableMovie(file);
        } catch (const MediaProbeError& error) {
            EXPECT_FALSE(error.message().isEmpty());
            return error.kind();
        }
        ADD_FAILURE() << "the file was accepted as a playable movie";
        return MediaProbeError::Kind::timedOut;
    }

    QTemporaryDir m_dir;
};

TEST_F(MediaProbeTest, DescribesPlayableMovies)
{
    struct Case {
        const char* name;
        SyntheticMovie spec;
        QSize display;
    };
    // Builds a spec from the values that differ between cases; the rest keep the SyntheticMovie
    // defaults, such as the sample rate and channels checked below.
    auto spec = [](QSize size, double rate, double duration, bool audio, int rotation, bool headerFirst) {
        SyntheticMovie movie;
        movie.size = size;
        movie.frameRate = rate;
        movie.duration = duration;
        movie.audio = audio;
        movie.rotation = rotation;
        movie.headerFirst = headerFirst;
        return movie;
    };
    // Rotation 90 or 270 swaps the displayed width and height, so 176x144 shows as 144x176, while
    // 180 leaves 160x96 unchanged.
    const Case cases[] = {
        {"plain.mp4", spec({320, 240}, 30, 1.0, true, 0, false), {320, 240}},
        {"ntsc.mov", spec({640, 360}, 30000.0 / 1001, 2.0, false, 0, true), {640, 360}},
        {"portrait.m4v", spec({176, 144}, 25, 0.5, true, 90, false), {144, 176}},
        {"upside-down.mov", spec({160, 96}, 24, 0.75, true, 180, false), {160, 96}},
        {"left.mp4", spec({160, 96}, 60, 0.5, false, 270, true), {96, 160}},
        {"other.mkv", spec({128, 72}, 24, 1.0, true, 0, false), {128, 72}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = movie(QString::fromLatin1(c.name), c.spec);
        MediaProbeResult result;
        ASSERT_NO_THROW(result = probePlayableMovie(file));
        EXPECT_NEAR(result.duration, c.spec.duration, 0.1);
        EXPECT_EQ(result.dimensions, c.spec.size);
        // Within 0.01, so 30000/1001 ≈ 29.97 must not be rounded to 30.
        EXPECT_NEAR(result.frameRate, c.spec.frameRate, 0.01);
        EXPECT_EQ(result.rotation, c.spec.rotation);
        EXPECT_EQ(result.displayDimensions(), c.display);
        EXPECT_EQ(result.video().kind, MediaTrack::Kind::video);
        EXPECT_EQ(result.video().codecName, QStringLiteral("h264"));
        EXPECT_EQ(result.hasAudio(), c.spec.audio);
        EXPECT_EQ(result.tracks.size(), c.spec.audio ? 2 : 1);
        for (const MediaTrack& track : result.tracks) {
            if (track.kind == MediaTrack::Kind::audio) {
                EXPECT_EQ(track.codecName, QStringLiteral("aac"));
                EXPECT_EQ(track.sampleRate, c.spec.sampleRate);
                EXPECT_EQ(track.channels, c.spec.channels);
            }
        }
    }
}

TEST_F(MediaProbeTest, AMovieWithoutADurationRunsToTheEndOfItsLastPacket)
{
    // A live stream's recorder writes no duration; a crash cuts it anywhere.
    SyntheticMovie live;
    live.live = true;
    live.duration = 2.0;
    const QString whole = movie(QStringLiteral("live.mkv"), live);
    const QString cut = path(QStringLiteral("live-cut.mkv"));
    // Keeps the first half of the file's bytes.
    testing::writeTruncatedCopy(whole, cut, QFileInfo(whole).size() / 2);

    MediaProbeResult result;
    ASSERT_NO_THROW(result = probePlayableMovie(whole));
    EXPECT_NEAR(result.duration, 2.0, 0.1);
    ASSERT_NO_THROW(result = probePlayableMovie(cut));
    // Half the bytes should hold roughly half of the 2 s, so the window 0.3 to 1.7 s is accepted.
    EXPECT_GT(result.duration, 0.3);
    EXPECT_LT(result.duration, 1.7);
}

TEST_F(MediaProbeTest, RefusesWhatIsNotAPlayableMovieWithATypedError)
{
    using Kind = MediaProbeError::Kind;
    SyntheticMovie headerFirst;
    headerFirst.headerFirst = true;
    headerFirst.audio = false;
    const QString good = movie(QStringLiteral("good.mp4"));
    const QString goodHeaderFirst = movie(QStringLiteral("good-header-first.mp4"), headerFirst);
    const qint64 goodSize = QFileInfo(good).size();
    // The byte range of the media data in the header-first movie; cutting or overwriting inside it
    // leaves the header readable.
    const testing::ByteRange media = testing::mediaDataRange(goodHeaderFirst);
    ASSERT_GT(media.offset, 0);

    struct Case {
        const char* name;
        std::function<QString()> make;
        Kind expected;
    };
    // The first four cases are not regular files and must give missingFile; opening a FIFO for
    // reading waits for a writer, so the probe must not open it like a file. Bytes that are no
    // movie, or a movie whose header is lost, give notAMovie. An intact header over damaged media
    // gives undecodable. The two lists must not be followed to the movie they name.
    const Case cases[] = {
        {"missing file", [&] { return path(QStringLiteral("nothing-here.mp4")); }, Kind::missingFile},
        {"empty path", [] { return QString(); }, Kind::missingFile},
        {"a folder", [&] { return m_dir.path(); }, Kind::missingFile},
        {"a FIFO, which must not block",
         [&] {
             const QString fifo = path(QStringLiteral("fifo.mp4"));
             EXPECT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
             return fifo;
         },
         Kind::missingFile},
        {"empty file",
         [&] {
             const QString file = path(QStringLiteral("empty.mov"));
             QFile f(file);
             EXPECT_TRUE(f.open(QIODevice::WriteOnly));
             return file;
         },
         Kind::notAMovie},
        {"random bytes",
         [&] {
             const QString file = path(QStringLiteral("random.mp4"));
             testing::writeRandomFile(file, 64 * 1024, 7);
             return file;
         },
         Kind::notAMovie},
        {"truncated, header lost",
         [&] {
             const QString file = path(QStringLiteral("truncated.mp4"));
             testing::writeTruncatedCopy(good, file, goodSize / 2);
             return file;
         },
         Kind::notAMovie},
        {"truncated just after the header",
         [&] {
             const QString file = path(QStringLiteral("truncated-header-first.mp4"));
             testing::writeTruncatedCopy(goodHeaderFirst, file, media.offset + 16);
             return file;
         },
         Kind::undecodable},
        {"media data overwritten",
         [&] {
             const QString file = path(QStringLiteral("corrupt.mp4"));
             testing::writeCorruptCopy(goodHeaderFirst, file, media.offset, media.length, 3);
             return file;
         },
         Kind::undecodable},
        {"audio only",
         [&] {
             SyntheticMovie audioOnly;
             audioOnly.video = false;
             return movie(QStringLiteral("audio.m4a"), audioOnly);
         },
         Kind::noVideoTrack},
        {"a playlist naming a good movie",
         [&] {
             const QString file = path(QStringLiteral("list.m3u8"));
             QFile f(file);
             EXPECT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1.0,\ngood.mp4\n#EXT-X-ENDLIST\n");
             return file;
         },
         Kind::notAMovie},
        {"a concat list naming a good movie",
         [&] {
             const QString file = path(QStringLiteral("list.ffconcat"));
             QFile f(file);
             EXPECT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("ffconcat version 1.0\nfile good.mp4\n");
             return file;
         },
         Kind::notAMovie},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString file = c.make();
        EXPECT_EQ(refusal(file), c.expected);
    }
}

// Reads a whole file; a failure to open is recorded and yields an empty array.
QByteArray contents(const QString& file)
{
    QFile f(file);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    return f.readAll();
}

// ASSERT_* in a void helper returns only from the helper, so the caller carries on after a failed
// write.
void writeContents(const QString& file, const QByteArray& bytes)
{
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(bytes), bytes.size());
}

// The peak resident memory of this process since the last reset, in MiB.
long peakResidentMiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        // VmHWM is given in kB, so "VmHWM:   204800 kB" gives 204800 / 1024 = 200 MiB. The result
        // is -1 when the file or the line is not found.
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong() / 1024;
    }
    return -1;
}

// In a death test's child: limits the address space to 512 MiB, runs `read`
// and exits 0 when it was refused with `Refusal`, not for want of memory, and
// the peak resident memory grew by less than 64 MiB. AddressSanitizer
// reserves terabytes of address space for itself, so there only the growth is
// measured.
template <typename Refusal>
[[noreturn]] void refusedInBoundedMemory(const std::function<void()>& read)
{
#if !defined(__SANITIZE_ADDRESS__)
    // 512 << 20 bytes = 512 MiB, set as both the soft and the hard limit.
    const rlimit limit{512UL << 20, 512UL << 20};
    // Each exit code tells the death test why the child failed: 3 here, 4 for the reset, 1 for any
    // other outcome. _Exit ends the child without running destructors or exit handlers.
    if (::setrlimit(RLIMIT_AS, &limit) != 0)
        std::_Exit(3);
#endif
    // Resets the peak to what is resident now.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    // On Linux, writing 5 to clear_refs resets the VmHWM peak.
    if (!clear.open(QIODevice::WriteOnly) || clear.write("5") != 1)
        std::_Exit(4);
    clear.close();
    const long before = peakResidentMiB();
    try {
        read();
        // A file that is read counts as a failure: control falls through to exit code 1.
        std::fprintf(stderr, "the file was read\n");
    } catch (const Refusal& error) {
        const long grown = peakResidentMiB() - before;
        // A refusal caused by the address-space limit names ENOMEM in its underlying text, which
        // is not the bounded refusal under test.
        const bool outOfMemory = error.underlying().contains(QString::fromLocal8Bit(std::strerror(ENOMEM)), Qt::CaseInsensitive);
        std::fprintf(stderr, "refused (%s) after growing %ld MiB\n", qPrintable(error.underlying()), grown);
        // before >= 0 requires the peak to have been readable, so an unreadable /proc entry cannot
        // pass.
        if (!outOfMemory && before >= 0 && grown < 64)
            std::_Exit(0);
    }
    std::_Exit(1);
}

TEST_F(MediaProbeTest, AFileDeclaringMoreSamplesThanItHoldsIsRefusedInBoundedMemory)
{
    SyntheticMovie spec;
    spec.fragmented = true;
    spec.size = QSize(64, 48);
    spec.frameRate = 10;
    spec.duration = 0.5;
    const QString good = movie(QStringLiteral("fragmented.mp4"), spec);
    ASSERT_NO_THROW(probePlayableMovie(good));

    // The first run of samples now lists no fields of its own and declares
    // 20 million samples: a few bytes that would cost the demuxer 640 MB.
    QByteArray bytes = contents(good);
    const qsizetype trun = bytes.indexOf("trun");
    ASSERT_GT(trun, 4);
    qToBigEndian<quint32>(0x000001, bytes.data() + trun + 4); // version 0; a data offset only
    qToBigEndian<quint32>(20'000'000, bytes.data() + trun + 8);
    const QString hostile = path(QStringLiteral("hostile.mp4"));
    writeContents(hostile, bytes);
    // The file holds far fewer bytes than the 20 million samples it declares.
    ASSERT_LT(bytes.size(), 20'000'000);

    // The threadsafe style runs the death test in a freshly started copy of the test binary
    // instead of a plain fork, so threads started earlier do not matter.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Only a notAMovie refusal is rethrown to the checker. Any other kind is printed and
    // swallowed, so the child reports the file as read and exits 1.
    EXPECT_EXIT(refusedInBoundedMemory<MediaProbeError>([&] {
                    try {
                        probePlayableMovie(hostile);
                    } catch (const MediaProbeError& error) {
                        if (error.kind() == MediaProbeError::Kind::notAMovie)
                            throw;
                        std::fprintf(stderr, "refused as %s\n", qPrintable(error.message()));
                    }
                }),
                ::testing::ExitedWithCode(0), "refused");
    // The audio reader must refuse the same file in its constructor, also in bounded memory.
    EXPECT_EXIT(refusedInBoundedMemory<MovieAudioReaderError>([&] { MovieAudioReader reader(hostile); }),
                ::testing::ExitedWithCode(0), "refused");
}

TEST_F(MediaProbeTest, TimesAndDurationsNearTheLargestIntegerDoNotOverflow)
{
    // A live Matroska file has no sizes on its segment and clusters, so one
    // more cluster can follow: at 1 s, one block that lasts 2^63-1 ticks.
    SyntheticMovie live;
    live.live = true;
    live.audio = false;
    live.size = QSize(64, 48);
    live.duration = 0.5;
    const QString file = movie(QStringLiteral("live.mkv"), live);
    const QByteArray block = QByteArray::fromHex("A188" "81" "0000" "00" "00000001");
    const QByteArray duration = QByteArray::fromHex("9B88" "7FFFFFFFFFFFFFFF");
    // The length byte of the appended block group is computed from the block and duration sizes
    // rather than written out.
    const QByteArray cluster = QByteArray::fromHex("1F43B675" "01FFFFFFFFFFFFFF" "E782" "03E8")
                               + QByteArray::fromHex("A0") + char(0x80 | (block.size() + duration.size())) + block
                               + duration;
    // The extra cluster goes after the file's existing bytes.
    writeContents(file, contents(file) + cluster);

    MediaProbeResult result;
    ASSERT_NO_THROW(result = probePlayableMovie(file));
    // The movie runs to the end of its longest packet.
    EXPECT_GT(result.duration, 1e15);
}

TEST_F(MediaProbeTest, GivesUpWhenTheDeadlinePasses)
{
    const QString file = movie(QStringLiteral("good.mov"));
    try {
        // A zero deadline must already count as passed.
        probePlayableMovie(file, std::chrono::milliseconds(0));
        ADD_FAILURE() << "no time at all was enough";
    } catch (const MediaProbeError& error) {
        EXPECT_EQ(error.kind(), MediaProbeError::Kind::timedOut);
    }
    // The same file probes normally with a generous deadline, so the refusal above came from the
    // deadline alone.
    EXPECT_NO_THROW(probePlayableMovie(file, std::chrono::seconds(30)));
}

TEST_F(MediaProbeTest, RunsOffTheMainThreadWhenAwaited)
{
    const QString file = movie(QStringLiteral("good.mp4"));
    // runTask waits for the task; the default synthetic movie is 320x240.
    const MediaProbeResult result = testing::runTask(probePlayableMovieOffMain(file));
    EXPECT_EQ(result.dimensions, QSize(320, 240));

    try {
        // A refusal inside the task reaches the caller as the same typed MediaProbeError.
        testing::runTask(probePlayableMovieOffMain(path(QStringLiteral("absent.mp4"))));
        ADD_FAILURE() << "a missing file was accepted";
    } catch (const MediaProbeError& error) {
        EXPECT_EQ(error.kind(), MediaProbeError::Kind::missingFile);
    }
}

} // namespace
} // namespace kavro
