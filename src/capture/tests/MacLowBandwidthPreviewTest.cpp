// The remote-preview tap with the real preview encoders: pacing, the two
// paths, upright pictures, info de-duplication, the byte budget and the
// transport of H.264 frames nobody receives.
#include "capture/MacLowBandwidthPreview.h"

#include "testing/MovieInspection.h"
#include "testing/SyntheticLiveSource.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtEndian>
#include <QtGui/QImage>
#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <random>

namespace kavro {
namespace {

using testing::SyntheticLiveSettings;
using testing::SyntheticLiveSource;

// Everything the tap delivered, in order.
struct Received {
    // Each callback and the locked readers take this mutex before touching the lists, so a
    // delivery and a check never change or read them at the same moment.
    std::mutex mutex;
    // One entry per delivery in arrival order, which lets a test compare the exact sequence of
    // info, JPEG and H.264 callbacks.
    QStringList log;   // "info", "jpeg", "h264"
    QList<QByteArray> jpegs;
    QList<KavroCameraPreviewInfo> infos;
    QList<VrelV2H264PreviewFrame> h264;
    // Only the latest diagnostics value is kept, and clear() leaves it as it is.
    KavroH264PreviewDiagnostics diagnostics;

    // Builds callbacks that record into this object; with h264Consumer false, onH264Frame stays
    // unset, which gives a tap that has no H.264 receiver.
    MacLowBandwidthPreview::Callbacks callbacks(MacLowBandwidthPreview& tap, bool h264Consumer)
    {
        MacLowBandwidthPreview::Callbacks callbacks;
        callbacks.onFrame = [this](const QByteArray& jpeg) {
            std::lock_guard lock(mutex);
            log.append(QStringLiteral("jpeg"));
            jpegs.append(jpeg);
        };
        callbacks.onInfo = [this](const KavroCameraPreviewInfo& info) {
            std::lock_guard lock(mutex);
            log.append(QStringLiteral("info"));
            infos.append(info);
        };
        callbacks.onH264Diagnostics = [this](const KavroH264PreviewDiagnostics& value) {
            std::lock_guard lock(mutex);
            diagnostics = value;
        };
        if (h264Consumer) {
            // The tap is captured by reference, so it must outlive these callbacks.
            callbacks.onH264Frame = [this, &tap](const VrelV2H264PreviewFrame& frame) {
                {
                    std::lock_guard lock(mutex);
                    log.append(QStringLiteral("h264"));
                    h264.append(frame);
                }
                // Every recorded frame is acknowledged as delivered, and only after the lock is
                // released, so a callback that completeTransport may run at once does not wait on
                // this non-recursive mutex.
                tap.completeTransport(frame.streamID, frame.sequence, true);
            };
        }
        return callbacks;
    }
    void clear()
    {
        std::lock_guard lock(mutex);
        log.clear();
        jpegs.clear();
        infos.clear();
        h264.clear();
    }
    // Counts log entries equal to kind, such as "jpeg"; kind is read as Latin-1.
    qsizetype count(const char* kind)
    {
        std::lock_guard lock(mutex);
        return log.count(QString::fromLatin1(kind));
    }
};

// Hands the tap one picture and waits until it is handled, so that no
// picture is dropped for arriving while another is in hand.
void offer(MacLowBandwidthPreview& tap, const QVideoFrame& frame)
{
    tap.captureOutput(frame);
    tap.waitUntilIdle();
}

// Returns the frame with its start time in microseconds, so 1.5 s becomes 1500000.
QVideoFrame at(QVideoFrame frame, double seconds)
{
    frame.setStartTime(qint64(seconds * 1e6));
    return frame;
}

// The seeded generator gives the same bytes for the same seed, and random pixels make a picture
// that compresses poorly.
QVideoFrame noise(QSize size, unsigned seed)
{
    QVideoFrame frame(QVideoFrameFormat(size, QVideoFrameFormat::Format_NV12));
    // EXPECT rather than ASSERT, because this function returns a value and gtest's ASSERT needs a
    // void function.
    EXPECT_TRUE(frame.map(QVideoFrame::WriteOnly));
    std::mt19937 random(seed);
    // Plane 0 is luma at full height and plane 1 is interleaved chroma at half height; each row of
    // both planes holds width bytes, because NV12 stores chroma as pairs at half horizontal
    // resolution.
    for (int plane = 0; plane < 2; ++plane) {
        const int rows = plane == 0 ? size.height() : size.height() / 2;
        for (int y = 0; y < rows; ++y) {
            uchar* row = frame.bits(plane) + y * frame.bytesPerLine(plane);
            for (int x = 0; x < size.width(); ++x)
                row[x] = uchar(random());
        }
    }
    frame.unmap();
    return frame;
}

TEST(MacLowBandwidthPreview, PacesSixtyPicturesASecondToThirtyUprightOnBothPaths)
{
    struct Case {
        const char* codec;
        QVideoFrameFormat::PixelFormat format;
    };
    const Case cases[] = {
        {"jpeg", QVideoFrameFormat::Format_NV12},
        {"jpeg", QVideoFrameFormat::Format_BGRA8888},
        {"h264", QVideoFrameFormat::Format_NV12},
        {"h264", QVideoFrameFormat::Format_BGRA8888},
    };
    // Each codec is run with both camera pixel formats, and each case gets a fresh tap.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.codec) + (c.format == QVideoFrameFormat::Format_NV12 ? " NV12" : " BGRA"));
        MacLowBandwidthPreview tap;
        Received received;
        // With a consumer set, each H.264 frame is acknowledged, so the encoder is never held up.
        tap.setCallbacks(received.callbacks(tap, true));
        SyntheticLiveSettings live;
        live.frameRate = 60;
        live.pixelFormat = c.format;
        const SyntheticLiveSource camera(live);

        // Off: nothing reaches either path.
        for (int i = 0; i < 10; ++i)
            offer(tap, camera.videoFrame(i));
        EXPECT_TRUE(received.log.isEmpty());

        // The codec string names the path and is also the log entry counted below.
        tap.setEnabled(true, QString::fromLatin1(c.codec));
        for (int i = 10; i < 130; ++i)   // two seconds at 60 a second
            offer(tap, camera.videoFrame(i));
        const qsizetype produced = received.count(c.codec);
        // 120 pictures over two seconds, paced to 30 a second, give at most 60; the lower bound
        // allows for a couple lost at the edges of the cadence.
        EXPECT_LE(produced, 60);
        EXPECT_GE(produced, 58);
        // offer() waits for each picture, so none may arrive while another is in hand.
        EXPECT_EQ(tap.droppedWhileBusy(), 0);

        // The lock is held until the end of this iteration, while the delivered data is inspected.
        std::lock_guard lock(received.mutex);
        if (QLatin1String(c.codec) == QLatin1String("jpeg")) {
            ASSERT_FALSE(received.jpegs.isEmpty());
            EXPECT_EQ(received.log.first(), QStringLiteral("info")) << "the info comes before the first frame";
            EXPECT_EQ(received.infos.size(), 1);
            const QImage image = QImage::fromData(received.jpegs.first(), "JPEG");
            ASSERT_EQ(image.size(), QSize(240, 320)) << "portrait turns the picture a quarter";
            // The camera's top-left red corner is the top-right one after a clockwise quarter turn.
            const QColor corner = image.pixelColor(232, 8);
            EXPECT_GT(corner.red(), 150);
            EXPECT_LT(corner.green(), 100);
            EXPECT_LT(corner.blue(), 100);
            // The camera's other top corner is not red: its red exceeds its green by less than 50.
            EXPECT_LT(image.pixelColor(8, 8).red() - image.pixelColor(8, 8).green(), 50);
        } else {
            ASSERT_FALSE(received.h264.isEmpty());
            // The H.264 path turns the picture too: 320x240 landscape becomes 240x320.
            EXPECT_EQ(QSize(received.h264.first().width, received.h264.first().height), QSize(240, 320));
            EXPECT_TRUE(received.h264.first().keyframe);
            // A timescale of 1000000 matches the microsecond start times set on the frames.
            EXPECT_EQ(received.h264.first().ptsTimescale, 1000000);
        }
    }
}

TEST(MacLowBandwidthPreview, PicturesWithoutTimeOrPixelsOrOfRefusedSizeAreDroppedSilently)
{
    MacLowBandwidthPreview tap;
    // Landscape leaves the picture unturned, so 320x240 is expected at the end.
    tap.setOrientation(KavroRecordingOrientation::landscape);
    Received received;
    tap.setCallbacks(received.callbacks(tap, true));
    tap.setEnabled(true, QStringLiteral("jpeg"));
    const SyntheticLiveSource camera;

    QVideoFrame untimed = camera.videoFrame(0);
    // A start time of -1 marks the picture as untimed.
    untimed.setStartTime(-1);
    offer(tap, untimed);
    // An empty QVideoFrame has no pixels to read.
    offer(tap, at(QVideoFrame(), 0.1));
    // A width of 8200 is a size the tap refuses.
    offer(tap, at(QVideoFrame(QVideoFrameFormat(QSize(8200, 16), QVideoFrameFormat::Format_NV12)), 0.2));
    // Not even the info is sent for any of these three.
    EXPECT_TRUE(received.log.isEmpty());

    // An untimed picture left the pacing alone: the next timed one goes out.
    offer(tap, at(camera.videoFrame(1), 0.3));
    EXPECT_EQ(received.log, (QStringList{QStringLiteral("info"), QStringLiteral("jpeg")}));
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(QImage::fromData(received.jpegs.first(), "JPEG").size(), QSize(320, 240));
    EXPECT_EQ(received.infos.first().width, 320);
    EXPECT_EQ(received.infos.first().height, 240);
}

TEST(MacLowBandwidthPreview, SwitchingCodecsMovesThePathAndEverySwitchDeliversTheInfoAgain)
{
    MacLowBandwidthPreview tap;
    Received received;
    tap.setCallbacks(received.callbacks(tap, true));
    const SyntheticLiveSource camera;

    // H.264 goes first, so the switch below must move the output to the JPEG path.
    tap.setEnabled(true, QStringLiteral("h264"));
    offer(tap, at(camera.videoFrame(0), 1.0));
    EXPECT_EQ(received.count("h264"), 1);
    EXPECT_EQ(received.count("jpeg"), 0);

    // Clears the lists only, so the checks below see what followed the switch.
    received.clear();
    tap.setEnabled(true, QStringLiteral("jpeg"));
    offer(tap, at(camera.videoFrame(1), 1.1));
    offer(tap, at(camera.videoFrame(2), 1.2));
    // The info comes again before the first JPEG, and the picture at 1.2 s is admitted because it
    // is 0.1 s after the last one, more than 1/30 s.
    EXPECT_EQ(received.log, (QStringList{QStringLiteral("info"), QStringLiteral("jpeg"), QStringLiteral("jpeg")}));

    // The same codec again restarts the pacing and the remembered info.
    tap.setEnabled(true, QStringLiteral("jpeg"));
    offer(tap, at(camera.videoFrame(3), 0.5));   // an earlier time is admitted by a new cadence
    EXPECT_EQ(received.log, (QStringList{QStringLiteral("info"), QStringLiteral("jpeg"), QStringLiteral("jpeg"),
                                         QStringLiteral("info"), QStringLiteral("jpeg")}));
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.infos.size(), 2);
    // Same camera and size give an equal info, and it is delivered again anyway.
    EXPECT_EQ(received.infos[0], received.infos[1]);
    EXPECT_EQ(received.h264.size(), 0);
}

