#include "editor/VideoExport.h"
#include "base/Files.h"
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

// The source frame index each output picture carries.
QList<int> frameCodes(const QString& movie, int width, int height)
{
    QList<int> codes;
    for (const QByteArray& picture : testing::decodeGreyPictures(movie, width, height))
        codes.append(testing::syntheticFrameCode(picture, width, height));
    return codes;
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
    spec.frameCode = true;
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
    const QList<int> codes = frameCodes(output, 320, 240);
    ASSERT_EQ(codes.size(), 90);
    for (int frame = 0; frame < 90; ++frame)
        EXPECT_EQ(codes[frame], frame < 60 ? frame : frame + 90) << "output frame " << frame;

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

TEST_F(VideoExportTest, RangeBoundsRoundToTheNearestUnit)
{
    // Frames last 60001/900000 s, so frame 15 starts at 60001/60000 s: a start
    // of 1.00001 s (60000.6 units) opens with it when rounded to the nearest
    // unit, and with frame 14 (still on screen at 60000) when rounded down.
    SyntheticMovie spec;
    spec.audio = false;
    spec.frameCode = true;
    spec.frameRate = 900000.0 / 60001;
    spec.duration = 2.5;
    const QString source = movie(QStringLiteral("odd-rate.mp4"), spec);
    const QString output = m_dir.filePath(QStringLiteral("out.mp4"));

    exportMovie(source, {{1.00001, 2}}, output);

    const QList<int> codes = frameCodes(output, 320, 240);
    ASSERT_FALSE(codes.isEmpty());
    EXPECT_EQ(codes.first(), 15);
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
    // The video sample entry renamed to a codec no decoder knows.
    const QString unknownCodec = m_dir.filePath(QStringLiteral("unknown-codec.mp4"));
    {
        QFile in(good);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        QByteArray bytes = in.readAll();
        const qsizetype entry = bytes.indexOf("avc1", bytes.indexOf("stsd"));
        ASSERT_GT(entry, 0);
        bytes.replace(entry, 4, "kvx1");
        QFile out(unknownCodec);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
    }
    ASSERT_EQ(testing::ffprobe(unknownCodec).ofType(QStringLiteral("video")).size(), 1);
    // A list that names a movie beside it: read as a list, it would export that movie.
    const QString list = m_dir.filePath(QStringLiteral("list.mp4"));
    {
        QFile out(list);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("ffconcat version 1.0\nfile 'good.mp4'\n");
    }

    using Kind = VideoExport::ExportError::Kind;
    const struct {
        const char* name;
        QString source;
        QList<ClipRange> clips;
        Kind expected;
        bool finalCheckCannotRead = false;  // the written movie cannot be read back
    } cases[] = {
        {"no ranges", good, {}, Kind::noClips},
        {"zero-length, NaN and inverted ranges", good, {{0.5, 0.5}, {kNaN, 1}, {0.2, kNaN}, {0.8, 0.1}}, Kind::noClips},
        {"no video track", noVideo, {{0, 1}}, Kind::noVideo},
        {"not a movie", random, {{0, 1}}, Kind::unavailable},
        {"truncated source", truncated, {{0, 1}}, Kind::unavailable},
        {"no decoder for the video", unknownCodec, {{0, 1}}, Kind::unavailable},
        {"a list of other files", list, {{0, 1}}, Kind::unavailable},
        {"the written movie fails its check", good, {{0, 1}}, Kind::unavailable, true},
    };
    for (const auto& c : cases) {
        const QString output = m_dir.filePath(QStringLiteral("out.mp4"));
        std::optional<FileSystemFaults> faults;
        if (c.finalCheckCannotRead)
            faults.emplace(FileOperation::read, QStringLiteral("/out.mp4"));
        try {
            exportMovie(c.source, c.clips, output);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const VideoExport::ExportError& error) {
            EXPECT_EQ(error.kind(), c.expected) << c.name;
            EXPECT_EQ(error.message(), VideoExport::ExportError::sentence(c.expected)) << c.name;
        }
        EXPECT_FALSE(QFile::exists(output)) << c.name;
        if (faults) {
            EXPECT_EQ(faults->failures(), 1) << c.name;
        }
    }
}

TEST_F(VideoExportTest, ColoursSurviveInTheSourcesMatrix)
{
    // Pure-colour sources made by the ffmpeg command line from RGB (48, 128,
    // 192) with the given matrix, tagged or not; 4:2:2 and 10-bit ones go
    // through our pixel conversion to 8-bit 4:2:0.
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
        {"tagged BT.709 10-bit 4:2:0 HD", 1280, 720, "bt709", "yuv420p10le", true, "bt709"},
        {"untagged BT.601 10-bit 4:2:2 SD", 640, 480, "bt601", "yuv422p10le", false, "smpte170m"},
    };
    const std::array<double, 3> colour{48, 128, 192};
    for (const auto& c : cases) {
        const QString source = m_dir.filePath(QStringLiteral("colour.mp4"));
        const QString output = m_dir.filePath(QStringLiteral("colour-out.mp4"));
        QFile::remove(source);
        QFile::remove(output);
        QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                              QStringLiteral("-i"),
                              QStringLiteral("color=c=0x3080C0:s=%1x%2:r=30:d=0.4").arg(c.width).arg(c.height),
                              QStringLiteral("-vf"),
                              QStringLiteral("scale=out_color_matrix=%1:out_range=tv,format=%2").arg(QLatin1String(c.matrix), QLatin1String(c.pixels))};
        if (c.tagged)
            arguments << QStringLiteral("-colorspace") << QLatin1String(c.matrix) << QStringLiteral("-color_primaries")
                      << QLatin1String(c.matrix) << QStringLiteral("-color_trc") << QLatin1String(c.matrix);
        arguments << QStringLiteral("-c:v") << QStringLiteral("libx264") << source;
        ASSERT_EQ(QProcess::execute(QStringLiteral("ffmpeg"), arguments), 0) << c.name;

        exportMovie(source, {{0.1, 0.3}}, output);

        const testing::ProbedMovie probed = testing::ffprobe(output);
        ASSERT_EQ(probed.ofType(QStringLiteral("video")).size(), 1) << c.name;
        const testing::ProbedStream video = probed.ofType(QStringLiteral("video")).first();
        EXPECT_EQ(video.colorSpace, QLatin1String(c.expectedTag)) << c.name;
        EXPECT_EQ(video.pixelFormat, QStringLiteral("yuv420p")) << c.name;
        EXPECT_EQ(video.profile, QStringLiteral("High")) << c.name;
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
