/*
 * Checks that the H.264 preview encoder and decoder agree with each other and with ffmpeg. Encoder
 * output is packed into packets, unpacked and decoded. A libx264 stream cut at its access unit
 * delimiters is decoded here and compared byte for byte with ffmpeg's NV12 output. The encoder's
 * own stream is written as Annex B and inspected with ffprobe for profile, colour tags, key frames
 * and the absence of B-frames. encodePreview drives the encoder one picture at a time, and
 * DecodedFrames gathers decoder output by presentation value, so the tests match pictures by pts
 * rather than by arrival order.
 */
#include "media/H264Bitstream.h"
#include "media/tests/H264TestSupport.h"
#include "preview/KavroH264PreviewDecoder.h"
#include "preview/KavroH264PreviewEncoder.h"

#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

namespace kavro {
namespace {

// Collects what a real decoder puts out.
struct DecodedFrames {
    // The decoder reports frames asynchronously (the tests call waitUntilIdle before reading), so
    // both callbacks take this lock before touching the containers.
    std::mutex mutex;
    // Keyed by presentation value, so a repeated pts overwrites its entry. The size checks
    // therefore catch both missing and duplicated pictures.
    std::map<qint64, PixelBuffer> byPts;
    QStringList failures;

    // Installs both callbacks. The tests call it before reset and decode, so no output is missed.
    void attach(KavroH264PreviewDecoder& decoder)
    {
        decoder.onFrame = [this](const KavroDecodedPreviewSample& sample, const QUuid&) {
            std::lock_guard lock(mutex);
            byPts[sample.ptsValue] = sample.image;
        };
        decoder.onFailure = [this](const QString& text, const QUuid&) {
            std::lock_guard lock(mutex);
            failures.append(text);
        };
    }
};

// Runs the preview encoder over `count` pictures, each frame completed as
// delivered once `consume` has seen it.
QList<VrelV2H264PreviewFrame> encodePreview(int width, int height, int count,
    const std::function<void(const VrelV2H264PreviewFrame&)>& consume = {})
{
    KavroH264PreviewEncoder encoder(true);
    QList<VrelV2H264PreviewFrame> frames;
    encoder.setEncodedCallback([&](const VrelV2H264PreviewFrame& frame) {
        frames.append(frame);
        if (consume)
            consume(frame);
        // Every frame is reported delivered from inside the callback, so no frame is left waiting
        // on its transport when the next picture is submitted.
        encoder.completeTransport(frame.streamID, frame.sequence, true);
    });
    encoder.setEnabled(true);
    for (int i = 0; i < count; ++i) {
        // A pts of i*3000 on a 90000 timescale is 30 pictures per second; for example, picture 10
        // has pts 30000, a third of a second.
        encoder.submit(h264test::syntheticPicture(width, height, i), { i * 3000, 90000, true });
        // Waiting after each submit keeps the callback's frames in submission order and finished
        // before the next picture goes in.
        encoder.waitUntilIdle();
    }
    return frames;
}

TEST(KavroH264PreviewInteropTest, EncodedFramesSurviveThePacketAndDecodeCloseToTheSource)
{
    const QUuid project = QUuid::createUuid();
    const QUuid generation = QUuid::createUuid();
    KavroH264PreviewDecoder decoder;
    DecodedFrames decoded;
    decoded.attach(decoder);
    decoder.reset(generation);
    // Tracks the biggest packet seen for 1080p pictures, which is checked against
    // maximumPacketBytes at the end.
    qsizetype largestPacket = 0;
    const auto frames = encodePreview(1920, 1080, 40, [&](const VrelV2H264PreviewFrame& frame) {
        const auto packet = VrelV2H264PreviewFrame::encodePacket(project, frame);
        // An ASSERT inside the lambda returns only from the lambda. A bad packet therefore skips
        // that frame's decode, and the later count checks report it.
        ASSERT_TRUE(packet);
        largestPacket = std::max(largestPacket, packet->size());
        const auto received = VrelV2H264PreviewFrame::decodePacket(*packet);
        ASSERT_TRUE(received);
        EXPECT_EQ(received->projectID, project);
        // The round trip through encodePacket and decodePacket must give back the project and an
        // identical frame.
        EXPECT_EQ(received->frame, frame);
        decoder.decode(received->frame, generation);
    });
    decoder.waitUntilIdle();
    ASSERT_EQ(frames.size(), 40);
    EXPECT_TRUE(decoded.failures.isEmpty()) << decoded.failures.join(QLatin1Char('\n')).toStdString();
    ASSERT_EQ(decoded.byPts.size(), 40u);
    for (int i = 0; i < 40; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].sequence, quint64(i));
        // Over 40 pictures, the test expects key frames only at 0 and 30.
        EXPECT_EQ(frames[i].keyframe, i == 0 || i == 30);
        const PixelBuffer& picture = decoded.byPts.at(i * 3000);
        // The reference picture is regenerated from the same index, and the average luma
        // difference must stay under 3.0.
        EXPECT_LT(h264test::lumaError(h264test::syntheticPicture(1920, 1080, i), picture), 3.0);
    }
    EXPECT_LE(largestPacket, VrelV2H264PreviewFrame::maximumPacketBytes);
}