TEST(MacLowBandwidthPreview, AnOverBudgetPictureGivesTheBudgetInfoOnceThenAGoodOneItsOwn)
{
    MacLowBandwidthPreview tap;
    // Landscape keeps the 1920x1080 noise unturned.
    tap.setOrientation(KavroRecordingOrientation::landscape);
    Received received;
    tap.setCallbacks(received.callbacks(tap, true));
    tap.setEnabled(true, QStringLiteral("jpeg"));

    // Full HD noise exceeds the byte budget, so no JPEG goes out.
    offer(tap, at(noise(QSize(1920, 1080), 1), 1.0));
    // A second over-budget picture repeats nothing: the budget info was already sent.
    offer(tap, at(noise(QSize(1920, 1080), 2), 1.1));
    // The budget info has zero width and height, fullHD false and a message in place of a picture.
    const KavroCameraPreviewInfo budget{0, 0, false,
                                        QStringLiteral("Full HD preview frame exceeded its bounded connection budget. "
                                                       "The original recording is unaffected.")};
    {
        std::lock_guard lock(received.mutex);
        EXPECT_EQ(received.log, QStringList{QStringLiteral("info")});
        ASSERT_EQ(received.infos.size(), 1);
        EXPECT_EQ(received.infos[0], budget);
    }

    SyntheticLiveSettings live;
    live.size = QSize(1920, 1080);
    // The synthetic picture at the same size fits the budget, so its own info replaces the budget
    // one and a JPEG follows.
    offer(tap, at(SyntheticLiveSource(live).videoFrame(0), 1.2));
    std::lock_guard lock(received.mutex);
    EXPECT_EQ(received.log, (QStringList{QStringLiteral("info"), QStringLiteral("info"), QStringLiteral("jpeg")}));
    ASSERT_EQ(received.infos.size(), 2);
    EXPECT_EQ(received.infos[1].width, 1920);
    EXPECT_EQ(received.infos[1].height, 1080);
    // 1920x1080 is reported with fullHD set.
    EXPECT_TRUE(received.infos[1].fullHD);
}

