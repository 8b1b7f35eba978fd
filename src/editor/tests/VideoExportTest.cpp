/*
 * Tests the export of time ranges from one movie into a single MP4 by building sources, exporting,
 * then probing and decoding the result with ffprobe-style helpers. Each test gets a fresh
 * temporary folder from the fixture, which holds the sources, the outputs and any staging files
 * the export writes before the movie takes its final name. The checks cover frame-exact joins and
 * sound sync, rounding of range bounds, rotation, typed failures that leave no files, colour
 * matrices, cancellation, refusing to replace a file, and the sweep of stale staging files.
 */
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
#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

namespace kavro {
namespace {

using testing::SyntheticMovie;

// Used as a range bound to check that ranges with an undefined start or end are dropped rather
// than exported.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

QString exportMovie(const QString& source, const QList<ClipRange>& clips, std::optional<QString> to = std::nullopt,
                    CancellationToken cancel = {})
{
    // Waits up to 120 s for the asynchronous export and returns the path it wrote; an ExportError
    // or other exception from the task reaches the caller, and with no target path the export
    // picks its own location.
    return testing::runTask(VideoExport::export_(source, clips, std::move(to), cancel), std::chrono::seconds(120));
}

// The source frame index each output picture carries.
QList<int> frameCodes(const QString& movie, int width, int height)
{
    // One entry per decoded picture, in output order, so a dropped or repeated picture shows up as
    // a gap or a repeated code.
    QList<int> codes;
    for (const QByteArray& picture : testing::decodeGreyPictures(movie, width, height))
        codes.append(testing::syntheticFrameCode(picture, width, height));
    return codes;
}

// Start times (seconds) of the loud bursts in the samples.
QList<double> clickTimes(const testing::DecodedAudio& audio)
{
    QList<double> times;
    // Starts one second before sample 0 so a click at the very first sample still counts as new: i
    // - last is then sampleRate, above the 0.1 s gap.
    qsizetype last = -audio.sampleRate;
    for (qsizetype i = 0; i < audio.samples.size(); ++i) {
        // The synthetic clicks are 0.8 against silence, so 0.3 separates them from codec ringing.
        if (std::abs(audio.samples[i]) > 0.3f) {
            // A loud sample counts as a new click only after more than 0.1 s of quiet (4,800
            // samples at 48 kHz), so the 96 loud samples of one click give one time.
            if (i - last > audio.sampleRate / 10)
                times.append(double(i) / audio.sampleRate);
            // Updated on every loud sample, not just the first, so the quiet gap is measured from
            // the end of the previous click.
            last = i;
        }
    }
    return times;
}

// Owns the temporary folder for one test; it is removed with the fixture, together with anything
// left in it.
class VideoExportTest : public ::testing::Test {
protected:
    // Every path in the tests lives in this folder, so an invalid one stops the test before any
    // file is written.
    void SetUp() override { ASSERT_TRUE(m_dir.isValid()); }

    QString movie(const QString& name, const SyntheticMovie& spec)
    {
        const QString path = m_dir.filePath(name);
        testing::writeSyntheticMovie(path, spec);
        return path;
    }

