// The live movie writer fed by the synthetic camera and microphone, checked
// with ffprobe and the movie probe: tracks, durations, rotation, colour order,
// the order and timing of its events, and what it does with bad input,
// a full disk, an existing file and a crash.
#include "base/Files.h"
#include "media/LiveMovieWriter.h"
#include "media/MediaProbe.h"
#include "testing/MovieInspection.h"
#include "testing/MovieWriterSink.h"
#include "testing/SyntheticLiveSource.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <pthread.h>

#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>

namespace kavro {
namespace {

using testing::SyntheticLiveSettings;
using testing::SyntheticLiveSource;

// What the writer's events said, in order, with the file size seen at "started".
struct EventLog {
    // Guards every field below. The callbacks lock it because they may run on the writer's own
    // thread while the test later reads the log.
    std::mutex mutex;
    QStringList order;
    // Stays -1 when "started" never fired, as for a refused file or a recording with no picture.
    qint64 sizeAtStart = -1;
    std::optional<QString> error;
    QString startedPath;
    QString finishedPath;

    // Each callback captures this, so the log must outlive the writer; every test declares it
    // before the writer.
    LiveMovieEvents events()
    {
        LiveMovieEvents e;
        e.started = [this](const QString& path) {
            std::lock_guard lock(mutex);
            order.append(QStringLiteral("started"));
            startedPath = path;
            // Takes the file's size at the moment of the event, so a test can check that the
            // header was already on disk.
            sizeAtStart = QFileInfo(path).size();
        };
        e.finished = [this](const QString& path, const std::optional<QString>& text) {
            std::lock_guard lock(mutex);
            order.append(QStringLiteral("finished"));
            finishedPath = path;
            // Holds the writer's failure text; nullopt means the recording ended without error.
            error = text;
        };
        return e;
    }
};

LiveMovieSettings settingsFor(QSize size, int rotation = 0)
{
    LiveMovieSettings settings;
    settings.videoSize = size;
    settings.frameRate = 30;
    settings.rotationDegrees = rotation;
    // The synthetic source delivers faster than real time.
    settings.queueCapacity = 1000;
    // Sixty seconds of sound may wait in the queue for the same reason.
    settings.audioQueueSeconds = 60;
    return settings;
}

class LiveMovieWriterTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }
    QString path(const QString& name) const { return m_dir.filePath(name); }
    QTemporaryDir m_dir;
};

// The corner's mean Cr (V) in the first picture as ffmpeg decodes it,
// without turning it for display.
int cornerRedness(const QString& movie, QSize size)
{
    QProcess ffmpeg;
    // -noautorotate keeps the stored orientation, so the marker corner is the same for rotated and
    // unrotated movies. The nv12 output puts the whole luma plane first, then interleaved chroma.
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-noautorotate"),
                                            QStringLiteral("-i"), movie, QStringLiteral("-frames:v"), QStringLiteral("1"),
                                            QStringLiteral("-f"), QStringLiteral("rawvideo"), QStringLiteral("-pix_fmt"),
                                            QStringLiteral("nv12"), QStringLiteral("-")});
    if (!ffmpeg.waitForFinished(60000))
        return -1;
    const QByteArray picture = ffmpeg.readAllStandardOutput();
    const int w = size.width();
    const int h = size.height();
    // One NV12 picture needs w*h luma bytes plus w*h/2 chroma bytes, 115200 in all at 320x240.
    // Anything shorter means ffmpeg failed or timed out, reported as -1.
    if (picture.size() < w * h * 3 / 2)
        return -1;
    const auto* chroma = reinterpret_cast<const uchar*>(picture.constData()) + w * h;
    int sum = 0;
    int count = 0;
    // Chroma has half the picture's rows and columns, so the marker spans kMarkerSize/2 samples
    // each way. The loops stay 2 samples inside its edges, away from where it meets its
    // neighbours.
    for (int y = 2; y < SyntheticLiveSource::kMarkerSize / 2 - 2; ++y) {
        for (int x = 2; x < SyntheticLiveSource::kMarkerSize / 2 - 2; ++x) {
            // In each chroma row U and V bytes alternate, so 2*x+1 is the V sample of column x.
            sum += chroma[y * w + 2 * x + 1];
            ++count;
        }
    }
    return sum / count;
}

