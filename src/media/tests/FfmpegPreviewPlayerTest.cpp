/*
 * Tests the FFmpeg-backed preview player against small synthetic movies whose pictures carry their
 * own frame index, so each presented frame can be read back and compared. A fixture writes movies
 * into a temporary directory, builds a two-range cut, and attaches a video sink that records every
 * shown index and the last frame size. The cases cover exact seeks across a cut, playback over a
 * join, interrupted and cancelled seeks, rotation, failing and damaged files, a hand-moved clock
 * when no sound plays, a range past the stream end, and a worker blocked on a FIFO while the
 * source changes.
 */
#include "media/FfmpegPreviewPlayer.h"

#include "base/Clock.h"
#include "testing/AsyncTest.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QThreadPool>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtMultimedia/QVideoFrame>
#include <QtMultimedia/QVideoSink>
#include <QtTest/QTest>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kavro {
namespace {

using testing::spinUntil;

// The frame index a presented picture carries (-1 when unreadable).
int frameIndex(const QVideoFrame& presented, int rotation = 0)
{
    // Read through map(): this Qt's QVideoFrame::toImage crashes without a
    // rendering backend.
    QVideoFrame frame(presented);
    // -2 keeps a failed map apart from the -1 given for an unreadable code.
    if (!frame.map(QVideoFrame::ReadOnly))
        return -2;
    QImage image(frame.width(), frame.height(), QImage::Format_Grayscale8);
    // Plane 0 is read as four bytes per pixel, so the sink's frames are taken to be packed 32-bit
    // pictures.
    for (int y = 0; y < frame.height(); ++y) {
        const uchar* line = frame.bits(0) + y * frame.bytesPerLine(0);
        for (int x = 0; x < frame.width(); ++x)
            image.scanLine(y)[x] = line[x * 4 + 1]; // green of RGBA: the grey level
    }
    frame.unmap();
    if (rotation)
        image = image.transformed(QTransform().rotate(-rotation));
    QByteArray luma;
    for (int y = 0; y < image.height(); ++y)
        luma.append(reinterpret_cast<const char*>(image.constScanLine(y)), image.width());
    return testing::syntheticFrameCode(luma, image.width(), image.height());
}

int64_t ticks(double seconds) { return playbackTicks(seconds); }

class FfmpegPreviewPlayerTest : public ::testing::Test {
protected:
    QString movie(const QString& name, int rotation = 0, bool audio = false)
    {
        testing::SyntheticMovie spec;
        spec.frameCode = true;
        spec.audio = audio;
        spec.duration = 2.0;
        spec.rotation = rotation;
        const QString path = m_dir.filePath(name);
        testing::writeSyntheticMovie(path, spec);
        return path;
    }
    // Two ranges of a 30 fps movie: frames 0…14 then frames 30…44.
    PlayableSource cut(const QString& file)
    {
        PlayableSource source;
        source.file = file;
        source.videoStream = 0;
        // In ticks, source 0 to 30000 plays from cut 0, and source 60000 to 90000 plays from cut
        // 30000, so the cut lasts 60000 ticks, one second.
        source.videoRanges = {{0, ticks(0.5), 0}, {ticks(1.0), ticks(1.5), ticks(0.5)}};
        return source;
    }
    void attach(PreviewPlayer& player, int rotation = 0)
    {
        player.setVideoSink(&m_sink);
        QObject::connect(&m_sink, &QVideoSink::videoFrameChanged, &m_sink, [this, rotation](const QVideoFrame& f) {
            // The rotation is passed along, so the recorded index does not depend on how the
            // picture was turned.
            m_shown.append(frameIndex(f, rotation));
            m_lastSize = f.size();
        });
    }