    // The staging files in the test's folder.
    QStringList stagingFiles() const
    {
        // Hidden files are listed too, so a staging file is found whatever its name makes of it on
        // the platform.
        return QDir(m_dir.path()).entryList({VideoExport::stagingPrefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden);
    }

    QTemporaryDir m_dir;
};

TEST_F(VideoExportTest, RangesPlayBackToBackWithPictureAndSoundInStep)
{
    // Sound from 0.25 s (so it has to be placed, not just appended): silence
    // with a 2 ms click at 0.5, 1.5 and 5.5 s. The last range starts between
    // two pictures (frame 150 shows from 5.0 s to 5.0333 s).
    SyntheticMovie spec;
    spec.duration = 7;
    spec.frameCode = true;
    spec.audioStart = 0.25;
    // 6.75 s of silence at 48 kHz is 324,000 samples, all at zero until the clicks are written.
    spec.samples = QVector<float>(qsizetype((7 - spec.audioStart) * 48000), 0.0f);
    for (double at : {0.5, 1.5, 5.5})
        for (int i = 0; i < 96; ++i)
            spec.samples[qsizetype((at - spec.audioStart) * 48000) + i] = 0.8f;
    const QString source = movie(QStringLiteral("source.mp4"), spec);
    const QString output = m_dir.filePath(QStringLiteral("out.mp4"));

    // 5.0167 s, halfway through frame 150 of the 30 fps source.
    const double midFrame = 5.0 + 1.0 / 60;
    // Only three ranges have length: 0–2 (2 s), NaN–4 and 4.5–4 are dropped, 3–3 is empty, and the
    // last gives 6 - 5.0167 = 0.9833 s, so the output lasts 2.9833 s.
    ASSERT_EQ(exportMovie(source, {{0, 2}, {3, 3}, {kNaN, 4}, {4.5, 4}, {midFrame, 6}}, output), output);

    const testing::ProbedMovie probed = testing::ffprobe(output);
    ASSERT_TRUE(probed.ok) << probed.error.toStdString();
    // 2 + 0.9833 = 3 - 1/60 s.
    EXPECT_NEAR(probed.duration, 3.0 - 1.0 / 60, 0.05);
    ASSERT_EQ(probed.ofType(QStringLiteral("video")).size(), 1);
    ASSERT_EQ(probed.ofType(QStringLiteral("audio")).size(), 1);
    const testing::ProbedStream video = probed.ofType(QStringLiteral("video")).first();
    EXPECT_EQ(video.codecName, QStringLiteral("h264"));
    EXPECT_EQ(video.timeBase, QStringLiteral("1/60000"));
    // 60 pictures from the first range plus frames 150–179 from the last.
    EXPECT_EQ(video.packets, 90);
    EXPECT_EQ(probed.ofType(QStringLiteral("audio")).first().codecName, QStringLiteral("aac"));

    // Output second 2 shows the picture on screen at the mid-frame start:
    // frames 0–59, then 150–179, none lost or repeated at the join.
    const QList<int> codes = frameCodes(output, 320, 240);
    ASSERT_EQ(codes.size(), 90);
    for (int frame = 0; frame < 90; ++frame)
        EXPECT_EQ(codes[frame], frame < 60 ? frame : frame + 90) << "output frame " << frame;

    // Each click sounds with its picture, to the millisecond (an audio frame
    // slipped at a join is 21 ms): 5.5 s of the source 2 s after the join.
    const testing::DecodedAudio audio = testing::decodeAudio(output);
    const QList<double> clicks = clickTimes(audio);
    ASSERT_EQ(clicks.size(), 3);
    const double tolerance = 0.001;
    EXPECT_NEAR(clicks[0], 0.5, tolerance);
    EXPECT_NEAR(clicks[1], 1.5, tolerance);
    // The third click is 5.5 - 5.0167 = 0.4833 s into the last range, which starts at 2 s of
    // output, so it is expected at 2.4833 s.
    EXPECT_NEAR(clicks[2], 2.0 + (5.5 - midFrame), tolerance);
    // The encoder fills its last frame of 1,024 samples.
    EXPECT_NEAR(audio.seconds(), 3.0 - 1.0 / 60, 1024.0 / 48000);
}

TEST_F(VideoExportTest, TouchingRangesShowTheirSharedPictureOnce)
{
    // Split between two pictures of a 30 fps source: frame 30 (1.0–1.0333 s)
    // ends the first range and is on screen where the second starts.
    SyntheticMovie spec;
    spec.audio = false;
    spec.frameCode = true;
    spec.duration = 2;
    const QString source = movie(QStringLiteral("split.mp4"), spec);
    const QString output = m_dir.filePath(QStringLiteral("out.mp4"));
    // Falls inside frame 30, so both ranges reach that picture and the join must keep just one
    // copy.
    const double split = 1.0 + 1.0 / 60;

    exportMovie(source, {{0, split}, {split, 2}}, output);

    const QList<int> codes = frameCodes(output, 320, 240);
    // 60 pictures at 30 fps for 2 s: a second copy of frame 30 would make 61.
    ASSERT_EQ(codes.size(), 60);
    for (int frame = 0; frame < 60; ++frame)
        EXPECT_EQ(codes[frame], frame) << "output frame " << frame;
    EXPECT_NEAR(testing::ffprobe(output).duration, 2.0, 0.05);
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
    // Frame 14 first would mean the start was rounded down to 60,000 units.
    EXPECT_EQ(codes.first(), 15);
}

TEST_F(VideoExportTest, VideoOnlyRotatedSourceKeepsItsOrientationInTheTemporaryFolder)
{
    SyntheticMovie spec;
    spec.audio = false;
    spec.rotation = 90;
    spec.duration = 2;
    const QString source = movie(QStringLiteral("rotated.mov"), spec);

    // No target path, so the export chooses the file and the test must remove it itself.
    const QString output = exportMovie(source, {{0.5, 1.5}});
    const QFileInfo info(output);
    EXPECT_EQ(info.absolutePath(), QFileInfo(QDir::tempPath()).absoluteFilePath());
    // The name is the prefix followed by an upper-case UUID and the .mp4 extension.
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^KavroVrel-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\.mp4$"))
                    .match(info.fileName())
                    .hasMatch())
        << info.fileName().toStdString();
    const testing::ProbedMovie probed = testing::ffprobe(output);
    // Removed before any assertion can stop the test, because the system temporary folder is not
    // cleaned with the fixture.
    QFile::remove(output);
    ASSERT_TRUE(probed.ok);
    EXPECT_NEAR(probed.duration, 1.0, 0.05);
    EXPECT_TRUE(probed.ofType(QStringLiteral("audio")).isEmpty());
    ASSERT_EQ(probed.ofType(QStringLiteral("video")).size(), 1);
    EXPECT_EQ(probed.ofType(QStringLiteral("video")).first().rotation,
              testing::ffprobe(source).ofType(QStringLiteral("video")).first().rotation);
    // Requires a non-zero rotation so that the equality above cannot pass with both sides at 0.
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
    // A third of the file, cutting the movie partway.
    testing::writeTruncatedCopy(good, truncated, QFileInfo(good).size() / 3);
    // The video sample entry renamed to a codec no decoder knows.
    const QString unknownCodec = m_dir.filePath(QStringLiteral("unknown-codec.mp4"));
    {
        QFile in(good);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        QByteArray bytes = in.readAll();
        // The first avc1 after the stsd box is the codec name in the video sample description.
        const qsizetype entry = bytes.indexOf("avc1", bytes.indexOf("stsd"));
        ASSERT_GT(entry, 0);
        bytes.replace(entry, 4, "kvx1");
        QFile out(unknownCodec);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly) && out.write(bytes) == bytes.size());
    }
    // The container still parses with one video stream, so the expected failure comes from finding
    // no decoder, not from reading the file.
    ASSERT_EQ(testing::ffprobe(unknownCodec).ofType(QStringLiteral("video")).size(), 1);
    // A list that names a movie beside it: read as a list, it would export that movie.
    const QString list = m_dir.filePath(QStringLiteral("list.mp4"));
    {
        QFile out(list);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        // An ffconcat list naming good.mp4: the export must treat it as unreadable, not follow it
        // to the movie beside it.
        out.write("ffconcat version 1.0\nfile 'good.mp4'\n");
    }