TEST_F(LiveMovieWriterTest, RecordsTheSyntheticCameraIntoAPlayableMovie)
{
    struct Case {
        const char* name;
        QVideoFrameFormat::PixelFormat format;
        int rotation;
        // The test expects ffprobe to report the rotation with the opposite sign to
        // rotationDegrees, hence -90 for 90.
        double ffprobeRotation;
    };
    const Case cases[] = {
        {"landscape, NV12", QVideoFrameFormat::Format_NV12, 0, 0},
        {"portrait, BGRA", QVideoFrameFormat::Format_BGRA8888, 90, -90},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SyntheticLiveSettings live;
        live.size = QSize(320, 240);
        live.pixelFormat = c.format;
        const SyntheticLiveSource source(live);
        // Spaces become underscores, so the first case writes "landscape,_NV12.mov".
        const QString file = path(QString::fromLatin1(c.name).replace(QLatin1Char(' '), QLatin1Char('_')) + ".mov");

        EventLog log;
        LiveMovieWriter writer(file, settingsFor(live.size, c.rotation), log.events());
        testing::MovieWriterSink sink(writer);
        writer.start();
        // Sound starts 0.3 s before the first picture: that part is cut.
        source.deliver(sink, 0.0, 0.3, false, true);
        // Pictures from 0.3 s to 2.3 s: 2 s at 30 frames per second, the 60 pictures counted
        // below.
        source.deliver(sink, 0.3, 2.3);
        writer.stop();
        writer.waitUntilFinished();

        ASSERT_EQ(log.order, QStringList({QStringLiteral("started"), QStringLiteral("finished")}));
        EXPECT_FALSE(log.error.has_value()) << log.error->toStdString();
        EXPECT_EQ(log.startedPath, file);
        EXPECT_EQ(log.finishedPath, file);
        EXPECT_GT(log.sizeAtStart, 0) << "started before any byte reached the file";
        const LiveMovieStatistics stats = writer.statistics();
        EXPECT_EQ(stats.videoFramesWritten, 60);
        // None of the three drop counters may move for a well-formed feed.
        EXPECT_EQ(stats.droppedQueueFull + stats.droppedTimestamp + stats.droppedUnconvertible, 0);

        const testing::ProbedMovie probed = testing::ffprobe(file);
        ASSERT_TRUE(probed.ok) << probed.error.toStdString();
        const auto video = probed.ofType(QStringLiteral("video"));
        const auto audio = probed.ofType(QStringLiteral("audio"));
        ASSERT_EQ(video.size(), 1);
        ASSERT_EQ(audio.size(), 1);
        EXPECT_EQ(video[0].codecName, QStringLiteral("h264"));
        EXPECT_EQ(video[0].packets, 60);
        EXPECT_EQ(QSize(video[0].width, video[0].height), live.size);
        EXPECT_DOUBLE_EQ(video[0].rotation, c.ffprobeRotation);
        EXPECT_EQ(audio[0].codecName, QStringLiteral("aac"));
        EXPECT_EQ(audio[0].sampleRate, 48000);
        // The movie lasts as long as its pictures, 2 s, not the 2.3 s of sound that was delivered.
        EXPECT_NEAR(probed.duration, 2.0, 0.1);

        const MediaProbeResult result = probePlayableMovie(file);
        EXPECT_NEAR(result.duration, 2.0, 0.1);
        EXPECT_EQ(result.rotation, c.rotation);
        EXPECT_TRUE(result.hasAudio());

        // The sound covers the pictures, tone throughout, the early part cut.
        const testing::DecodedAudio sound = testing::decodeAudio(file);
        EXPECT_NEAR(sound.seconds(), 2.0, 0.1);
        // The tone is measured from 0.1 s to 1.9 s, away from both ends of the sound.
        EXPECT_GT(testing::toneAmplitude(sound, 440, 0.1, 1.9), 0.3);

        // Red stays red whatever the camera's byte order.
        EXPECT_GT(cornerRedness(file, live.size), 200);
    }
}

