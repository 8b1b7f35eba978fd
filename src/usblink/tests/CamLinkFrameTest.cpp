/*
 * Tests CamLinkFrame's encoder and its incremental Parser. A frame is a 4-byte big-endian length
 * that covers the type byte plus the payload, then the type byte, then the payload. The table test
 * feeds whole streams and checks the frames, error code, description and leftover byte count.
 * Other tests cut the stream at every offset and feed it one byte at a time to show that a frame
 * appears only once its last byte has arrived. Further tests check a frame of the maximum length,
 * linear-time parsing of many small frames, and the raw value of every frame type.
 */
#include "usblink/CamLinkFrame.h"

#include <QtCore/QList>

#include <gtest/gtest.h>

#include <chrono>

namespace kavro {
namespace {

// Builds a QByteArray from int values, each truncated to one char, so that values above 127 such
// as 0xFF can be written directly.
QByteArray bytes(std::initializer_list<int> values)
{
    QByteArray result;
    for (int value : values)
        result.append(char(value));
    return result;
}

using Message = CamLinkFrame::Message;

// Everything the parser gives for `stream` appended in one piece: the frames,
// then the failure's code and description, if any.
struct Outcome {
    QList<Message> frames;
    // 0 means next() did not throw. The table below uses 1 for a bad length and 2 for an unknown
    // type.
    int code = 0;
    QString description;
    // How many bytes the parser still holds once parsing stops, whether a frame is incomplete or a
    // failure occurred.
    qsizetype buffered = 0;
};

// Calls next() until it returns nothing or throws, collecting frames on the way. An error is
// recorded instead of being propagated, so the test can go on to inspect the parser afterwards.
Outcome parseAll(CamLinkFrame::Parser& parser)
{
    Outcome outcome;
    try {
        while (auto message = parser.next())
            outcome.frames.append(*message);
    } catch (const CamLinkFrameError& error) {
        outcome.code = error.code();
        outcome.description = error.message();
        EXPECT_EQ(error.domain(), QStringLiteral("CamLinkFrame"));
    }
    outcome.buffered = parser.buffered();
    return outcome;
}

TEST(CamLinkFrame, ParsesTableOfStreams)
{
    const QByteArray control = CamLinkFrame::encode(CamLinkFrameType::control, "{}");
    const QByteArray preview = CamLinkFrame::encode(CamLinkFrameType::h264Preview, QByteArray(300, 'x'));
    struct Case {
        const char* name;
        QByteArray stream;
        QList<Message> frames;
        int code;
        QString description;
        qsizetype buffered;
    };
    // "one over the maximum" gives 12582913, so the largest length accepted is 12582912; "maximum
    // waits" shows that length accepted and waiting for its bytes. A zero length fails as soon as
    // the four length bytes are present, without waiting for a type byte.
    const QList<Case> cases = {
        { "empty", {}, {}, 0, {}, 0 },
        { "three length bytes", bytes({ 0, 0, 0 }), {}, 0, {}, 3 },
        { "zero length fails at once", bytes({ 0, 0, 0, 0 }), {}, 1, "bad frame length: 0", 4 },
        { "one over the maximum", bytes({ 0x00, 0xC0, 0x00, 0x01 }), {}, 1, "bad frame length: 12582913", 4 },
        { "largest length field", bytes({ 0xFF, 0xFF, 0xFF, 0xFF }), {}, 1, "bad frame length: 4294967295", 4 },
        { "maximum waits", bytes({ 0x00, 0xC0, 0x00, 0x00, 0x06 }), {}, 0, {}, 5 },
        { "empty payload", bytes({ 0, 0, 0, 1, 5 }), { { CamLinkFrameType::fileMeta, {} } }, 0, {}, 0 },
        { "type 25 is unknown", bytes({ 0, 0, 0, 1, 25 }), {}, 2, "unknown frame type: 25", 5 },
        { "type 255 is unknown", bytes({ 0, 0, 0, 2, 255, 1 }), {}, 2, "unknown frame type: 255", 6 },
        { "type waits for its frame", bytes({ 0, 0, 0, 1 }), {}, 0, {}, 4 },
        { "two frames in one append", control + preview,
            { { CamLinkFrameType::control, "{}" }, { CamLinkFrameType::h264Preview, QByteArray(300, 'x') } }, 0, {}, 0 },
        { "a frame, then a bad one", control + bytes({ 0, 0, 0, 0, 7 }), { { CamLinkFrameType::control, "{}" } }, 1,
            "bad frame length: 0", 5 },
        { "a frame and the start of the next", control + preview.left(7), { { CamLinkFrameType::control, "{}" } }, 0,
            {}, 7 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CamLinkFrame::Parser parser;
        parser.append(c.stream);
        const Outcome outcome = parseAll(parser);
        EXPECT_EQ(outcome.frames, c.frames);
        EXPECT_EQ(outcome.code, c.code);
        EXPECT_EQ(outcome.description, c.description);
        EXPECT_EQ(outcome.buffered, c.buffered);
        // Calling parseAll again on a failed parser must throw the same code, because a failure
        // leaves the buffer unchanged.
        if (c.code != 0) {
            // A failure consumes nothing: asking again fails the same way.
            EXPECT_EQ(parseAll(parser).code, c.code);
        }
    }
}

TEST(CamLinkFrame, YieldsFramesOnlyOnceTheirLastByteArrivesWhereverTheStreamIsCut)
{
    // Encoded sizes are 12, 5 and 45 bytes (4 length bytes, 1 type byte, 7, 0 and 40 payload
    // bytes), so ends holds 12, 17 and 62.
    const QList<Message> sent = { { CamLinkFrameType::pairHello, "{\"a\":1}" }, { CamLinkFrameType::fileChunk, {} },
        { CamLinkFrameType::video, QByteArray(40, '\xFF') } };
    QByteArray stream;
    QList<qsizetype> ends;
    for (const auto& message : sent) {
        stream += CamLinkFrame::encode(message.type, message.payload);
        ends.append(stream.size());
    }
    for (qsizetype cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        CamLinkFrame::Parser parser;
        parser.append(stream.left(cut));
        QList<Message> received = parseAll(parser).frames;
        // After the first part, exactly the frames whose end offset is at or before cut should
        // have come out. For example, cut 16 gives one frame and cut 17 gives two.
        EXPECT_EQ(received.size(), std::count_if(ends.begin(), ends.end(), [&](qsizetype end) { return end <= cut; }));
        parser.append(stream.mid(cut));
        received += parseAll(parser).frames;
        EXPECT_EQ(received, sent);
        EXPECT_EQ(parser.buffered(), 0);
    }

    CamLinkFrame::Parser byteByByte;
    QList<Message> received;
    for (qsizetype i = 0; i < stream.size(); ++i) {
        byteByByte.append(stream.mid(i, 1));
        const QList<Message> frames = parseAll(byteByByte).frames;
        // i + 1 bytes have been appended so far, so a frame must appear exactly when that count
        // equals one of the ends.
        EXPECT_EQ(frames.size(), ends.contains(i + 1) ? 1 : 0) << "after byte " << i;
        received += frames;
    }
    EXPECT_EQ(received, sent);
}

TEST(CamLinkFrame, MaximumFrameWaitsForAllItsBytes)
{
    CamLinkFrame::Parser parser;
    // maxLength - 1 payload bytes plus the type byte make the length field equal to maxLength
    // exactly.
    const QByteArray payload(qsizetype(CamLinkFrame::maxLength) - 1, 'p');
    const QByteArray frame = CamLinkFrame::encode(CamLinkFrameType::fileChunk, payload);
    ASSERT_EQ(frame.left(4), bytes({ 0x00, 0xC0, 0x00, 0x00 }));
    parser.append(frame.left(frame.size() - 1));
    EXPECT_EQ(parser.next(), std::nullopt);
    parser.append(frame.right(1));
    const auto message = parser.next();
    ASSERT_TRUE(message);
    EXPECT_EQ(message->payload, payload);
    parser.append(bytes({ 0, 0 }));
    // reset() drops the two partial length bytes appended just before it, so nothing is left
    // buffered and no frame is produced.
    parser.reset();
    EXPECT_EQ(parser.buffered(), 0);
    EXPECT_EQ(parser.next(), std::nullopt);
}

TEST(CamLinkFrame, ReadFullOfSmallFramesParsesInLinearTime)
{
    // A megabyte of empty frames, appended at once: shifting the buffer once
    // per frame would move about 100 GB.
    QByteArray stream;
    const QByteArray frame = CamLinkFrame::encode(CamLinkFrameType::fileChunk, {});
    // Each empty frame takes 5 bytes, so this makes 209715 frames and 1048575 bytes.
    for (int i = 0; i < (1 << 20) / frame.size(); ++i)
        stream += frame;
    CamLinkFrame::Parser parser;
    const auto start = std::chrono::steady_clock::now();
    parser.append(stream);
    qsizetype count = 0;
    while (parser.next())
        ++count;
    EXPECT_EQ(count, stream.size() / frame.size());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(CamLinkFrame, EncodesLengthTypeAndPayloadAndKnowsEveryType)
{
    // The length 3 covers the type byte 0 and the two payload bytes.
    EXPECT_EQ(CamLinkFrame::encode(CamLinkFrameType::control, "{}"), bytes({ 0, 0, 0, 3, 0, 0x7B, 0x7D }));
    EXPECT_EQ(CamLinkFrame::encode(CamLinkFrameType::h264Preview, {}), bytes({ 0, 0, 0, 1, 24 }));
    for (int raw = 0; raw <= 255; ++raw) {
        const auto type = camLinkFrameTypeFromRawValue(quint8(raw));
        // Raw values 0 through 24 name a type and 25 through 255 do not; every type that is found
        // must map back to its own raw value.
        EXPECT_EQ(type.has_value(), raw < 25) << raw;
        if (type) {
            EXPECT_EQ(rawValue(*type), raw);
        }
    }
    EXPECT_EQ(rawValue(CamLinkFrameType::fileAck), 16);
    EXPECT_EQ(rawValue(CamLinkFrameType::pairHello), 22);
}

} // namespace
} // namespace kavro
