#include "media/H264Bitstream.h"
#include "media/H264Decoder.h"
#include "media/tests/H264TestSupport.h"

#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <gtest/gtest.h>

namespace kavro {
namespace {

QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray out;
    for (int v : values)
        out.append(static_cast<char>(v));
    return out;
}

TEST(H264BitstreamTest, AnnexBBecomesAvccWithParameterSetsTakenOut)
{
    // Leading junk, an AUD, SPS and PPS behind 4-byte codes, an SEI behind a
    // 3-byte code, an IDR slice followed by zero padding, then a second slice.
    const QByteArray annexB = bytes({ 0xAA, 0x00, 0x00, 0x00, 0x01, 0x09, 0xF0, 0x00, 0x00, 0x00, 0x01, 0x67, 0x64, 0x00,
        0x28, 0x00, 0x00, 0x00, 0x01, 0x68, 0xEE, 0x3C, 0x80, 0x00, 0x00, 0x01, 0x06, 0x05, 0x01, 0x80, 0x00, 0x00, 0x01,
        0x65, 0x88, 0x84, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x65, 0x99 });
    const H264AvccAccessUnit unit = h264AnnexBToAvcc(annexB);
    EXPECT_EQ(unit.sps, QList<QByteArray>({ bytes({ 0x67, 0x64, 0x00, 0x28 }) }));
    EXPECT_EQ(unit.pps, QList<QByteArray>({ bytes({ 0x68, 0xEE, 0x3C, 0x80 }) }));
    EXPECT_TRUE(unit.hasIdrSlice);
    EXPECT_EQ(unit.avcc, bytes({ 0, 0, 0, 4, 0x06, 0x05, 0x01, 0x80, 0, 0, 0, 3, 0x65, 0x88, 0x84, 0, 0, 0, 2, 0x65, 0x99 }));

    const auto units = h264AvccNalUnits(unit.avcc);
    ASSERT_TRUE(units);
    EXPECT_EQ(units->size(), 3);
    EXPECT_EQ(h264AvccToAnnexB(unit.avcc, unit.sps + unit.pps),
        bytes({ 0, 0, 0, 1, 0x67, 0x64, 0x00, 0x28, 0, 0, 0, 1, 0x68, 0xEE, 0x3C, 0x80, 0, 0, 0, 1, 0x06, 0x05, 0x01, 0x80, 0,
            0, 0, 1, 0x65, 0x88, 0x84, 0, 0, 0, 1, 0x65, 0x99 }));
}

// The conversion finds start codes by looking for zero bytes; this walks the
// data byte by byte, as the rule says, and the two must agree on any input:
// start codes at either end, runs of zeros, codes split by other bytes.
TEST(H264BitstreamTest, AnnexBConversionAgreesWithAByteByByteWalk)
{
    const auto reference = [](const QByteArray& input) {
        const auto* data = reinterpret_cast<const std::uint8_t*>(input.constData());
        const auto size = static_cast<std::size_t>(input.size());
        const auto startCodeAt = [&](std::size_t i) { return i + 2 < size && data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1; };
        H264AvccAccessUnit unit;
        std::size_t i = 0;
        while (i < size && !startCodeAt(i))
            ++i;
        while (i < size) {
            const std::size_t begin = i + 3;
            std::size_t end = begin;
            while (end < size && !startCodeAt(end))
                ++end;
            std::size_t last = end;
            while (last > begin && data[last - 1] == 0)
                --last;
            if (last > begin) {
                const QByteArray nal(reinterpret_cast<const char*>(data + begin), qsizetype(last - begin));
                const int type = data[begin] & 0x1F;
                if (type == 7) {
                    unit.sps.append(nal);
                } else if (type == 8) {
                    unit.pps.append(nal);
                } else if (type != 9) {
                    unit.hasIdrSlice = unit.hasIdrSlice || type == 5;
                    const auto length = static_cast<std::uint32_t>(nal.size());
                    unit.avcc.append(bytes({ int(length >> 24), int((length >> 16) & 0xFF), int((length >> 8) & 0xFF), int(length & 0xFF) }));
                    unit.avcc.append(nal);
                }
            }
            i = end;
        }
        return unit;
    };

    std::uint32_t seed = 12345;
    const auto next = [&] {
        seed = seed * 1664525U + 1013904223U;
        return seed >> 8;
    };
    // Mostly zeros and ones, so that start codes, near misses and zero runs
    // are common, and NAL headers of every type turn up.
    const int alphabet[] = { 0, 0, 0, 0, 1, 1, 0x65, 0x67, 0x68, 0x09, 0x41, 0x06, 0x03, 0xFF };
    for (int round = 0; round < 4000; ++round) {
        QByteArray input;
        const int length = int(next() % 48);
        for (int i = 0; i < length; ++i)
            input.append(static_cast<char>(alphabet[next() % std::size(alphabet)]));
        SCOPED_TRACE(input.toHex().toStdString());
        const H264AvccAccessUnit expected = reference(input);
        const H264AvccAccessUnit actual = h264AnnexBToAvcc(input);
        ASSERT_EQ(actual.avcc, expected.avcc);
        ASSERT_EQ(actual.sps, expected.sps);
        ASSERT_EQ(actual.pps, expected.pps);
        ASSERT_EQ(actual.hasIdrSlice, expected.hasIdrSlice);
    }
}

TEST(H264BitstreamTest, AnnexBConversionWritesIntoAFreeBufferAndNeverIntoAHeldOne)
{
    const QByteArray first = bytes({ 0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21, 0x40, 0x31, 0x07 });
    const QByteArray second = bytes({ 0, 0, 1, 0x41, 0x9A, 0x02 });
    QByteArray buffer = h264AnnexBToAvcc(first).avcc;
    buffer.reserve(1024);
    const QByteArray expectedFirst(buffer.constData(), buffer.size()); // a copy of its own
    const char* memory = buffer.constData();

    // Held elsewhere (a frame still on its way): the held bytes stay as they are.
    QByteArray held = buffer;
    const H264AvccAccessUnit fresh = h264AnnexBToAvcc(
        reinterpret_cast<const std::uint8_t*>(second.constData()), std::size_t(second.size()), buffer);
    EXPECT_EQ(held, expectedFirst);
    EXPECT_EQ(fresh.avcc, bytes({ 0, 0, 0, 3, 0x41, 0x9A, 0x02 }));
    EXPECT_NE(fresh.avcc.constData(), memory);

    // Free again: the next frame is written into the same memory.
    buffer = QByteArray();
    const H264AvccAccessUnit unit = h264AnnexBToAvcc(
        reinterpret_cast<const std::uint8_t*>(second.constData()), std::size_t(second.size()), std::move(held));
    EXPECT_EQ(unit.avcc, fresh.avcc);
    EXPECT_EQ(unit.avcc.constData(), memory);
}

TEST(H264BitstreamTest, AvccWalkRefusesBrokenLengths)
{
    const struct {
        const char* name;
        QByteArray avcc;
    } cases[] = {
        { "zero length", bytes({ 0, 0, 0, 0, 0x65 }) },
        { "length past the end", bytes({ 0, 0, 0, 3, 0x65, 0x88 }) },
        { "truncated length", bytes({ 0, 0, 0, 1, 0x65, 0, 0 }) },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(h264AvccNalUnits(c.avcc));
        EXPECT_TRUE(h264AvccToAnnexB(c.avcc).isEmpty());
    }
    EXPECT_FALSE(h264SpsPictureSize(bytes({ 0x68, 0x64, 0x00, 0x28 })));
    EXPECT_FALSE(h264SpsPictureSize(bytes({ 0x67, 0x64, 0x00 })));
    EXPECT_FALSE(h264SpsPictureSize(bytes({ 0x67, 0x64, 0x00, 0x28, 0x00 })));
}

// Writes Exp-Golomb coded fields the way an SPS carries them.
class BitWriter {
public:
    void bits(std::uint64_t value, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            m_current = static_cast<std::uint8_t>((m_current << 1) | ((value >> i) & 1));
            if (++m_used == 8) {
                m_bytes.append(static_cast<char>(m_current));
                m_used = 0;
            }
        }
    }
    void ue(std::uint64_t value)
    {
        const std::uint64_t code = value + 1;
        int length = 0;
        while ((code >> length) > 1)
            ++length;
        bits(0, length);
        bits(code, length + 1);
    }
    void se(std::int64_t value) { ue(value > 0 ? std::uint64_t(2 * value - 1) : std::uint64_t(-2 * value)); }
    QByteArray finish()
    {
        bits(1, 1); // stop bit
        while (m_used != 0)
            bits(0, 1);
        return m_bytes;
    }

private:
    QByteArray m_bytes;
    std::uint8_t m_current = 0;
    int m_used = 0;
};