TEST_F(LiveMovieWriterTest, AnExistingFileIsRefusedAndLeftUntouched)
{
    const QString file = path(QStringLiteral("taken.mov"));
    {
        QFile existing(file);
        ASSERT_TRUE(existing.open(QIODevice::WriteOnly));
        existing.write("keep me");
    }
    EventLog log;
    LiveMovieWriter writer(file, settingsFor(QSize(320, 240)), log.events());
    testing::MovieWriterSink sink(writer);
    writer.start();
    SyntheticLiveSource().deliver(sink, 0, 0.5);
    writer.stop();
    writer.waitUntilFinished();

    // A refused file produces no "started" event, only "finished" with the reason.
    EXPECT_EQ(log.order, QStringList({QStringLiteral("finished")}));
    ASSERT_TRUE(log.error.has_value());
    EXPECT_EQ(*log.error,
              QStringLiteral("A file already exists where the movie was to be recorded; it was left untouched."));
    QFile existing(file);
    ASSERT_TRUE(existing.open(QIODevice::ReadOnly));
    EXPECT_EQ(existing.readAll(), QByteArray("keep me"));
}

TEST_F(LiveMovieWriterTest, AWriteFailureEndsTheRecordingAtOnceWithItsText)
{
    const QString file = path(QStringLiteral("full.mov"));
    // The header reaches the disk; the first fragment does not.
    std::atomic<int> writes{0};
    // Returning 0 lets an operation through and returning an errno makes it fail with that error.
    // Only writes to this movie are counted.
    FileSystemFaults faults([&](FileOperation operation, const QString& target) {
        if (operation != FileOperation::write || target != file)
            return 0;
        // The first two writes succeed; every later one fails with ENOSPC.
        return ++writes > 2 ? ENOSPC : 0;
    });
    EventLog log;
    LiveMovieSettings settings = settingsFor(QSize(320, 240));
    settings.frameRate = 10; // a key frame, and so a fragment, every 20 pictures
    LiveMovieWriter writer(file, settings, log.events());
    testing::MovieWriterSink sink(writer);
    writer.start();
    SyntheticLiveSettings live;
    live.frameRate = 10;
    // Ten pictures per second matches the writer, so 20 pictures make one fragment. The loop below
    // gives up after 30 s of pictures if the writer never fails.
    const SyntheticLiveSource source(live);
    // Deliver until the writer gives up, without ever asking it to stop.
    for (double t = 0; t < 30 && !writer.isFinished(); t += 1)
        source.deliver(sink, t, t + 1);
    writer.waitUntilFinished();

    ASSERT_TRUE(log.error.has_value());
    EXPECT_EQ(*log.error, QStringLiteral("The movie could not be written to disk: No space left on device."));
    EXPECT_EQ(log.order.constLast(), QStringLiteral("finished"));
    // appendVideo returns false once the writer has finished.
    EXPECT_FALSE(writer.appendVideo(source.videoFrame(0), 0)) << "a finished writer still takes pictures";
}