    QTemporaryDir m_dir;
    SystemClock m_clock;
    QVideoSink m_sink;
    QList<int> m_shown;
    QSize m_lastSize;
};

TEST_F(FfmpegPreviewPlayerTest, ASeekPresentsTheSourceFrameAtThatCutTime)
{
    FfmpegPreviewPlayer player(m_clock);
    attach(player);
    player.setSource(cut(movie("a.mov")));
    ASSERT_TRUE(spinUntil([&] { return player.itemStatus() == PreviewPlayer::ItemStatus::readyToPlay; }));
    struct Case {
        double cutSeconds;
        int frame;
    };
    // Worked: cut 0.6 s is 0.1 s into the second range, source 1.1 s, frame 33; 0.49 s is frame 14
    // since 14.7 rounds down; 5.0 s lies past the cut and gives its last picture, 44; the final
    // 0.1 s seeks backwards.
    const Case cases[] = {{0.0, 0}, {0.25, 7}, {0.49, 14}, {0.5, 30}, {0.6, 33}, {0.99, 44}, {5.0, 44}, {0.1, 3}};
    for (const Case& c : cases) {
        std::optional<bool> finished;
        // An optional tells a completion of false apart from no completion yet.
        player.seek(ticks(c.cutSeconds), [&](bool f) { finished = f; });
        ASSERT_TRUE(spinUntil([&] { return finished.has_value(); })) << c.cutSeconds;
        EXPECT_TRUE(*finished);
        ASSERT_FALSE(m_shown.isEmpty());
        EXPECT_EQ(m_shown.last(), c.frame) << c.cutSeconds;
    }
}

TEST_F(FfmpegPreviewPlayerTest, PlayingCrossesTheJoinInOrderAndEndsAfterTheLastRange)
{
    FfmpegPreviewPlayer player(m_clock);
    attach(player);
    const uint64_t item = player.setSource(cut(movie("a.mov")));
    uint64_t ended = 0;
    // The signal's item number is kept, so the end can be tied to this item rather than to a stale
    // one.
    QObject::connect(&player, &PreviewPlayer::itemDidPlayToEnd, [&](uint64_t i) { ended = i; });
    player.play();
    ASSERT_TRUE(spinUntil([&] { return ended != 0; }));
    EXPECT_EQ(ended, item);
    EXPECT_EQ(player.timeControlStatus(), PreviewPlayer::TimeControlStatus::paused);
    // Playback stops at the cut's one-second length, not at the file's two seconds.
    EXPECT_NEAR(player.currentTime(), 1.0, 1e-9);
    ASSERT_FALSE(m_shown.isEmpty());
    EXPECT_EQ(m_shown.first(), 0);
    EXPECT_EQ(m_shown.last(), 44);
    for (qsizetype i = 1; i < m_shown.size(); ++i) {
        // Strictly rising indices rule out repeats and backward steps, and the range check rules
        // out frames 15 to 29 and anything from 45 on.
        EXPECT_GT(m_shown[i], m_shown[i - 1]) << "no picture repeats";
        EXPECT_TRUE(m_shown[i] < 15 || (m_shown[i] >= 30 && m_shown[i] < 45)) << m_shown[i];
    }
    // Nothing between the ranges shows, and the join goes from the last
    // picture of one range straight to the first of the next.
    const qsizetype join = m_shown.indexOf(30);
    ASSERT_GT(join, 0);
    EXPECT_EQ(m_shown[join - 1], 14);
}

TEST_F(FfmpegPreviewPlayerTest, ANewerSeekInterruptsTheOlder)
{
    FfmpegPreviewPlayer player(m_clock);
    attach(player);
    player.setSource(cut(movie("a.mov")));
    std::optional<bool> first, second;
    // Two seeks with no event-loop turn between them: the first must report unfinished, and the
    // second shows frame 36, because cut 0.7 s is source 1.2 s.
    player.seek(ticks(0.2), [&](bool f) { first = f; });
    player.seek(ticks(0.7), [&](bool f) { second = f; });
    ASSERT_TRUE(spinUntil([&] { return first && second; }));
    EXPECT_FALSE(*first);
    EXPECT_TRUE(*second);
    EXPECT_EQ(m_shown.last(), 36);

    std::optional<bool> cancelled;
    player.seek(ticks(0.3), [&](bool f) { cancelled = f; });
    // A cancel right after the seek still delivers the completion, with finished false.
    player.cancelPendingSeeks();
    ASSERT_TRUE(spinUntil([&] { return cancelled.has_value(); }));
    EXPECT_FALSE(*cancelled);
}

TEST_F(FfmpegPreviewPlayerTest, TheWholeFilePlaysTurnedByItsRotation)
{
    FfmpegPreviewPlayer player(m_clock);
    attach(player, 90);
    PlayableSource source;
    source.file = movie("r.mov", 90);
    source.videoStream = 0;
    source.rotation = 90;
    player.setSource(source);
    ASSERT_TRUE(spinUntil([&] { return player.itemStatus() == PreviewPlayer::ItemStatus::readyToPlay; }));
    // The sink receives the picture already turned, 240 wide by 320 high.
    EXPECT_EQ(m_lastSize, QSize(240, 320));
    EXPECT_EQ(m_shown.last(), 0);
    std::optional<bool> finished;
    player.seek(ticks(1.5), [&](bool f) { finished = f; });
    ASSERT_TRUE(spinUntil([&] { return finished.has_value(); }));
    // Source 1.5 s at 30 fps is frame 45; the 59 below is the last frame of the two-second movie.
    EXPECT_EQ(m_shown.last(), 45);
    bool ended = false;
    QObject::connect(&player, &PreviewPlayer::itemDidPlayToEnd, [&] { ended = true; });
    player.play();
    ASSERT_TRUE(spinUntil([&] { return ended; }));
    EXPECT_EQ(m_shown.last(), 59);
}

TEST_F(FfmpegPreviewPlayerTest, BadFilesFailWithAMessage)
{
    const QString good = movie("good.mov");
    testing::writeRandomFile(m_dir.filePath("random.mov"), 50000);
    struct Case {
        QString file;
        int stream;
    };
    // A file that does not exist, 50000 random bytes, and a good movie opened at stream index 3.
    const Case cases[] = {{m_dir.filePath("missing.mov"), 0}, {m_dir.filePath("random.mov"), 0}, {good, 3}};
    for (const Case& c : cases) {
        FfmpegPreviewPlayer player(m_clock);
        PlayableSource source;
        source.file = c.file;
        source.videoStream = c.stream;
        player.setSource(source);
        ASSERT_TRUE(spinUntil([&] { return player.itemStatus() != PreviewPlayer::ItemStatus::unknown; }))
            << c.file.toStdString();
        EXPECT_EQ(player.itemStatus(), PreviewPlayer::ItemStatus::failed);
        EXPECT_FALSE(player.itemError().isEmpty());
        std::optional<bool> finished;
        // Even a failed item must call the completion back, unfinished.
        player.seek(0, [&](bool f) { finished = f; });
        ASSERT_TRUE(spinUntil([&] { return finished.has_value(); }));
        EXPECT_FALSE(*finished);
    }
}

TEST_F(FfmpegPreviewPlayerTest, WithoutAnAudioDeviceTheMonotonicClockDrivesTheSound)
{
    // A source with sound, but no device to play it on: the pictures follow
    // the clock the test moves by hand.
    ManualClock clock;
    FfmpegPreviewPlayer player(clock);
    attach(player);
    PlayableSource source = cut(movie("sound.mov", 0, true));
    source.audioStream = 1;
    // The sound plays over exactly the same ranges as the pictures.
    source.audioRanges = source.videoRanges;
    player.setSource(source);
    ASSERT_TRUE(spinUntil([&] { return player.itemStatus() == PreviewPlayer::ItemStatus::readyToPlay; }));
    player.play();
    EXPECT_FALSE(player.playsSound());
    EXPECT_EQ(player.timeControlStatus(), PreviewPlayer::TimeControlStatus::playing);
    // The clock has not moved, so 50 ms of real time must not advance playback.
    QTest::qWait(50);
    EXPECT_DOUBLE_EQ(player.currentTime(), 0.0);
    EXPECT_EQ(m_shown.last(), 0);
    struct Step {
        double advance;
        int frame;
    };
    // Advancing by 0.2 s reaches cut 0.2 s, frame 6; another 0.4 s reaches cut 0.6 s, which is
    // source 1.1 s, frame 33.
    for (const Step& step : {Step{0.2, 6}, Step{0.4, 33}}) {
        clock.advance(step.advance);
        ASSERT_TRUE(spinUntil([&] { return m_shown.last() == step.frame; })) << m_shown.last();
    }
    EXPECT_NEAR(player.currentTime(), 0.6, 1e-9);
    player.pause();
    // While paused, moving the clock must leave the time at 0.6 s.
    clock.advance(1.0);
    EXPECT_NEAR(player.currentTime(), 0.6, 1e-9);
}

TEST_F(FfmpegPreviewPlayerTest, ADamagedMiddleOrAMissingDecoderNeverHangs)
{
    // The middle third of the pictures' data overwritten with noise: the
    // player plays on over what it cannot decode to the end of the item, or
    // fails with a message.
    const QString good = movie("good.mov");
    const testing::ByteRange data = testing::mediaDataRange(good);
    ASSERT_GT(data.length, 0);
    const QString damaged = m_dir.filePath("damaged.mov");
    // The noise starts a third of the way into the media data and covers a third of it.
    testing::writeCorruptCopy(good, damaged, data.offset + data.length / 3, data.length / 3);
    {
        FfmpegPreviewPlayer player(m_clock);
        attach(player);
        PlayableSource source;
        source.file = damaged;
        source.videoStream = 0;
        player.setSource(source);
        bool ended = false;
        QObject::connect(&player, &PreviewPlayer::itemDidPlayToEnd, [&] { ended = true; });
        ASSERT_TRUE(spinUntil([&] { return player.itemStatus() != PreviewPlayer::ItemStatus::unknown; }));
        player.play();
        // The ten-second limit turns a hang into a failure, while either ending or a reported
        // failure passes.
        ASSERT_TRUE(spinUntil([&] { return ended || player.itemStatus() == PreviewPlayer::ItemStatus::failed; },
                              std::chrono::seconds(10)));
        if (!ended) {
            EXPECT_FALSE(player.itemError().isEmpty());
        }
    }

    // A stream no decoder here reads.
    const QString unreadable = m_dir.filePath("nodecoder.nut");
    QProcess ffmpeg;
    // The ffmpeg command-line tool writes half a second of its own generated test pattern, encoded
    // with a64multi, into a NUT file.
    ffmpeg.start(QStringLiteral("ffmpeg"), {QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"),
                                            QStringLiteral("lavfi"), QStringLiteral("-i"),
                                            QStringLiteral("testsrc=s=320x200:r=30"), QStringLiteral("-t"),
                                            QStringLiteral("0.5"), QStringLiteral("-c:v"), QStringLiteral("a64multi"),
                                            unreadable});
    ASSERT_TRUE(ffmpeg.waitForFinished(30000));
    ASSERT_EQ(ffmpeg.exitCode(), 0) << ffmpeg.readAllStandardError().toStdString();
    FfmpegPreviewPlayer player(m_clock);
    PlayableSource source;
    source.file = unreadable;
    source.videoStream = 0;
    player.setSource(source);
    ASSERT_TRUE(spinUntil([&] { return player.itemStatus() != PreviewPlayer::ItemStatus::unknown; }));
    EXPECT_EQ(player.itemStatus(), PreviewPlayer::ItemStatus::failed);
    // The player reports exactly this text when no decoder can be found.
    EXPECT_EQ(player.itemError(), QStringLiteral("Decoder not found"));
}

TEST_F(FfmpegPreviewPlayerTest, ARangePastTheStreamEndEndsTheItem)
{
    FfmpegPreviewPlayer player(m_clock);
    attach(player);
    PlayableSource source = cut(movie("a.mov"));
    // A third range, source 1.9 s to 4.0 s placed at cut 1.0 s: the movie ends at 2.0 s, so only
    // frames 57 to 59 exist in it.
    source.videoRanges.append({ticks(1.9), ticks(4.0), ticks(1.0)});
    player.setSource(source);
    bool ended = false;
    QObject::connect(&player, &PreviewPlayer::itemDidPlayToEnd, [&] { ended = true; });
    std::optional<bool> finished;
    // Starting at 0.95 s, just before the join, keeps the run short.
    player.seek(ticks(0.95), [&](bool f) { finished = f; });
    ASSERT_TRUE(spinUntil([&] { return finished.has_value(); }));
    player.play();
    ASSERT_TRUE(spinUntil([&] { return ended; }, std::chrono::seconds(10)));
    EXPECT_EQ(m_shown.last(), 59);
    player.setSource(std::nullopt); // stops and joins the worker
    EXPECT_EQ(player.item(), 0u);
}

// Whether a thread of this process waits in opening a pipe for its writer.
bool aThreadWaitsForAPipeWriter()
{
    // On Linux each thread's wchan names the kernel function it sleeps in, and wait_for_partner is
    // where opening a FIFO waits for the other end.
    const QStringList threads = QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& thread : threads) {
        QFile wchan(QStringLiteral("/proc/self/task/%1/wchan").arg(thread));
        if (wchan.open(QIODevice::ReadOnly) && wchan.readAll().contains("wait_for_partner"))
            return true;
    }
    return false;
}

