/*
 * Checks the H.264 preview frame rules, its binary packet format, the cursor that reads packets,
 * the admission state that decides which frames a viewer may take, and the JPEG preview packet.
 * Helpers build one valid key frame and one valid delta frame. Each table test starts from a fresh
 * copy, applies one change, and checks the result, so that change alone decides the outcome. The
 * admission tests feed frames in sequence and check the outcome and the stored project, stream,
 * sequence and size after each call, because each answer depends on the frames accepted before it.
 */
#include "protocol/JPEGPreviewPacket.h"
#include "protocol/VrelV2H264PreviewAdmission.h"
#include "protocol/VrelV2H264PreviewFrame.h"

#include <gtest/gtest.h>

#include <functional>

using namespace kavro;

namespace {

using Outcome = VrelV2H264PreviewAdmission::Outcome;
using Frame = VrelV2H264PreviewFrame;

// Builds one NAL unit from a header byte followed by `payload` filler bytes, so its size is
// payload + 1; nal(0x67, 8) is 9 bytes.
QByteArray nal(quint8 header, qsizetype payload = 3)
{
    QByteArray unit(1, static_cast<char>(header));
    unit.append(QByteArray(payload, '\x11'));
    return unit;
}

// Frames units in AVCC form, with a four-byte big-endian length before each unit. For example,
// {nal(0x06), nal(0x65, 100)} becomes 4+4 plus 4+101, which is 113 bytes.
QByteArray lengthPrefixed(const QList<QByteArray>& units)
{
    QByteArray out;
    for (const QByteArray& unit : units) {
        const quint32 length = static_cast<quint32>(unit.size());
        out.append(static_cast<char>(length >> 24));
        out.append(static_cast<char>(length >> 16));
        out.append(static_cast<char>(length >> 8));
        out.append(static_cast<char>(length));
        out.append(unit);
    }
    return out;
}

const QUuid kProject = QUuid::fromString(QStringLiteral("6f1c2a4e-0b7d-4c55-9a3e-1d2f3a4b5c6d"));
const QUuid kStream = QUuid::fromString(QStringLiteral("11111111-2222-3333-4444-555555555555"));

// Valid key frame. Its two parameter sets have header bytes carrying H.264 types 7 then 8 (SPS
// then PPS, as the table rows call them). Its AVCC body is an SEI unit (type 6) followed by an IDR
// slice (type 5) of 113 bytes in all.
Frame keyFrame(quint64 sequence = 0, const QUuid& stream = kStream, qint32 width = 640, qint32 height = 360)
{
    Frame f;
    f.streamID = stream;
    f.sequence = sequence;
    f.width = width;
    f.height = height;
    f.keyframe = true;
    f.ptsValue = 1000;
    f.ptsTimescale = 600;
    f.parameterSets = { nal(0x67, 8), nal(0x68, 4) };
    f.avcc = lengthPrefixed({ nal(0x06), nal(0x65, 100) });
    return f;
}

// Copies the key frame's stream, sequence, size and pts, then turns it into a valid delta: no
// parameter sets and one non-IDR slice (type 1) of 51 bytes.
Frame deltaFrame(quint64 sequence, const QUuid& stream = kStream, qint32 width = 640, qint32 height = 360)
{
    Frame f = keyFrame(sequence, stream, width, height);
    f.keyframe = false;
    f.parameterSets.clear();
    f.avcc = lengthPrefixed({ nal(0x41, 50) });
    return f;
}

// Writes the low `count` bytes of value in big-endian order at offset. It overwrites in place and
// never grows the packet, which lets tests forge single header fields.
void putBigEndian(QByteArray& packet, qsizetype offset, quint64 value, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        packet[offset + i] = static_cast<char>(value & 0xFF);
        value >>= 8;
    }
}

} // namespace