TEST_F(LiveMovieWriterTest, AMovieCutShortPlaysUpToItsLastWholeFragment)
{
    const QString file = path(QStringLiteral("whole.mov"));
    EventLog log;
    LiveMovieWriter writer(file, settingsFor(QSize(320, 240)), log.events());
    testing::MovieWriterSink sink(writer);
    writer.start();
    SyntheticLiveSource().deliver(sink, 0, 5.0);
    writer.stop();
    writer.waitUntilFinished();
    ASSERT_FALSE(log.error.has_value());

    // Fragments begin at 0, at the early end of the first one, then at each
    // key frame (2 and 4 s). A crash or a power loss cuts the file anywhere,
    // with no trailer written.
    const QList<qint64> fragments = testing::topLevelBoxes(file, "moof");
    const QList<qint64> media = testing::topLevelBoxes(file, "mdat");
    // Four fragments: at 0, at the end of the early first one, and at the key frames at 2 s and 4
    // s.
    ASSERT_EQ(fragments.size(), 4);
    ASSERT_EQ(media.size(), 4);
    // kFirstFragmentDuration in seconds.
    const double early = std::chrono::duration<double>(LiveMovieWriter::kFirstFragmentDuration).count();
    struct Case {
        const char* name;
        qint64 keep;
        double seconds;
        // The video packets ffprobe counts; none where ffmpeg cannot read the file.
        int fewestPackets;
        int mostPackets;
    };
    // The early fragment's span at 30 frames per second, rounded to whole pictures.
    const int earlyPictures = int(std::lround(early * 30));
    // Each case keeps the first keep bytes. Cut where the second fragment begins, only the early
    // one remains, holding between 1 and earlyPictures pictures. Cut at the last moof, fragments
    // up to 4 s are whole: 4 s × 30 = 120 pictures. Cut inside the last fragment's header or
    // media, probePlayableMovie must still report the 4 s before it, and ffprobe is not run
    // because mostPackets is 0.
    const Case cases[] = {
        {"after the first, early fragment", fragments[1], early, 1, earlyPictures},
        {"at the last fragment's start", fragments.last(), 4.0, 120, 120},
        {"inside the last fragment's header", (fragments.last() + media.last()) / 2, 4.0, 0, 0},
        {"inside the last fragment's media", media.last() + 100, 4.0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString cut = path(QStringLiteral("cut.mov"));
        // Every case writes the same name, so the previous case's copy is removed first.
        QFile::remove(cut);
        testing::writeTruncatedCopy(file, cut, c.keep);

        const MediaProbeResult result = probePlayableMovie(cut);
        EXPECT_NEAR(result.duration, c.seconds, 0.1);
        EXPECT_TRUE(result.hasAudio());
        if (c.mostPackets > 0) {
            const testing::ProbedMovie probed = testing::ffprobe(cut);
            ASSERT_TRUE(probed.ok) << probed.error.toStdString();
            // value(0) returns a default-constructed stream instead of failing when no video
            // stream is listed.
            const qint64 packets = probed.ofType(QStringLiteral("video")).value(0).packets;
            EXPECT_GE(packets, c.fewestPackets);
            EXPECT_LE(packets, c.mostPackets);
        }
    }
}

TEST_F(LiveMovieWriterTest, EachFragmentIsSyncedOnTheWritersThreadOnceItIsWhollyWritten)
{
    const QString file = path(QStringLiteral("synced.mov"));
    std::mutex mutex;
    QList<qint64> sizesAtSync;
    QStringList threads;
    // The hook injects no fault. At each sync of the movie it records the file's size and the name
    // of the calling thread.
    FileSystemFaults counting([&](FileOperation operation, const QString& target) {
        if (operation == FileOperation::sync && target == file) {
            char name[16] = {};
            // Linux thread names hold at most 15 characters plus the terminating NUL, hence 16
            // bytes.
            pthread_getname_np(pthread_self(), name, sizeof name);
            std::lock_guard lock(mutex);
            sizesAtSync.append(QFileInfo(file).size());
            threads.append(QString::fromLatin1(name));
        }
        return 0;
    });
    EventLog log;
    LiveMovieWriter writer(file, settingsFor(QSize(320, 240)), log.events());
    testing::MovieWriterSink sink(writer);
    writer.start();
    SyntheticLiveSource().deliver(sink, 0, 5.0);
    writer.stop();
    writer.waitUntilFinished();
    ASSERT_FALSE(log.error.has_value());

    // Every fragment but the last is synced as the next one begins, the last
    // with the trailer at the end.
    QList<qint64> expected = testing::topLevelBoxes(file, "moof").mid(1);
    // Each moof offset after the first equals the file size when the fragment before it was
    // synced. The final size stands for the last sync, made with the trailer.
    expected.append(QFileInfo(file).size());
    std::lock_guard lock(mutex);
    EXPECT_EQ(sizesAtSync, expected);
    // Every sync must come from the writer's thread, named kavro-movie.
    EXPECT_EQ(threads, QStringList(expected.size(), QStringLiteral("kavro-movie")));
}

TEST_F(LiveMovieWriterTest, PureColoursKeepTheirValuesWithTheMatrixTheMovieIsTaggedWith)
{
    struct Case {
        QSize size;
        const char* tag; // matrix, primaries and transfer as ffprobe names them
    };
    // The test expects the 1280x720 movie to be tagged bt709 and the 640x480 one smpte170m, so the
    // tag follows the picture size.
    const Case cases[] = {
        {QSize(1280, 720), "bt709"},
        {QSize(640, 480), "smpte170m"},
    };
    // A saturated red; each decoded channel must land within 4 of these values.
    const std::array<int, 3> colour{200, 40, 40};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tag);
        const QString file = path(QStringLiteral("%1.mov").arg(QLatin1String(c.tag)));
        EventLog log;
        LiveMovieSettings settings = settingsFor(c.size);
        // Video only: these pictures are appended straight to the writer, with no sink.
        settings.audio = false;
        LiveMovieWriter writer(file, settings, log.events());
        writer.start();
        const QVideoFrame frame = testing::pureColourFrame(c.size, colour[0], colour[1], colour[2]);
        // Timestamps start at 1 s and step by 33333, one picture at 30 frames per second in
        // microseconds.
        for (int i = 0; i < 10; ++i)
            EXPECT_TRUE(writer.appendVideo(frame, 1000000 + i * 33333));
        writer.stop();
        writer.waitUntilFinished();
        ASSERT_FALSE(log.error.has_value()) << log.error->toStdString();

        const testing::ProbedMovie probed = testing::ffprobe(file);
        ASSERT_TRUE(probed.ok) << probed.error.toStdString();
        const testing::ProbedStream video = probed.ofType(QStringLiteral("video")).value(0);
        EXPECT_EQ(video.colorSpace, QLatin1String(c.tag));
        EXPECT_EQ(video.colorPrimaries, QLatin1String(c.tag));
        EXPECT_EQ(video.colorTransfer, QLatin1String(c.tag));
        // The range must be tagged limited, ffprobe's "tv".
        EXPECT_EQ(video.colorRange, QStringLiteral("tv"));
        const auto decoded = testing::meanColourOfFirstPicture(file);
        ASSERT_TRUE(decoded.has_value());
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR((*decoded)[size_t(channel)], colour[size_t(channel)], 4) << "channel " << channel;
    }
}