TEST_F(FfmpegPreviewPlayerTest, EndingASessionLeavesItsBusyWorkerToAnotherThread)
{
    // The item's worker is held in opening a pipe nobody writes to, as a slow
    // read or a long decode holds it.
    const QString pipe = m_dir.filePath(QStringLiteral("held.mov"));
    // Opening a FIFO that has no writer blocks the worker until a writer appears.
    ASSERT_EQ(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    FfmpegPreviewPlayer player(m_clock);
    attach(player);
    player.setSource(cut(pipe));
    ASSERT_TRUE(spinUntil(aThreadWaitsForAPipeWriter));

    // A watchdog lets the worker go only if the window thread is still inside
    // the change of source long after (the fault); otherwise as soon as it is out.
    std::mutex mutex;
    std::condition_variable out;
    bool returned = false;
    bool rescued = false;
    // The watchdog waits up to 20 s for setSource to return, then opens the FIFO for writing,
    // which releases the blocked reader either way; rescued records that setSource had not
    // returned in time.
    std::thread watchdog([&] {
        {
            std::unique_lock lock(mutex);
            rescued = !out.wait_for(lock, std::chrono::seconds(20), [&] { return returned; });
        }
        const int writer = ::open(QFile::encodeName(pipe).constData(), O_WRONLY);
        if (writer >= 0)
            ::close(writer);
    });
    // This call must return without waiting for the blocked worker.
    player.setSource(std::nullopt);
    {
        std::lock_guard lock(mutex);
        returned = true;
    }
    out.notify_all();
    watchdog.join();
    EXPECT_FALSE(rescued) << "the window thread waited for the worker";
    EXPECT_EQ(player.itemStatus(), PreviewPlayer::ItemStatus::unknown);
    // The released worker still ends, and with it the session.
    EXPECT_TRUE(spinUntil([] { return !aThreadWaitsForAPipeWriter(); }));
    // Waiting on Qt's global thread pool lets any work left there finish before the player is
    // reused.
    QThreadPool::globalInstance()->waitForDone();

    // The player goes on with a new item.
    player.setSource(cut(movie("after.mov")));
    EXPECT_TRUE(spinUntil([&] { return player.itemStatus() == PreviewPlayer::ItemStatus::readyToPlay; }));
}

} // namespace
} // namespace kavro