TEST(KavroH264PreviewInteropTest, StreamsOfAnotherEncoderDecodeAsFfmpegDecodesThem)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("peer.h264"));
    // libx264 is run with no B-frames, a group of 20 and aud=1, so every one of the 45 access
    // units begins with a delimiter.
    const auto made = h264test::run(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=854x480:rate=30", "-frames:v", "45",
            "-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-bf", "0", "-g", "20", "-x264-params", "aud=1",
            "-f", "h264", path });
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray annexB = file.readAll();

    // An Annex B four-byte start code followed by the access unit delimiter's NAL header byte.
    // Splitting at each occurrence gives one access unit per piece.
    const QByteArray delimiter("\x00\x00\x00\x01\x09", 5);
    QList<VrelV2H264PreviewFrame> frames;
    const QUuid stream = QUuid::createUuid();
    // Searching from at + 1 skips the delimiter just found. When no later one exists, next is -1
    // and mid takes the rest of the stream.
    for (qsizetype at = annexB.indexOf(delimiter); at >= 0;) {
        const qsizetype next = annexB.indexOf(delimiter, at + 1);
        const H264AvccAccessUnit unit = h264AnnexBToAvcc(annexB.mid(at, next < 0 ? -1 : next - at));
        VrelV2H264PreviewFrame frame;
        frame.streamID = stream;
        // Sequence and pts are both the frame's index. A timescale of 30 matches the source's
        // rate.
        frame.sequence = quint64(frames.size());
        frame.width = 854;
        frame.height = 480;
        frame.keyframe = unit.hasIdrSlice;
        frame.ptsValue = frames.size();
        frame.ptsTimescale = 30;
        // Only IDR frames carry parameter sets; value(0) yields an empty array if the unit has
        // none.
        if (frame.keyframe)
            frame.parameterSets = { unit.sps.value(0), unit.pps.value(0) };
        frame.avcc = unit.avcc;
        // The streamed index names the first piece that fails isValid.
        ASSERT_TRUE(frame.isValid()) << frames.size();
        frames.append(frame);
        at = next;
    }
    ASSERT_EQ(frames.size(), 45);

    KavroH264PreviewDecoder decoder;
    DecodedFrames decoded;
    decoded.attach(decoder);
    const QUuid generation = QUuid::createUuid();
    decoder.reset(generation);
    for (const auto& frame : frames) {
        decoder.decode(frame, generation);
        // Decoding one frame at a time keeps the decoder's output in step with the reference
        // order.
        decoder.waitUntilIdle();
    }
    EXPECT_TRUE(decoded.failures.isEmpty());
    ASSERT_EQ(decoded.byPts.size(), 45u);

    // ffmpeg's own decode of the same file, written as raw NV12 to stdout, is the reference.
    const auto reference = h264test::run(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "nv12", "-" });
    ASSERT_EQ(reference.exitCode, 0);
    // NV12 is a full luma plane plus interleaved half-size chroma: 854*480 = 409,920 luma bytes
    // plus 204,960 chroma bytes gives 614,880 per frame.
    const qsizetype frameBytes = 854 * 480 * 3 / 2;
    ASSERT_EQ(reference.out.size(), 45 * frameBytes);
    for (int i = 0; i < 45; ++i)
        EXPECT_TRUE(h264test::packedNv12(decoded.byPts.at(i)) == reference.out.mid(i * frameBytes, frameBytes)) << i;
}

// What ffprobe says of the first video stream of a file, as key=value lines.
QMap<QByteArray, QByteArray> probeStream(const QString& path)
{
    // With default=noprint_wrappers=1, ffprobe prints each requested field as a bare key=value
    // line.
    const auto probe = h264test::run(QStringLiteral("ffprobe"),
        { "-hide_banner", "-loglevel", "error", "-select_streams", "v:0", "-show_entries",
            "stream=codec_name,profile,pix_fmt,color_range,color_space,color_primaries,color_transfer", "-of",
            "default=noprint_wrappers=1", path });
    QMap<QByteArray, QByteArray> fields;
    for (const QByteArray& line : probe.out.split('\n')) {
        // Splits at the first '='. Lines without one, or starting with one, are skipped, and
        // values are trimmed of surrounding whitespace.
        const qsizetype equals = line.indexOf('=');
        if (equals > 0)
            fields.insert(line.left(equals), line.mid(equals + 1).trimmed());
    }
    return fields;
}