TEST(MacLowBandwidthPreview, WithoutAnH264ConsumerTheEncoderKeepsProducingKeyFrames)
{
    MacLowBandwidthPreview tap;
    Received received;
    // No onH264Frame: each encoded frame finds no receiver.
    tap.setCallbacks(received.callbacks(tap, false));
    tap.setEnabled(true, QStringLiteral("h264"));
    const SyntheticLiveSource camera;
    // Five frames 0.1 s apart, each admitted by the pacing.
    for (int i = 0; i < 5; ++i)
        offer(tap, at(camera.videoFrame(i), 1.0 + 0.1 * i));
    // Each frame nobody took was completed as not delivered: the encoder went
    // on (five sequence numbers used) and the next frame is a key frame.
    tap.setCallbacks(received.callbacks(tap, true));
    offer(tap, at(camera.videoFrame(5), 1.5));
    offer(tap, at(camera.videoFrame(6), 1.6));
    std::lock_guard lock(received.mutex);
    ASSERT_EQ(received.h264.size(), 2);
    EXPECT_TRUE(received.h264[0].keyframe);
    // The frame after the key frame is a plain delta frame once it is acknowledged.
    EXPECT_FALSE(received.h264[1].keyframe);
    EXPECT_EQ(received.h264[0].sequence, 5u) << "a frame nobody took held the encoder up";
    EXPECT_EQ(received.h264[1].sequence, 6u);
}