// A sink that stamps its own times onto the synthetic pictures.
TEST_F(LiveMovieWriterTest, BadPicturesAreDroppedOrConvertedNeverWrittenOutOfOrder)
{
    const QString file = path(QStringLiteral("bad.mov"));
    EventLog log;
    LiveMovieSettings settings = settingsFor(QSize(320, 240));
    settings.audio = false;
    LiveMovieWriter writer(file, settings, log.events());
    writer.start();
    const SyntheticLiveSource source;
    const qint64 frame = 33333;
    qint64 t = 1000000;
    int accepted = 0;
    // t advances by one picture before each append, so every good picture is strictly later than
    // the last. accepted also picks the next synthetic picture.
    auto good = [&] {
        t += frame;
        accepted += writer.appendVideo(source.videoFrame(accepted), t) ? 1 : 0;
    };
    for (int i = 0; i < 10; ++i)
        good();

    struct Case {
        const char* name;
        std::function<bool()> append;
    };
    // Each bad case is queued, then dropped by the writer for its timestamp; the good picture
    // after it shows the writer carries on. The future case is one hour ahead, 3600000000 µs, and
    // this single jump is dropped rather than followed.
    const Case dropped[] = {
        {"a picture from the past", [&] { return writer.appendVideo(source.videoFrame(0), t - 5 * frame); }},
        {"a picture with the time of the one before", [&] { return writer.appendVideo(source.videoFrame(0), t); }},
        {"a picture far in the future", [&] { return writer.appendVideo(source.videoFrame(0), t + 3600000000LL); }},
    };
    for (const Case& c : dropped) {
        SCOPED_TRACE(c.name);
        c.append(); // queued, then dropped by the writer
        good();
    }
    // A compressed picture cannot be converted: refused at once.
    const QVideoFrame jpeg(QVideoFrameFormat(QSize(320, 240), QVideoFrameFormat::Format_Jpeg));
    // Uses t + frame without advancing t, so the next good picture reuses that time.
    EXPECT_FALSE(writer.appendVideo(jpeg, t + frame));
    // A smaller picture is scaled to the movie's size.
    PixelBuffer small = PixelBuffer::allocate(160, 120);
    small.fill(100, 128, 128);
    t += frame;
    EXPECT_TRUE(writer.appendVideo(small, t));
    ++accepted;
    for (int i = 0; i < 10; ++i)
        good();
    writer.stop();
    writer.waitUntilFinished();

    ASSERT_FALSE(log.error.has_value()) << log.error->toStdString();
    const LiveMovieStatistics stats = writer.statistics();
    // Three timestamp drops and one refused compressed picture. With 10 + 3 + 1 + 10 = 24 accepted
    // pictures, the movie runs 24 / 30 = 0.8 s.
    EXPECT_EQ(stats.droppedTimestamp, 3);
    EXPECT_EQ(stats.droppedUnconvertible, 1);
    EXPECT_EQ(stats.videoFramesWritten, accepted);
    const testing::ProbedMovie probed = testing::ffprobe(file);
    ASSERT_TRUE(probed.ok) << probed.error.toStdString();
    EXPECT_EQ(probed.ofType(QStringLiteral("video")).value(0).packets, accepted);
    EXPECT_NEAR(probed.duration, accepted / 30.0, 0.1);
}