TEST(KavroH264PreviewInteropTest, StreamIsHighProfileWithItsColourTagged)
{
    // The HD sizes expect bt709 in all three colour fields; 640x360 expects smpte170m.
    const struct {
        int width, height;
        const char* colour;
    } cases[] = {
        { 1280, 720, "bt709" },
        { 1920, 1080, "bt709" },
        { 640, 360, "smpte170m" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        QByteArray annexB;
        const auto frames = encodePreview(c.width, c.height, 12, [&](const VrelV2H264PreviewFrame& frame) {
            // Each frame becomes Annex B with its parameter sets prepended on key frames, so the
            // concatenation is a file ffprobe and ffmpeg can read.
            annexB += h264AvccToAnnexB(frame.avcc, frame.parameterSets);
        });
        ASSERT_EQ(frames.size(), 12);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const QString path = dir.filePath(QStringLiteral("ours.h264"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(annexB);
        // Closing flushes the data before ffprobe opens the file.
        file.close();

        const auto stream = probeStream(path);
        EXPECT_EQ(stream.value("codec_name"), "h264");
        EXPECT_EQ(stream.value("profile"), "High");
        EXPECT_EQ(stream.value("pix_fmt"), "yuv420p");
        // "tv" is limited range.
        EXPECT_EQ(stream.value("color_range"), "tv");
        EXPECT_EQ(stream.value("color_space"), c.colour);
        EXPECT_EQ(stream.value("color_primaries"), c.colour);
        EXPECT_EQ(stream.value("color_transfer"), c.colour);

        // Every frame decodes without a single complaint.
        const auto decoded = h264test::run(QStringLiteral("ffmpeg"),
            { "-nostdin", "-hide_banner", "-loglevel", "error", "-err_detect", "explode", "-i", path, "-f", "null", "-" });
        EXPECT_EQ(decoded.exitCode, 0);
        // With -loglevel error, any decoding complaint appears on stderr, so stderr must be empty
        // as well as the exit code zero.
        EXPECT_TRUE(decoded.err.trimmed().isEmpty()) << decoded.err.constData();
    }
}

// The same frames go both to the decoder and into the Annex B file, so the two decoders see
// identical input.
TEST(KavroH264PreviewInteropTest, OurStreamDecodesInFfmpegAsInOurDecoder)
{
    const QUuid generation = QUuid::createUuid();
    KavroH264PreviewDecoder decoder;
    DecodedFrames decoded;
    decoded.attach(decoder);
    decoder.reset(generation);
    QByteArray annexB;
    const auto frames = encodePreview(1280, 720, 35, [&](const VrelV2H264PreviewFrame& frame) {
        annexB += h264AvccToAnnexB(frame.avcc, frame.parameterSets);
        decoder.decode(frame, generation);
    });
    decoder.waitUntilIdle();
    ASSERT_EQ(decoded.byPts.size(), 35u);

    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("ours.h264"));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(annexB);
    file.close();

    const auto probe = h264test::run(QStringLiteral("ffprobe"),
        { "-hide_banner", "-loglevel", "error", "-show_entries", "frame=key_frame,width,height,pict_type", "-of", "csv=p=0", path });
    ASSERT_EQ(probe.exitCode, 0) << probe.err.constData();
    QList<QByteArray> lines;
    for (const QByteArray& line : probe.out.split('\n')) {
        if (line.count(',') >= 3) // frame lines; side data has lines of its own
            lines.append(line);
    }
    ASSERT_EQ(lines.size(), 35) << probe.out.constData();
    for (int i = 0; i < 35; ++i) {
        SCOPED_TRACE(i);
        const QList<QByteArray> fields = lines[i].trimmed().split(',');
        ASSERT_GE(fields.size(), 4);
        // The key_frame column must follow the encoder's own keyframe flag for each picture.
        EXPECT_EQ(fields[0], frames[i].keyframe ? "1" : "0");
        EXPECT_EQ(fields[1], "1280");
        EXPECT_EQ(fields[2], "720");
        // No picture may be bidirectionally predicted.
        EXPECT_NE(fields[3], "B");
    }

    const auto reference = h264test::run(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "nv12", "-" });
    ASSERT_EQ(reference.exitCode, 0);
    // 1280*720 = 921,600 luma bytes plus half that for chroma gives 1,382,400 bytes per frame.
    const qsizetype frameBytes = 1280 * 720 * 3 / 2;
    ASSERT_EQ(reference.out.size(), 35 * frameBytes);
    for (int i = 0; i < 35; ++i)
        EXPECT_TRUE(h264test::packedNv12(decoded.byPts.at(i * 3000)) == reference.out.mid(i * frameBytes, frameBytes)) << i;
}

} // namespace
} // namespace kavro