// A High-profile SPS whose first scaling list starts with the given step.
QByteArray spsWithScalingStep(std::int64_t step)
{
    BitWriter w;
    w.bits(0x67, 8);  // NAL header: SPS
    w.bits(100, 8);   // profile_idc: High
    w.bits(0, 8);     // constraint flags
    w.bits(40, 8);    // level
    w.ue(0);          // seq_parameter_set_id
    w.ue(1);          // chroma_format_idc: 4:2:0
    w.ue(0);          // bit depths
    w.ue(0);
    w.bits(0, 1);     // qpprime_y_zero_transform_bypass_flag
    w.bits(1, 1);     // seq_scaling_matrix_present_flag
    w.bits(1, 1);     // list 0 present
    w.se(step);
    for (int j = 1; j < 16; ++j)
        w.se(0);
    for (int i = 1; i < 8; ++i)
        w.bits(0, 1); // lists 1 to 7 absent
    w.ue(0);          // log2_max_frame_num_minus4
    w.ue(2);          // pic_order_cnt_type
    w.ue(1);          // max_num_ref_frames
    w.bits(0, 1);     // gaps_in_frame_num_value_allowed_flag
    w.ue(39);         // width in macroblocks - 1: 640
    w.ue(22);         // height in map units - 1: 368
    w.bits(1, 1);     // frame_mbs_only_flag
    w.bits(1, 1);     // direct_8x8_inference_flag
    w.bits(1, 1);     // frame_cropping_flag
    w.ue(0);
    w.ue(0);
    w.ue(0);
    w.ue(4);          // 8 rows cropped: 360
    w.bits(0, 1);     // vui_parameters_present_flag
    return w.finish();
}