TEST_F(LiveMovieWriterTest, AClockThatMovesForGoodIsFollowedWithoutAGap)
{
    const QString file = path(QStringLiteral("jump.mov"));
    EventLog log;
    LiveMovieSettings settings = settingsFor(QSize(320, 240));
    settings.audio = false;
    LiveMovieWriter writer(file, settings, log.events());
    writer.start();
    const SyntheticLiveSource source;
    // One second of pictures from t = 1 s.
    for (int i = 0; i < 30; ++i)
        writer.appendVideo(source.videoFrame(i), 1000000 + i * 33333);
    // The source's clock jumps an hour ahead and stays there.
    for (int i = 0; i < 30; ++i)
        writer.appendVideo(source.videoFrame(30 + i), 3601000000LL + i * 33333);
    writer.stop();
    writer.waitUntilFinished();

    ASSERT_FALSE(log.error.has_value());
    const LiveMovieStatistics stats = writer.statistics();
    // The first pictures after the jump are dropped until kTimestampResyncCount of them agree,
    // then the writer follows the new clock. With a count of 3, two would be dropped.
    EXPECT_EQ(stats.droppedTimestamp, LiveMovieWriter::kTimestampResyncCount - 1);
    const testing::ProbedMovie probed = testing::ffprobe(file);
    // There is no hour-long gap: the duration is just the kept pictures at 30 per second, 58 / 30
    // ≈ 1.93 s if two were dropped.
    EXPECT_NEAR(probed.duration, (60 - stats.droppedTimestamp) / 30.0, 0.1);
}

TEST_F(LiveMovieWriterTest, AFullQueueDropsAndCountsPictures)
{
    const QString file = path(QStringLiteral("queue.mov"));
    // Hold the writer in its header write until the queue has been flooded.
    std::promise<void> flooded;
    std::shared_future<void> released = flooded.get_future().share();
    // Blocks every write to the movie until released, holding the writer before any picture leaves
    // the queue. The hook is declared before the writer, so it outlives it.
    FileSystemFaults faults([&](FileOperation operation, const QString& target) {
        if (operation == FileOperation::write && target == file)
            released.wait();
        return 0;
    });
    EventLog log;
    LiveMovieSettings settings = settingsFor(QSize(320, 240));
    // Room for 4 queued pictures. With the writer stalled, 4 of the 20 appends are taken and the
    // other 16 are refused.
    settings.queueCapacity = 4;
    settings.audio = false;
    LiveMovieWriter writer(file, settings, log.events());
    writer.start();
    const SyntheticLiveSource source;
    int taken = 0;
    for (int i = 0; i < 20; ++i)
        taken += writer.appendVideo(source.videoFrame(i), source.videoTimestamp(i)) ? 1 : 0;
    // Released before stop() and waitUntilFinished(), which would otherwise wait on the blocked
    // writer forever.
    flooded.set_value();
    writer.stop();
    writer.waitUntilFinished();

    EXPECT_EQ(taken, 4);
    const LiveMovieStatistics stats = writer.statistics();
    EXPECT_EQ(stats.droppedQueueFull, 16);
    // The 4 queued pictures are still written once the writer resumes.
    EXPECT_EQ(stats.videoFramesWritten, 4);
    EXPECT_FALSE(log.error.has_value());
}

TEST_F(LiveMovieWriterTest, StoppingBeforeAnyPictureIsAFailure)
{
    const QString file = path(QStringLiteral("empty.mov"));
    EventLog log;
    LiveMovieWriter writer(file, settingsFor(QSize(320, 240)), log.events());
    writer.start();
    writer.stop();
    writer.waitUntilFinished();
    // Without a picture, "started" never fires; only "finished" reports the failure.
    EXPECT_EQ(log.order, QStringList({QStringLiteral("finished")}));
    EXPECT_EQ(log.error, QStringLiteral("The recording ended before the camera delivered a picture."));
}

} // namespace
} // namespace kavro