TEST(H264PreviewFrame, ValidityRules)
{
    struct Case {
        const char* name;
        std::function<void(Frame&)> change;
        bool valid;
    };
    // Both sides of each inclusive limit are tested: width 4096, timescale 1e9, and parameter-set
    // size 8192 (nal(0x67, 8191) is 8192 bytes). Byte 0x27 keeps SPS type 7 with different high
    // bits, while 0xE7 sets the forbidden top bit.
    const QList<Case> cases {
        { "key frame as built", [](Frame&) {}, true },
        { "width 4096", [](Frame& f) { f.width = 4096; }, true },
        { "width 4097", [](Frame& f) { f.width = 4097; }, false },
        { "height 0", [](Frame& f) { f.height = 0; }, false },
        { "negative pts", [](Frame& f) { f.ptsValue = -1; }, false },
        { "pts 0", [](Frame& f) { f.ptsValue = 0; }, true },
        { "timescale 0", [](Frame& f) { f.ptsTimescale = 0; }, false },
        { "timescale 1e9", [](Frame& f) { f.ptsTimescale = 1'000'000'000; }, true },
        { "timescale 1e9+1", [](Frame& f) { f.ptsTimescale = 1'000'000'001; }, false },
        { "key frame without parameter sets", [](Frame& f) { f.parameterSets.clear(); }, false },
        { "key frame with one parameter set", [](Frame& f) { f.parameterSets.removeLast(); }, false },
        { "SPS 0x27 accepted", [](Frame& f) { f.parameterSets[0][0] = '\x27'; }, true },
        { "SPS forbidden bit 0xE7", [](Frame& f) { f.parameterSets[0][0] = '\xE7'; }, false },
        { "SPS and PPS swapped", [](Frame& f) { std::swap(f.parameterSets[0], f.parameterSets[1]); }, false },
        { "empty PPS", [](Frame& f) { f.parameterSets[1].clear(); }, false },
        { "SPS of 8192 bytes", [](Frame& f) { f.parameterSets[0] = nal(0x67, 8191); }, true },
        { "SPS of 8193 bytes", [](Frame& f) { f.parameterSets[0] = nal(0x67, 8192); }, false },
        { "empty avcc", [](Frame& f) { f.avcc.clear(); }, false },
        { "unit of length 0", [](Frame& f) { f.avcc.append(QByteArray(4, '\0')); }, false },
        { "unit running past the end", [](Frame& f) { f.avcc.chop(1); }, false },
        { "3 stray bytes after the last unit", [](Frame& f) { f.avcc.append("\0\0\1", 3); }, false },
        { "unit of type 0", [](Frame& f) { f.avcc.append(lengthPrefixed({ nal(0x00) })); }, false },
        { "unit of type 24", [](Frame& f) { f.avcc.append(lengthPrefixed({ nal(0x18) })); }, false },
        { "unit with forbidden bit", [](Frame& f) { f.avcc.append(lengthPrefixed({ nal(0x81) })); }, false },
        { "key frame without IDR unit", [](Frame& f) { f.avcc = lengthPrefixed({ nal(0x41) }); }, false },
        { "only SEI", [](Frame& f) { f.avcc = lengthPrefixed({ nal(0x06) }); }, false },
        { "delta frame carrying SPS",
            [](Frame& f) {
                // Keeps the key frame's SPS and PPS while the body becomes a plain slice, so only
                // the parameter sets make this delta invalid.
                f.keyframe = false;
                f.avcc = lengthPrefixed({ nal(0x41) });
            },
            false },
        { "delta frame with IDR unit",
            [](Frame& f) {
                // Drops the parameter sets but keeps the IDR body, so only the IDR unit makes this
                // delta invalid.
                f.keyframe = false;
                f.parameterSets.clear();
            },
            false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh frame for each row keeps one row's change from carrying into the next row.
        Frame f = keyFrame();
        c.change(f);
        EXPECT_EQ(f.isValid(), c.valid);
    }
    // The table never builds the delta helper's own output, so this line checks it separately.
    EXPECT_TRUE(deltaFrame(1).isValid());
}

TEST(H264PreviewFrame, UnitCountLimit)
{
    // Each unit is a bare header byte plus its prefix, 5 bytes. 513 units total only 2,565 bytes,
    // so the refusal comes from the 512-unit count and not from size.
    for (const int count : { 512, 513 }) {
        SCOPED_TRACE(count);
        Frame f = deltaFrame(1);
        QList<QByteArray> units(count, nal(0x41, 0));
        f.avcc = lengthPrefixed(units);
        EXPECT_EQ(f.isValid(), count == 512);
    }
}

TEST(H264PreviewFrame, PacketRoundTripAndLayout)
{
    const Frame frame = keyFrame(77);
    const auto packet = Frame::encodePacket(kProject, frame);
    ASSERT_TRUE(packet);
    // Layout traced from this frame: a 90-byte header, then the 9-byte SPS, the 5-byte PPS and the
    // 113-byte AVCC body. Header bytes 0-35 hold the project ID as upper-case UUID text, 36 the
    // version, 37-52 the stream ID in RFC 4122 order, 53-60 the sequence (77 = 0x4d), 61-68 the
    // width and height (640 = 0x280, 360 = 0x168), 69 the key-frame flag, and 82-89 the SPS, PPS
    // and AVCC lengths (9, 5, 0x71).
    EXPECT_EQ(packet->size(), 90 + 9 + 5 + frame.avcc.size());
    EXPECT_EQ(packet->left(36), QByteArray("6F1C2A4E-0B7D-4C55-9A3E-1D2F3A4B5C6D"));
    EXPECT_EQ(packet->at(36), 1);
    EXPECT_EQ(packet->mid(37, 16), kStream.toRfc4122());
    EXPECT_EQ(packet->mid(53, 8), QByteArray::fromHex("000000000000004d"));
    EXPECT_EQ(packet->mid(61, 8), QByteArray::fromHex("0000028000000168"));
    EXPECT_EQ(packet->at(69), 1);
    EXPECT_EQ(packet->mid(82, 8), QByteArray::fromHex("0009000500000071"));

    const auto decoded = Frame::decodePacket(*packet);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->projectID, kProject);
    EXPECT_EQ(decoded->frame, frame);

    // Identifier text in lower case must decode to the same project, even though the encoder wrote
    // upper case here.
    QByteArray lower = *packet;
    lower.replace(0, 36, lower.left(36).toLower());
    const auto fromLower = Frame::decodePacket(lower);
    ASSERT_TRUE(fromLower);
    EXPECT_EQ(fromLower->projectID, kProject);

    const auto delta = Frame::encodePacket(kProject, deltaFrame(78));
    ASSERT_TRUE(delta);
    const auto decodedDelta = Frame::decodePacket(*delta);
    ASSERT_TRUE(decodedDelta);
    // A delta's absent parameter sets must read back as an empty list, not as two empty entries.
    // Otherwise the equality below would fail.
    EXPECT_TRUE(decodedDelta->frame.parameterSets.isEmpty());
    EXPECT_EQ(decodedDelta->frame, deltaFrame(78));

    // encodePacket gives no packet for a frame that fails isValid.
    Frame invalid = frame;
    invalid.width = 0;
    EXPECT_FALSE(Frame::encodePacket(kProject, invalid));
}

TEST(H264PreviewFrame, PacketReadingRefusals)
{
    // The row offsets assume keyFrame(3) has the same 9- and 5-byte parameter sets. The assertion
    // stops the rows from quietly hitting the wrong bytes if the helper's sizes change.
    const QByteArray good = *Frame::encodePacket(kProject, keyFrame(3));
    ASSERT_EQ(good.mid(82, 4), QByteArray::fromHex("00090005")) << "SPS and PPS lengths the rows below rely on";
    struct Case {
        const char* name;
        std::function<void(QByteArray&)> change;
    };
    // Each row breaks one thing in a copy of a good packet. 89 bytes is one short of the header,
    // 540,763 is one past the largest packet, and 8193 and 524,289 are one past the SPS/PPS and
    // AVCC limits. The top-bit rows would read as a negative width or pts if taken as signed.
    const QList<Case> cases {
        { "89 bytes", [](QByteArray& p) { p = p.left(89); } },
        { "540,763 bytes", [](QByteArray& p) { p.append(QByteArray(540'763 - p.size(), '\0')); } },
        { "identifier not a UUID", [](QByteArray& p) { p[8] = 'x'; } },
        { "identifier with braces", [](QByteArray& p) { p[0] = '{'; } },
        { "identifier with non-ASCII byte", [](QByteArray& p) { p[3] = '\xC3'; } },
        { "version 2", [](QByteArray& p) { p[36] = 2; } },
        { "key-frame byte 2", [](QByteArray& p) { p[69] = 2; } },
        { "SPS length 8193", [](QByteArray& p) { putBigEndian(p, 82, 8193, 2); } },
        { "PPS length 8193", [](QByteArray& p) { putBigEndian(p, 84, 8193, 2); } },
        { "AVCC length 524,289", [](QByteArray& p) { putBigEndian(p, 86, 524'289, 4); } },
        { "one trailing byte", [](QByteArray& p) { p.append('\0'); } },
        { "one byte missing", [](QByteArray& p) { p.chop(1); } },
        { "AVCC length beyond the packet", [](QByteArray& p) { putBigEndian(p, 86, 0xFFFFFFFF, 4); } },
        { "width with top bit set", [](QByteArray& p) { putBigEndian(p, 61, 2'147'483'648u, 4); } },
        { "pts with top bit set", [](QByteArray& p) { putBigEndian(p, 70, 0x8000000000000000ull, 8); } },
        { "key frame byte 0 with parameter sets", [](QByteArray& p) { p[69] = 0; } },
        // The 9-byte SPS starts at 90, the 5-byte PPS follows it.
        { "key frame with SPS length 0 and a PPS",
            [](QByteArray& p) {
                // The SPS bytes are removed along with zeroing their length, so the total size
                // stays consistent. The only fault left is a key frame without an SPS.
                p.remove(90, 9);
                putBigEndian(p, 82, 0, 2);
            } },
        { "key frame with a SPS and PPS length 0",
            [](QByteArray& p) {
                // Same for the PPS, which starts at 99, right after the 9-byte SPS.
                p.remove(99, 5);
                putBigEndian(p, 84, 0, 2);
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QByteArray packet = good;
        c.change(packet);
        EXPECT_FALSE(Frame::decodePacket(packet));
    }
    // Confirms the unchanged packet decodes, so each refusal above comes from its own change.
    EXPECT_TRUE(Frame::decodePacket(good));
}

TEST(H264PreviewFrame, LargestPacket)
{
    Frame f = keyFrame();
    f.parameterSets = { nal(0x67, 8191), nal(0x68, 8191) };
    // Two units filling 524,288 bytes: IDR slice then filler.
    const qsizetype firstPayload = 300'000;
    // 524,288 minus two 4-byte prefixes and two header bytes leaves 224,278, so the body lands
    // exactly on the AVCC limit.
    const qsizetype secondPayload = 524'288 - 8 - 2 - firstPayload;
    f.avcc = lengthPrefixed({ nal(0x65, firstPayload), nal(0x0C, secondPayload) });
    ASSERT_EQ(f.avcc.size(), 524'288);
    const auto packet = Frame::encodePacket(kProject, f);
    ASSERT_TRUE(packet);
    // The largest packet possible: 90 + 8,192 + 8,192 + 524,288 = 540,762 bytes.
    EXPECT_EQ(packet->size(), Frame::maximumPacketBytes);
    EXPECT_EQ(packet->size(), 540'762);
    const auto decoded = Frame::decodePacket(*packet);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->frame, f);
}

TEST(H264PreviewFrame, ReaderCursor)
{
    const QByteArray data = QByteArray::fromHex("0102030405");
    Frame::Reader reader(data.constData(), data.size());
    // A read that would run past the end fails and leaves the offset unchanged, so a shorter read
    // can follow from the same place.
    EXPECT_EQ(reader.readBigEndian(2), 0x0102u);
    EXPECT_FALSE(reader.readBigEndian(4));
    EXPECT_EQ(reader.offset(), 2);
    EXPECT_FALSE(reader.readBytes(4));
    EXPECT_EQ(reader.offset(), 2);
    EXPECT_EQ(reader.readBytes(3), QByteArray::fromHex("030405"));
    EXPECT_TRUE(reader.atEnd());
    // Reading zero bytes at the end still succeeds and returns an empty array. Only a nonzero read
    // there fails.
    EXPECT_EQ(reader.readBytes(0), QByteArray());
    EXPECT_FALSE(reader.readBigEndian(1));
}

TEST(H264PreviewAdmission, NewAdmissionWaitsForKeyFrame)
{
    VrelV2H264PreviewAdmission admission;
    // A new admission starts in the waiting state, so it refuses any delta until a key frame
    // arrives.
    EXPECT_TRUE(admission.waiting);
    EXPECT_EQ(admission.admit(deltaFrame(1), kProject), Outcome::needKeyframe);
    EXPECT_EQ(admission.admit(keyFrame(2), kProject), Outcome::accepted);
    EXPECT_FALSE(admission.waiting);
    EXPECT_EQ(admission.projectID, kProject);
    EXPECT_EQ(admission.streamID, kStream);
    EXPECT_EQ(admission.sequence, 2u);
    EXPECT_EQ(admission.width, 640);
    EXPECT_EQ(admission.height, 360);

    admission.reset();
    // reset returns every field, waiting included, to its default-constructed value.
    EXPECT_EQ(admission, VrelV2H264PreviewAdmission());
}

TEST(H264PreviewAdmission, GapStaleAndRecovery)
{
    VrelV2H264PreviewAdmission admission;
    ASSERT_EQ(admission.admit(keyFrame(5), kProject), Outcome::accepted);
    EXPECT_EQ(admission.admit(deltaFrame(6), kProject), Outcome::accepted);

    // A snapshot taken here proves that stale frames change no state.
    const VrelV2H264PreviewAdmission before = admission;
    EXPECT_EQ(admission.admit(deltaFrame(5), kProject), Outcome::stale);
    EXPECT_EQ(admission.admit(deltaFrame(4), kProject), Outcome::stale);
    // A sequence at or below the last accepted one is stale on the same stream, even for a key
    // frame.
    EXPECT_EQ(admission.admit(keyFrame(6), kProject), Outcome::stale);
    EXPECT_EQ(admission, before);

    // Skipping 7 is a gap. The delta is refused, waiting is set, and the last accepted sequence
    // stays at 6.
    EXPECT_EQ(admission.admit(deltaFrame(8), kProject), Outcome::needKeyframe);
    EXPECT_TRUE(admission.waiting);
    EXPECT_EQ(admission.sequence, 6u);
    // Stale keeps the waiting flag as it is.
    EXPECT_EQ(admission.admit(deltaFrame(6), kProject), Outcome::stale);
    EXPECT_TRUE(admission.waiting);
    // While waiting, even the next delta in order needs a key frame; only a key frame ends the
    // wait.
    EXPECT_EQ(admission.admit(deltaFrame(7), kProject), Outcome::needKeyframe);
    EXPECT_EQ(admission.admit(deltaFrame(9), kProject), Outcome::needKeyframe);
    EXPECT_EQ(admission.admit(keyFrame(10), kProject), Outcome::accepted);
    EXPECT_FALSE(admission.waiting);
    EXPECT_EQ(admission.admit(deltaFrame(11), kProject), Outcome::accepted);
}

TEST(H264PreviewAdmission, NewStreamsProjectsAndSizes)
{
    const QUuid otherStream = QUuid::createUuid();
    const QUuid otherProject = QUuid::createUuid();
    VrelV2H264PreviewAdmission admission;
    ASSERT_EQ(admission.admit(keyFrame(4000), kProject), Outcome::accepted);
    ASSERT_EQ(admission.admit(deltaFrame(4001), kProject), Outcome::accepted);

    // A new stream restarts its numbering; its key frames are never stale.
    EXPECT_EQ(admission.admit(keyFrame(0, otherStream), kProject), Outcome::accepted);
    EXPECT_EQ(admission.streamID, otherStream);
    EXPECT_EQ(admission.admit(deltaFrame(1, otherStream), kProject), Outcome::accepted);

    // A change of project alone, with an in-order sequence, still needs a key frame.
    EXPECT_EQ(admission.admit(deltaFrame(2, otherStream), otherProject), Outcome::needKeyframe);
    EXPECT_EQ(admission.admit(keyFrame(2, otherStream), otherProject), Outcome::accepted);
    EXPECT_EQ(admission.projectID, otherProject);

    // In order, but a new size needs a key frame.
    EXPECT_EQ(admission.admit(deltaFrame(3, otherStream, 640, 480), otherProject), Outcome::needKeyframe);
    // The refused delta at 3 left the sequence at 2, so key frame 4 is accepted and its new size
    // is stored.
    EXPECT_EQ(admission.admit(keyFrame(4, otherStream, 1280, 720), otherProject), Outcome::accepted);
    EXPECT_EQ(admission.width, 1280);
    EXPECT_EQ(admission.admit(deltaFrame(5, otherStream, 1280, 720), otherProject), Outcome::accepted);

    Frame broken = keyFrame(6, otherStream, 1280, 720);
    broken.parameterSets.clear();
    // An invalid frame counts as needing a key frame. It sets waiting but keeps the last accepted
    // sequence at 5.
    EXPECT_EQ(admission.admit(broken, otherProject), Outcome::needKeyframe);
    EXPECT_TRUE(admission.waiting);
    EXPECT_EQ(admission.sequence, 5u);
}

TEST(H264PreviewAdmission, HighestSequenceIsStaleNotOverflow)
{
    VrelV2H264PreviewAdmission admission;
    const quint64 top = std::numeric_limits<quint64>::max();
    ASSERT_EQ(admission.admit(keyFrame(top), kProject), Outcome::accepted);
    // Sequences do not wrap: after the highest value, neither the same value nor 0 counts as newer
    // on the same stream.
    EXPECT_EQ(admission.admit(deltaFrame(top), kProject), Outcome::stale);
    EXPECT_EQ(admission.admit(deltaFrame(0), kProject), Outcome::stale);
}

TEST(H264PreviewAdmission, PacketAdmissionAnswersAsDecodingThenAdmitting)
{
    const QUuid otherStream = QUuid::createUuid();
    const QUuid otherProject = QUuid::createUuid();
    QByteArray unreadable = *Frame::encodePacket(kProject, deltaFrame(7));
    unreadable[36] = 2; // version
    Frame invalid = keyFrame(9);
    invalid.avcc = lengthPrefixed({ nal(0x41, 20) }); // a key frame without an IDR slice
    QByteArray invalidPacket = *Frame::encodePacket(kProject, keyFrame(9));
    // Keeps the valid header, SPS and PPS (90 + 9 + 5 bytes) and swaps in a non-IDR body. It then
    // rewrites the AVCC length at offset 86, so the framing is consistent and only the frame rules
    // fail.
    invalidPacket = invalidPacket.left(90 + 9 + 5) + invalid.avcc;
    putBigEndian(invalidPacket, 86, quint64(invalid.avcc.size()), 4);
    ASSERT_FALSE(Frame::decodePacket(invalidPacket));

    const struct {
        const char* name;
        QByteArray packet;
    } steps[] = {
        { "delta before any key frame", *Frame::encodePacket(kProject, deltaFrame(1)) },
        { "key frame", *Frame::encodePacket(kProject, keyFrame(5)) },
        { "in order", *Frame::encodePacket(kProject, deltaFrame(6)) },
        { "repeated", *Frame::encodePacket(kProject, deltaFrame(6)) },
        { "unreadable", unreadable },
        { "invalid frame", invalidPacket },
        { "after a gap", *Frame::encodePacket(kProject, deltaFrame(8)) },
        { "key frame of another size", *Frame::encodePacket(kProject, keyFrame(10, kStream, 1280, 720)) },
        { "delta of the old size", *Frame::encodePacket(kProject, deltaFrame(11)) },
        { "new stream's key frame", *Frame::encodePacket(kProject, keyFrame(0, otherStream)) },
        { "other project's delta", *Frame::encodePacket(otherProject, deltaFrame(1, otherStream)) },
        { "other project's key frame", *Frame::encodePacket(otherProject, keyFrame(1, otherStream)) },
        { "continuing", *Frame::encodePacket(otherProject, deltaFrame(2, otherStream)) },
    };
    // Both admissions get the same packets, one through decodePacket then admit and one through
    // admitPacket, and their states must match after every step.
    VrelV2H264PreviewAdmission twoSteps;
    VrelV2H264PreviewAdmission onePass;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        const auto decoded = Frame::decodePacket(step.packet);
        const auto admitted = onePass.admitPacket(step.packet);
        // An undecodable packet gives no result from admitPacket and leaves the state untouched.
        // This differs from an invalid frame passed to admit, which sets waiting.
        ASSERT_EQ(admitted.has_value(), decoded.has_value());
        if (decoded) {
            const Outcome expected = twoSteps.admit(decoded->frame, decoded->projectID);
            EXPECT_EQ(admitted->outcome, expected);
            EXPECT_EQ(admitted->projectID, decoded->projectID);
            // Only an accepted frame is handed out, equal to the decoded one.
            if (expected == Outcome::accepted) {
                ASSERT_TRUE(admitted->frame);
                EXPECT_EQ(*admitted->frame, decoded->frame);
            } else {
                EXPECT_FALSE(admitted->frame);
            }
        }
        EXPECT_EQ(onePass, twoSteps);
    }
    EXPECT_EQ(onePass.projectID, otherProject);
    EXPECT_EQ(onePass.sequence, 2u);
}

TEST(JPEGPreview, PlausibleImages)
{
    EXPECT_TRUE(isPlausibleJPEG(QByteArray::fromHex("ffd800ffd9")));
    // An image of only the two markers is refused, while one byte between them is enough.
    EXPECT_FALSE(isPlausibleJPEG(QByteArray::fromHex("ffd8ffd9")));
    EXPECT_FALSE(isPlausibleJPEG(QByteArray::fromHex("ffd800ffd8")));
    EXPECT_FALSE(isPlausibleJPEG(QByteArray::fromHex("ffd900ffd9")));
    // The size limit of 393,216 bytes is inclusive. Inserting one byte after the start marker goes
    // one over while keeping both markers in place.
    QByteArray largest(393'216, '\0');
    largest[0] = '\xFF';
    largest[1] = '\xD8';
    largest[largest.size() - 2] = '\xFF';
    largest[largest.size() - 1] = '\xD9';
    EXPECT_TRUE(isPlausibleJPEG(largest));
    QByteArray tooLarge = largest;
    tooLarge.insert(2, '\0');
    EXPECT_FALSE(isPlausibleJPEG(tooLarge));
}

TEST(JPEGPreview, PacketBoundaries)
{
    const QByteArray image = QByteArray::fromHex("ffd800ffd9");
    const auto packet = encodeJPEGPreviewPacket(kProject, image);
    ASSERT_TRUE(packet);
    // A JPEG packet is the 36-character upper-case project ID text followed directly by the image,
    // with no version or length fields.
    EXPECT_EQ(*packet, QByteArray("6F1C2A4E-0B7D-4C55-9A3E-1D2F3A4B5C6D") + image);
    EXPECT_EQ(decodeJPEGPreviewPacket(*packet), (JPEGPreviewPacket { kProject, image }));
    EXPECT_FALSE(encodeJPEGPreviewPacket(kProject, QByteArray::fromHex("ffd8ffd9")));

    // 36 bytes carry no image, and 37 bytes carry a one-byte image that is not plausible, so both
    // are refused.
    EXPECT_FALSE(decodeJPEGPreviewPacket(packet->left(36)));
    EXPECT_FALSE(decodeJPEGPreviewPacket(packet->left(37)));
    QByteArray lower = *packet;
    lower.replace(0, 36, lower.left(36).toLower());
    EXPECT_TRUE(decodeJPEGPreviewPacket(lower));
    QByteArray badID = *packet;
    // Offset 23 is the fourth hyphen of the identifier text.
    badID[23] = '_';
    EXPECT_FALSE(decodeJPEGPreviewPacket(badID));

    QByteArray largest(393'216, '\x42');
    largest[0] = '\xFF';
    largest[1] = '\xD8';
    largest[largest.size() - 2] = '\xFF';
    largest[largest.size() - 1] = '\xD9';
    const auto big = encodeJPEGPreviewPacket(kProject, largest);
    ASSERT_TRUE(big);
    // 36 + 393,216 = 393,252 bytes, the largest JPEG packet.
    EXPECT_EQ(big->size(), 393'252);
    const auto read = decodeJPEGPreviewPacket(*big);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->jpeg, largest);
    QByteArray over = *big;
    // Offset 40 lies inside the image, so the image grows to 393,217 bytes and fails the size
    // limit.
    over.insert(40, '\x42');
    EXPECT_FALSE(decodeJPEGPreviewPacket(over));
}