TEST(MacLowBandwidthPreview, PureColoursKeepTheirValuesWithTheMatrixTheStreamIsTaggedWith)
{
    // Red, green and blue values of the flat test picture, also the expected decoded means.
    const std::array<int, 3> colour{200, 40, 40};
    for (const QSize size : {QSize(1280, 720), QSize(640, 480)}) {
        SCOPED_TRACE(size.width());
        MacLowBandwidthPreview tap;
        Received received;
        tap.setCallbacks(received.callbacks(tap, true));
        tap.setEnabled(true, QStringLiteral("h264"));
        const QVideoFrame frame = testing::pureColourFrame(size, colour[0], colour[1], colour[2]);
        // Three frames, the first of which must be the key frame.
        for (int i = 0; i < 3; ++i)
            offer(tap, at(frame, 1.0 + 0.1 * i));

        // The key frame as a raw H.264 stream, decoded by ffmpeg.
        QByteArray stream;
        {
            std::lock_guard lock(received.mutex);
            ASSERT_FALSE(received.h264.isEmpty());
            const VrelV2H264PreviewFrame& key = received.h264.first();
            ASSERT_TRUE(key.keyframe);
            // The Annex B start code that precedes each NAL unit in a raw H.264 stream.
            const QByteArray startCode("\x00\x00\x00\x01", 4);
            // The parameter sets go first, so the decoder can set itself up before the picture
            // data.
            for (const QByteArray& parameterSet : key.parameterSets)
                stream += startCode + parameterSet;
            // The avcc data is a run of NAL units, each behind a 4-byte big-endian length, so 00
            // 00 00 10 means 16 bytes follow and the offset moves on by 20; the loop stops when
            // fewer than 4 bytes are left.
            for (qsizetype at = 0; at + 4 <= key.avcc.size();) {
                const qsizetype length = qFromBigEndian<quint32>(key.avcc.constData() + at);
                stream += startCode + key.avcc.mid(at + 4, length);
                at += 4 + length;
            }
        }
        // The temporary folder and the file in it are removed when the folder goes out of scope.
        QTemporaryDir folder;
        const QString file = folder.filePath(QStringLiteral("key.h264"));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(stream);
        out.close();
        const auto decoded = testing::meanColourOfFirstPicture(file, QStringLiteral("h264"));
        ASSERT_TRUE(decoded.has_value());
        for (int channel = 0; channel < 3; ++channel)
            EXPECT_NEAR((*decoded)[size_t(channel)], colour[size_t(channel)], 4) << "channel " << channel;
    }
}

} // namespace
} // namespace kavro