TEST(H264BitstreamTest, ScalingStepsOutsideTheirRangeAreRefused)
{
    // Steps a valid stream may carry are read past.
    for (const std::int64_t step : { -128, -1, 0, 127 }) {
        SCOPED_TRACE(step);
        EXPECT_EQ(h264SpsPictureSize(spsWithScalingStep(step)), (H264PictureSize { 640, 360 }));
    }
    // Steps no encoder writes, up to the largest a 32-bit code can hold,
    // make the SPS unreadable instead of overflowing the sum of steps.
    for (const std::int64_t step : { std::int64_t(128), std::int64_t(-129), std::int64_t(2'147'483'647), std::int64_t(-2'147'483'647) }) {
        SCOPED_TRACE(step);
        EXPECT_FALSE(h264SpsPictureSize(spsWithScalingStep(step)));
    }
}

// Streams written by the ffmpeg command line, with features our own encoder
// never uses, so the SPS reader and the decoder meet a peer we did not write.
struct PeerStream {
    const char* name;
    int width;
    int height;
    QStringList options;
    bool compareChroma = true; // false where ffmpeg's own chroma conversion is not ours
};

class H264PeerStreamTest : public ::testing::TestWithParam<PeerStream> {};

TEST_P(H264PeerStreamTest, ParameterSetsAndPicturesMatchFfmpeg)
{
    const PeerStream& stream = GetParam();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = dir.filePath(QStringLiteral("peer.h264"));
    const QString size = QString::number(stream.width) + QLatin1Char('x') + QString::number(stream.height);
    QStringList arguments { "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=30",
        "-frames:v", "8", "-c:v", "libx264", "-bf", "0" };
    arguments += stream.options;
    arguments += { "-f", "h264", path };
    const auto made = h264test::run(QStringLiteral("ffmpeg"), arguments);
    ASSERT_EQ(made.exitCode, 0) << made.err.constData();

    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray annexB = file.readAll();

    // Access units end where the next access-unit delimiter begins.
    QList<QByteArray> accessUnits;
    const QByteArray delimiter("\x00\x00\x00\x01\x09", 5);
    qsizetype at = annexB.indexOf(delimiter);
    while (at >= 0) {
        const qsizetype next = annexB.indexOf(delimiter, at + 1);
        accessUnits.append(annexB.mid(at, next < 0 ? -1 : next - at));
        at = next;
    }
    ASSERT_EQ(accessUnits.size(), 8);

    const H264AvccAccessUnit first = h264AnnexBToAvcc(accessUnits[0]);
    ASSERT_EQ(first.sps.size(), 1);
    ASSERT_EQ(first.pps.size(), 1);
    EXPECT_TRUE(first.hasIdrSlice);
    const auto pictureSize = h264SpsPictureSize(first.sps[0]);
    ASSERT_TRUE(pictureSize);
    EXPECT_EQ(*pictureSize, (H264PictureSize { stream.width, stream.height }));

    const auto reference = h264test::run(QStringLiteral("ffmpeg"),
        { "-hide_banner", "-loglevel", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "nv12", "-" });
    ASSERT_EQ(reference.exitCode, 0) << reference.err.constData();

    auto decoder = H264Decoder::open(first.sps[0], first.pps[0]);
    ASSERT_TRUE(decoder);
    const qsizetype lumaBytes = qsizetype(stream.width) * stream.height;
    const qsizetype frameBytes = lumaBytes + qsizetype(2 * ((stream.width + 1) / 2)) * ((stream.height + 1) / 2);
    ASSERT_EQ(reference.out.size(), frameBytes * accessUnits.size());
    for (qsizetype i = 0; i < accessUnits.size(); ++i) {
        SCOPED_TRACE(i);
        PixelBuffer picture;
        ASSERT_EQ(decoder->decode(h264AnnexBToAvcc(accessUnits[i]).avcc, picture), 0);
        ASSERT_EQ(picture.width(), stream.width);
        ASSERT_EQ(picture.height(), stream.height);
        const QByteArray ours = h264test::packedNv12(picture);
        const QByteArray theirs = reference.out.mid(i * frameBytes, frameBytes);
        const qsizetype compared = stream.compareChroma ? frameBytes : lumaBytes;
        EXPECT_TRUE(ours.left(compared) == theirs.left(compared)) << "decoded picture differs from ffmpeg's";
    }
}

INSTANTIATE_TEST_SUITE_P(Streams, H264PeerStreamTest,
    ::testing::Values(PeerStream { "high", 1920, 1080, { "-profile:v", "high", "-x264-params", "aud=1" } },
        PeerStream { "baseline", 176, 144, { "-profile:v", "baseline", "-x264-params", "aud=1" } },
        PeerStream { "scalingMatrices", 640, 360, { "-preset", "medium", "-x264-params", "aud=1:cqm=jvt:ref=3" } },
        PeerStream { "cropped", 322, 198, { "-x264-params", "aud=1" } },
        PeerStream { "chroma444", 324, 196, { "-pix_fmt", "yuv444p", "-x264-params", "aud=1" }, false },
        PeerStream { "interlaced", 720, 576, { "-flags", "+ildct", "-x264-params", "aud=1:interlaced=1" } },
        PeerStream { "slices", 1280, 720, { "-tune", "zerolatency", "-x264-params", "aud=1:slices=4" } }),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
} // namespace kavro
