#include "editor/VideoExport.h"
#include "testing/AsyncTest.h"
#include "testing/MovieInspection.h"
#include "testing/SyntheticMedia.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QProcess>
#include <QtCore/QRegularExpression>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <thread>

namespace kavro {
namespace {

using testing::SyntheticMovie;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QString exportMovie(const QString& source, const QList<ClipRange>& clips, std::optional<QString> to = std::nullopt,
                    CancellationToken cancel = {})
{
    return testing::runTask(VideoExport::export_(source, clips, std::move(to), cancel), std::chrono::seconds(120));
}

// The writer's ramp moves 4 levels a frame and wraps every 55 frames; the
// index (modulo 55) whose ramp lies closest to the picture.
int rampIndex(const QByteArray& picture, int width, int height)
{
    int best = -1;
    double bestError = std::numeric_limits<double>::max();
    for (int index = 0; index < 55; ++index) {
        double error = 0;
        for (int y = 2; y < height; y += 8)
            for (int x = 2; x < width; x += 8)
                error += std::abs(int(uchar(picture[y * width + x])) - testing::syntheticLuma(x, y, index));
        if (error < bestError) {
            bestError = error;
            best = index;
        }
    }
    return best;
}

// Start times (seconds) of the loud bursts in the samples.
QList<double> clickTimes(const testing::DecodedAudio& audio)
{
    QList<double> times;
    qsizetype last = -audio.sampleRate;
    for (qsizetype i = 0; i < audio.samples.size(); ++i) {
        if (std::abs(audio.samples[i]) > 0.3f) {
            if (i - last > audio.sampleRate / 10)
                times.append(double(i) / audio.sampleRate);
            last = i;
        }
    }
    return times;
}

class VideoExportTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString movie(const QString& name, const SyntheticMovie& spec)
    {
        const QString path = m_dir.filePath(name);
        testing::writeSyntheticMovie(path, spec);
        return path;
    }