    using Kind = VideoExport::ExportError::Kind;
    const struct {
        const char* name;
        QString source;
        QList<ClipRange> clips;
        Kind expected;
        // Set only for the case whose fault is injected into reading the staging file back after
        // writing.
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
        // Created only for the fault case; the callback returns EIO for reads of staging-named
        // files and 0, no fault, for every other operation.
        std::optional<FileSystemFaults> faults;
        if (c.finalCheckCannotRead)
            faults.emplace([](FileOperation operation, const QString& path) {
                return operation == FileOperation::read && QFileInfo(path).fileName().startsWith(VideoExport::stagingPrefix)
                    ? EIO : 0;
            });
        try {
            exportMovie(c.source, c.clips, output);
            // Non-fatal, so the file checks below and the remaining cases still run.
            ADD_FAILURE() << c.name << ": no error";
        } catch (const VideoExport::ExportError& error) {
            EXPECT_EQ(error.kind(), c.expected) << c.name;
            // Each kind has one fixed sentence, and the message must be exactly that.
            EXPECT_EQ(error.message(), VideoExport::ExportError::sentence(c.expected)) << c.name;
        }
        // No case may leave an output or a staging file behind, even one that fails after writing.
        EXPECT_FALSE(QFile::exists(output)) << c.name;
        EXPECT_EQ(stagingFiles(), QStringList()) << c.name;
        if (faults) {
            // Exactly one read of the staging file was failed, so the error comes from the final
            // check.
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
    // The colour the lavfi source is made with, which the export must give back after its
    // conversion.
    const std::array<double, 3> colour{48, 128, 192};
    for (const auto& c : cases) {
        const QString source = m_dir.filePath(QStringLiteral("colour.mp4"));
        const QString output = m_dir.filePath(QStringLiteral("colour-out.mp4"));
        // The same two names serve every case, so the previous case's files go before ffmpeg
        // writes and before the export.
        QFile::remove(source);
        QFile::remove(output);
        QStringList arguments{QStringLiteral("-v"), QStringLiteral("error"), QStringLiteral("-f"), QStringLiteral("lavfi"),
                              QStringLiteral("-i"),
                              QStringLiteral("color=c=0x3080C0:s=%1x%2:r=30:d=0.4").arg(c.width).arg(c.height),
                              QStringLiteral("-vf"),
                              QStringLiteral("scale=out_color_matrix=%1:out_range=tv,format=%2").arg(QLatin1String(c.matrix), QLatin1String(c.pixels))};
        // Tagging sets colourspace, primaries and transfer all to the matrix name; untagged
        // sources leave the export to choose from the picture size.
        if (c.tagged)
            arguments << QStringLiteral("-colorspace") << QLatin1String(c.matrix) << QStringLiteral("-color_primaries")
                      << QLatin1String(c.matrix) << QStringLiteral("-color_trc") << QLatin1String(c.matrix);
        arguments << QStringLiteral("-c:v") << QStringLiteral("libx264") << source;
        ASSERT_EQ(QProcess::execute(QStringLiteral("ffmpeg"), arguments), 0) << c.name;

        exportMovie(source, {{0.1, 0.3}}, output);

        const testing::ProbedMovie probed = testing::ffprobe(output);
        ASSERT_EQ(probed.ofType(QStringLiteral("video")).size(), 1) << c.name;
        const testing::ProbedStream video = probed.ofType(QStringLiteral("video")).first();
        // Untagged SD must come out as smpte170m and untagged HD as bt709, while a tag wins over
        // the size, as in the tagged 709 SD case.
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
    std::atomic<bool> ended = false;
    // exportBlocking runs on its own thread so this one can watch the folder and cancel
    // mid-render.
    std::thread render([&] {
        try {
            VideoExport::exportBlocking(source, {{0, 6}, {7, 12}}, output, cancel);
        } catch (...) {
            error = std::current_exception();
        }
        ended = true;
    });
    // Cancel once the movie is being written, under its staging name only.
    while (stagingFiles().isEmpty() && !ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_FALSE(QFile::exists(output));
    // A sweep of the folder leaves a render in progress alone.
    EXPECT_EQ(VideoExport::removeStaleStaging(m_dir.path()), QStringList());
    cancel.cancel();
    render.join();
    ASSERT_TRUE(error);
    // Cancellation surfaces as CancellationError, not as an export failure.
    EXPECT_THROW(std::rethrow_exception(error), CancellationError);
    EXPECT_FALSE(QFile::exists(output));
    // The staging file is gone after cancellation too.
    EXPECT_EQ(stagingFiles(), QStringList());
}

TEST_F(VideoExportTest, AFinishedMovieTakesItsNameWithoutReplacingAnything)
{
    SyntheticMovie spec;
    spec.duration = 3;
    const QString source = movie(QStringLiteral("source.mp4"), spec);
    const QString output = m_dir.filePath(QStringLiteral("out.mp4"));

    // A file that takes the name while the movie renders stays as it is.
    std::exception_ptr error;
    std::atomic<bool> ended = false;
    std::thread render([&] {
        try {
            VideoExport::exportBlocking(source, {{0, 3}}, output, {});
        } catch (...) {
            error = std::current_exception();
        }
        ended = true;
    });
    while (stagingFiles().isEmpty() && !ended)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
        QFile other(output);
        // NewOnly fails if the file already exists, so this only creates the name while it is
        // still free.
        ASSERT_TRUE(other.open(QIODevice::NewOnly));
        other.write("someone else's");
    }
    render.join();
    ASSERT_TRUE(error);
    // The export reports a FileError rather than replacing the other file, and discards its own
    // movie.
    EXPECT_THROW(std::rethrow_exception(error), FileError);
    QFile kept(output);
    ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
    EXPECT_EQ(kept.readAll(), QByteArray("someone else's"));
    EXPECT_EQ(stagingFiles(), QStringList());

    // Without one, the finished movie is there under its name and nothing else is.
    ASSERT_TRUE(QFile::remove(output));
    exportMovie(source, {{0, 3}}, output);
    EXPECT_NEAR(testing::ffprobe(output).duration, 3.0, 0.05);
    EXPECT_EQ(stagingFiles(), QStringList());
}

TEST_F(VideoExportTest, TheSweepTakesOnlyLeftStagingFiles)
{
    const QString folder = m_dir.filePath(QStringLiteral("project"));
    // A folder with a staging name must survive the sweep, which removes files only.
    ASSERT_TRUE(QDir().mkpath(folder + QStringLiteral("/") + VideoExport::stagingPrefix + QStringLiteral("folder")));
    const QString left = folder + QStringLiteral("/") + VideoExport::stagingPrefix + QStringLiteral("A.mp4");
    // A staging-named file in the parent folder, outside the swept one.
    const QString outside = m_dir.filePath(VideoExport::stagingPrefix + QStringLiteral("B.mp4"));
    // Has the export's own name prefix but not the staging prefix, so it is not stale.
    const QString movieFile = folder + QStringLiteral("/KavroVrel-C.mp4");
    for (const QString& path : {left, outside, movieFile}) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // Not a playable movie; the sweep goes by name and type here, not by contents.
        file.write("moov atom missing");
    }
    // A link by a staging name pointing outside: neither it nor its target goes.
    const QString link = folder + QStringLiteral("/") + VideoExport::stagingPrefix + QStringLiteral("link.mp4");
    ASSERT_TRUE(QFile::link(outside, link));

    // The trailing slash must not change the result: exactly the one stale file is removed and
    // returned.
    EXPECT_EQ(VideoExport::removeStaleStaging(folder + QStringLiteral("/")), QStringList{left});
    EXPECT_FALSE(QFile::exists(left));
    for (const QString& path : {outside, movieFile, link})
        EXPECT_TRUE(QFileInfo(path).exists() || QFileInfo(path).isSymLink()) << path.toStdString();
    EXPECT_TRUE(QFileInfo(folder + QStringLiteral("/") + VideoExport::stagingPrefix + QStringLiteral("folder")).isDir());
    // A folder that does not exist gives an empty list rather than an error.
    EXPECT_EQ(VideoExport::removeStaleStaging(m_dir.filePath(QStringLiteral("missing"))), QStringList());
}

} // namespace
} // namespace kavro