    QTemporaryDir m_dir;
};

TEST_F(VideoExportTest, RangesPlayBackToBackWithPictureAndSoundInStep)
{
    // Sound from 0.25 s (so it has to be placed, not just appended): silence
    // with a 2 ms click at 0.5, 1.5 and 5.5 s.
    SyntheticMovie spec;
    spec.duration = 7;
    spec.audioStart = 0.25;
    spec.samples = QVector<float>(qsizetype((7 - spec.audioStart) * 48000), 0.0f);
    for (double at : {0.5, 1.5, 5.5})
        for (int i = 0; i < 96; ++i)
            spec.samples[qsizetype((at - spec.audioStart) * 48000) + i] = 0.8f;
    const QString source = movie(QStringLiteral("source.mp4"), spec);
    const QString output = m_dir.filePath(QStringLiteral("out.mp4"));

    ASSERT_EQ(exportMovie(source, {{0, 2}, {3, 3}, {kNaN, 4}, {4.5, 4}, {5, 6}}, output), output);

    const testing::ProbedMovie probed = testing::ffprobe(output);
    ASSERT_TRUE(probed.ok) << probed.error.toStdString();
    EXPECT_NEAR(probed.duration, 3.0, 0.05);
    ASSERT_EQ(probed.ofType(QStringLiteral("video")).size(), 1);
    ASSERT_EQ(probed.ofType(QStringLiteral("audio")).size(), 1);
    const testing::ProbedStream video = probed.ofType(QStringLiteral("video")).first();
    EXPECT_EQ(video.codecName, QStringLiteral("h264"));
    EXPECT_EQ(video.timeBase, QStringLiteral("1/60000"));
    EXPECT_EQ(video.packets, 90);
    EXPECT_EQ(probed.ofType(QStringLiteral("audio")).first().codecName, QStringLiteral("aac"));

    // Output second 2 shows source second 5: frames 0–59 then 150–179.
    const QList<QByteArray> pictures = testing::decodeGreyPictures(output, 320, 240);
    ASSERT_EQ(pictures.size(), 90);
    for (int frame : {0, 1, 30, 59, 60, 61, 89}) {
        const int source = frame < 60 ? frame : frame + 90;
        EXPECT_EQ(rampIndex(pictures[frame], 320, 240), source % 55) << "output frame " << frame;
    }

    // Each click sounds with its picture: 5.5 s of the source at 2.5 s.
    const testing::DecodedAudio audio = testing::decodeAudio(output);
    const QList<double> clicks = clickTimes(audio);
    ASSERT_EQ(clicks.size(), 3);
    const double audioFrame = 1024.0 / 48000;
    EXPECT_NEAR(clicks[0], 0.5, audioFrame);
    EXPECT_NEAR(clicks[1], 1.5, audioFrame);
    EXPECT_NEAR(clicks[2], 2.5, audioFrame);
    EXPECT_NEAR(audio.seconds(), 3.0, audioFrame);
}

TEST_F(VideoExportTest, VideoOnlyRotatedSourceKeepsItsOrientationInTheTemporaryFolder)
{
    SyntheticMovie spec;
    spec.audio = false;
    spec.rotation = 90;
    spec.duration = 2;
    const QString source = movie(QStringLiteral("rotated.mov"), spec);

    const QString output = exportMovie(source, {{0.5, 1.5}});
    const QFileInfo info(output);
    EXPECT_EQ(info.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^KavroVrel-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.mp4$"))
                    .match(info.fileName())
                    .hasMatch())
        << info.fileName().toStdString();
    const testing::ProbedMovie probed = testing::ffprobe(output);
    QFile::remove(output);
    ASSERT_TRUE(probed.ok);
    EXPECT_NEAR(probed.duration, 1.0, 0.05);
    EXPECT_TRUE(probed.ofType(QStringLiteral("audio")).isEmpty());
    ASSERT_EQ(probed.ofType(QStringLiteral("video")).size(), 1);
    EXPECT_EQ(probed.ofType(QStringLiteral("video")).first().rotation,
              testing::ffprobe(source).ofType(QStringLiteral("video")).first().rotation);
    EXPECT_NE(probed.ofType(QStringLiteral("video")).first().rotation, 0);
}

TEST_F(VideoExportTest, FailuresAreTypedAndWriteNothing)
{
    const QString good = movie(QStringLiteral("good.mp4"), SyntheticMovie{});
    SyntheticMovie soundOnly;
    soundOnly.video = false;
    const QString noVideo = movie(QStringLiteral("sound.m4a"), soundOnly);
    const QString random = m_dir.filePath(QStringLiteral("random.mp4"));
    testing::writeRandomFile(random, 50000);
    const QString truncated = m_dir.filePath(QStringLiteral("truncated.mp4"));
    testing::writeTruncatedCopy(good, truncated, QFileInfo(good).size() / 3);

    using Kind = VideoExport::ExportError::Kind;
    const struct {
        const char* name;
        QString source;
        QList<ClipRange> clips;
        Kind expected;
    } cases[] = {
        {"no ranges", good, {}, Kind::noClips},
        {"zero-length, NaN and inverted ranges", good, {{0.5, 0.5}, {kNaN, 1}, {0.2, kNaN}, {0.8, 0.1}}, Kind::noClips},
        {"no video track", noVideo, {{0, 1}}, Kind::noVideo},
        {"not a movie", random, {{0, 1}}, Kind::unavailable},
        {"truncated source", truncated, {{0, 1}}, Kind::unavailable},
    };
    for (const auto& c : cases) {
        const QString output = m_dir.filePath(QStringLiteral("out.mp4"));
        try {
            exportMovie(c.source, c.clips, output);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const VideoExport::ExportError& error) {
            EXPECT_EQ(error.kind(), c.expected) << c.name;
            EXPECT_EQ(error.message(), VideoExport::ExportError::sentence(c.expected)) << c.name;
        }
        EXPECT_FALSE(QFile::exists(output)) << c.name;
    }
}

TEST_F(VideoExportTest, ColoursSurviveInTheSourcesMatrix)
{
    // Pure-colour sources made by the ffmpeg command line from RGB (48, 128,
    // 192) with the given matrix, tagged or not; 4:2:2 ones go through our
    // pixel conversion.
    const struct {
        const char* name;
        int width;
        int height;
        const char* matrix;     // ffmpeg's scale filter name
        const char* pixels;
        bool tagged;
        const char* expectedTag;
    } cases[] = {
        {"tagged BT.709 4:2:2 HD", 1280, 720, "bt709", "yuv422p", true, "bt709"},
        {"untagged BT.601 4:2:2 SD", 640, 480, "bt601", "yuv422p", false, "smpte170m"},
        {"untagged BT.709 4:2:0 HD", 1280, 720, "bt709", "yuv420p", false, "bt709"},
        {"tagged BT.709 4:2:0 SD", 640, 480, "bt709", "yuv420p", true, "bt709"},
    };
    const std::array<double, 3> colour{48, 128, 192};
    for (const auto& c : cases) {
        const QString source = m_dir.filePath(QStringLiteral("colour.mp4"));
        const QString output = m_dir.filePath(QStringLiteral("colour-out.mp4"));
        QFile::remove(source);
        QFile::remove(output);
        QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                              QStringLiteral("-i"),
                              QStringLiteral("color=c=0x3080C0:s=%1x%2:r=30:d=1").arg(c.width).arg(c.height),
                              QStringLiteral("-vf"),
                              QStringLiteral("scale=out_color_matrix=%1:out_range=tv,format=%2").arg(QLatin1String(c.matrix), QLatin1String(c.pixels))};
        if (c.tagged)
            arguments << QStringLiteral("-colorspace") << QLatin1String(c.matrix) << QStringLiteral("-color_primaries")
                      << QLatin1String(c.matrix) << QStringLiteral("-color_trc") << QLatin1String(c.matrix);
        arguments << QStringLiteral("-c:v") << QStringLiteral("libx264") << source;
        ASSERT_EQ(QProcess::execute(QStringLiteral("ffmpeg"), arguments), 0) << c.name;

        exportMovie(source, {{0.1, 0.9}}, output);

        const testing::ProbedMovie probed = testing::ffprobe(output);
        ASSERT_EQ(probed.ofType(QStringLiteral("video")).size(), 1) << c.name;
        EXPECT_EQ(probed.ofType(QStringLiteral("video")).first().colorSpace, QLatin1String(c.expectedTag)) << c.name;
        const auto mean = testing::meanColourOfFirstPicture(output);
        ASSERT_TRUE(mean) << c.name;
        for (int i = 0; i < 3; ++i)
            EXPECT_NEAR((*mean)[i], colour[i], 4) << c.name << " channel " << i;
    }
}

TEST_F(VideoExportTest, CancellingInTheMiddleLeavesNoFile)
{
    SyntheticMovie spec;
    spec.size = {640, 480};
    spec.duration = 12;
    const QString source = movie(QStringLiteral("long.mp4"), spec);
    const QString output = m_dir.filePath(QStringLiteral("out.mp4"));
    CancellationToken cancel;
    std::exception_ptr error;
    std::thread render([&] {
        try {
            VideoExport::exportBlocking(source, {{0, 6}, {7, 12}}, output, cancel);
        } catch (...) {
            error = std::current_exception();
        }
    });
    // Cancel once the output is being written.
    while (!QFile::exists(output) && !error)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    cancel.cancel();
    render.join();
    ASSERT_TRUE(error);
    EXPECT_THROW(std::rethrow_exception(error), CancellationError);
    EXPECT_FALSE(QFile::exists(output));
}

} // namespace
} // namespace kavro
