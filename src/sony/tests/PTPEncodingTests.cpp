/*
 * Table-driven checks for the PTP/IP packet encoder and parsers and for PTPDatasetReader. Each row
 * runs under SCOPED_TRACE, so a failing row names itself. hex() spells expected bytes, PtpBytes
 * assembles inputs field by field, and throwsKind tests a call against an error kind. The tables
 * probe each boundary one step on either side. They cover header length against the maximum, name
 * lengths in the init request and acknowledgement, and parameter counts in events and responses.
 * They also cover string counts and surrogates, array counts and data type codes.
 */
#include "sony/PTPDatasetReader.h"
#include "sony/PTPIPPacket.h"
#include "sony/tests/SonyTestSupport.h"
#include "testing/PtpIpCameraSimulatorDatasets.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

using Kind = SonyCameraError::Kind;
using ptpsim::PtpBytes;

// The encoded length covers the header as well: an empty payload encodes to 8 bytes, and a 4-byte
// payload to 12.
TEST(PTPIPPacket, EncodesHeaderAndPayload)
{
    EXPECT_EQ(ptpEncodePacket(PTPIPPacketType::probeResponse, {}), hex("080000000e000000"));
    EXPECT_EQ(ptpEncodePacket(PTPIPPacketType::initEventRequest, hex("07000000")), hex("0c0000000300000007000000"));
    QByteArray buffer;
    ptpAppendUInt16(0x1234, buffer);
    ptpAppendUInt32(0xA1B2C3D4, buffer);
    // Both integers are written little-endian: 0x1234 as 34 12, then 0xA1B2C3D4 as d4 c3 b2 a1.
    EXPECT_EQ(buffer, hex("3412d4c3b2a1"));
}

// Only raw type codes 1 to 14 map to a PTPIPPacketType; 0, 15 and the largest 32-bit value give
// nothing.
TEST(PTPIPPacket, TypeCodesOutsideOneToFourteenHaveNoType)
{
    EXPECT_FALSE(ptpPacketTypeFromRaw(0));
    EXPECT_FALSE(ptpPacketTypeFromRaw(15));
    EXPECT_FALSE(ptpPacketTypeFromRaw(0xFFFFFFFF));
    EXPECT_EQ(ptpPacketTypeFromRaw(11), PTPIPPacketType::cancel);
    EXPECT_EQ(ptpPacketTypeFromRaw(1), PTPIPPacketType::initCommandRequest);
}

TEST(PTPIPPacket, HeaderLengthAndTypeAreChecked)
{
    // The length field counts the 8-byte header. 0x08 (header only) is accepted and 0x07 is
    // refused. 0x80 (128) meets the maximum, and 0x81 exceeds it.
    const struct {
        const char* header;
        qint64 maximum;
        bool accepted;
    } cases[] = {
        {"0700000001000000", 128, false}, // shorter than its own header
        {"0800000001000000", 128, true},  // empty payload
        {"8000000007000000", 128, true},  // at the limit
        {"8100000007000000", 128, false}, // one over
        {"ffffffff07000000", 128, false},
        {"0800000000000000", 128, false}, // type 0
        {"080000000f000000", 128, false}, // type 15
        {"080000000b000000", 128, true},  // cancel is a known type
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        if (c.accepted)
            EXPECT_NO_THROW(ptpDecodePacketHeader(hex(c.header), c.maximum));
        else
            EXPECT_TRUE(throwsKind([&] { ptpDecodePacketHeader(hex(c.header), c.maximum); }, Kind::malformedPacket));
    }
}

// The 16-byte GUID is followed by the name as UTF-16 units cut to at most 39, a two-byte
// terminator and four further bytes.
TEST(PTPIPPacket, InitCommandRequestCutsNameAt39UnitsWithoutSplittingAPair)
{
    const QUuid guid = QUuid::fromString(QStringLiteral("00112233-4455-6677-8899-aabbccddeeff"));
    const QByteArray shortName = ptpInitCommandRequestPayload(guid, QStringLiteral("Vrel 2"));
    EXPECT_EQ(shortName.left(16), hex("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(shortName.mid(16), hex("5600720065006c00200032000000") + hex("00000100"));

    const QByteArray longName = ptpInitCommandRequestPayload(guid, QString(50, QLatin1Char('a')));
    // 50 units are cut to 39, so the size is 16 + 78 + 2 + 4 = 100, with the terminator at offset
    // 94.
    EXPECT_EQ(longName.size(), 16 + 39 * 2 + 2 + 4);
    EXPECT_EQ(longName.size(), 100);
    EXPECT_EQ(longName.mid(16 + 78, 2), hex("0000"));

    // The 39th unit is the high half of a pair: both halves go.
    const QString emoji = QString::fromUcs4(U"\U0001F600");
    // 38 letters plus a surrogate pair make 40 units. A cut at 39 would keep only the high half,
    // so the whole pair goes and 38 units remain.
    const QByteArray split = ptpInitCommandRequestPayload(guid, QString(38, QLatin1Char('b')) + emoji);
    EXPECT_EQ(split.size(), 16 + 38 * 2 + 2 + 4);
    // A pair that fits stays whole.
    const QByteArray whole = ptpInitCommandRequestPayload(guid, QString(37, QLatin1Char('b')) + emoji);
    EXPECT_EQ(whole.size(), 16 + 39 * 2 + 2 + 4);
    // An empty name still gets its terminator: 16 + 2 + 4 bytes.
    EXPECT_EQ(ptpInitCommandRequestPayload(guid, {}).size(), 16 + 2 + 4);
}

// Builds an acknowledgement from its fields, with the name bytes taken as given, so malformed
// names can be fed in.
QByteArray ack(quint32 connection, const QByteArray& guid, const QByteArray& name, quint32 version)
{
    return PtpBytes().u32(connection).bytes(guid).bytes(name).u32(version);
}

TEST(PTPIPPacket, InitCommandAckTable)
{
    const QByteArray guid = hex("0102030405060708090a0b0c0d0e0f10");
    const QByteArray name = hex("41004200000000"); // "AB" terminated, odd on purpose below
    const QByteArray goodName = hex("410042000000");
    // The payload is 4 + 16 + name + 4 bytes. A 1-byte name gives 25 bytes and an 81-byte name
    // gives 105, and both are malformedPacket. An 80-byte name gives 104 and is accepted.
    // Odd-length names are malformed too. A missing terminator, a broken surrogate or version
    // 0x00010001 gives unsupportedProtocol.
    const struct {
        const char* label;
        PTPIPPacketType type;
        QByteArray payload;
        std::optional<Kind> error;
    } cases[] = {
        {"accepted", PTPIPPacketType::initCommandAck, ack(7, guid, goodName, 0x00010000), std::nullopt},
        {"terminator only", PTPIPPacketType::initCommandAck, ack(7, guid, hex("0000"), 0x00010000), std::nullopt},
        {"initFail", PTPIPPacketType::initFail, {}, Kind::pairingRejected},
        {"other type", PTPIPPacketType::initEventAck, ack(7, guid, goodName, 0x00010000), Kind::malformedPacket},
        {"25 bytes", PTPIPPacketType::initCommandAck, ack(7, guid, hex("00"), 0x00010000), Kind::malformedPacket},
        {"105 bytes", PTPIPPacketType::initCommandAck, ack(7, guid, QByteArray(80, 'A') + QByteArray(1, 0), 0x00010000),
         Kind::malformedPacket},
        {"104 bytes", PTPIPPacketType::initCommandAck, ack(7, guid, QByteArray(78, 'A') + QByteArray(2, 0), 0x00010000),
         std::nullopt},
        {"all-zero GUID", PTPIPPacketType::initCommandAck, ack(7, QByteArray(16, 0), goodName, 0x00010000),
         Kind::malformedPacket},
        {"all-FF GUID", PTPIPPacketType::initCommandAck, ack(7, QByteArray(16, char(0xFF)), goodName, 0x00010000),
         Kind::malformedPacket},
        {"3-byte name", PTPIPPacketType::initCommandAck, ack(7, guid, hex("410000"), 0x00010000),
         Kind::malformedPacket},
        {"odd name", PTPIPPacketType::initCommandAck, ack(7, guid, name, 0x00010000), Kind::malformedPacket},
        {"no terminator", PTPIPPacketType::initCommandAck, ack(7, guid, hex("41004200"), 0x00010000),
         Kind::unsupportedProtocol},
        {"lone low surrogate", PTPIPPacketType::initCommandAck, ack(7, guid, hex("00dc0000"), 0x00010000),
         Kind::unsupportedProtocol},
        {"trailing high surrogate", PTPIPPacketType::initCommandAck, ack(7, guid, hex("3dd80000"), 0x00010000),
         Kind::unsupportedProtocol},
        {"version 0x00010001", PTPIPPacketType::initCommandAck, ack(7, guid, goodName, 0x00010001),
         Kind::unsupportedProtocol},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        if (c.error)
            EXPECT_TRUE(throwsKind([&] { ptpParseInitCommandAck(c.type, c.payload); }, *c.error));
        else
            EXPECT_EQ(ptpParseInitCommandAck(c.type, c.payload), 7u);
    }
}

TEST(PTPIPPacket, EventAndResponsePayloadSizes)
{
    // Sweeps sizes 0 to 32 around the limits. A payload is a 2-byte code and a 4-byte transaction,
    // followed by whole 4-byte parameters.
    for (int size = 0; size <= 32; ++size) {
        SCOPED_TRACE(size);
        // left(size) cuts one prefix and its filler to each size, so the small sizes exercise
        // truncated code and transaction fields.
        const QByteArray payload = PtpBytes().u16(0xC203).u32(9).bytes(QByteArray(qMax(0, size - 6), '\x01'))
                                       .data()
                                       .left(size);
        // Events take 0 to 3 parameters (6 to 18 bytes) and responses 0 to 5 (6 to 26). For
        // example, 10 bytes pass both, 22 pass only the response, and 8 pass neither.
        const bool eventOK = size >= 6 && size <= 18 && (size - 6) % 4 == 0;
        const bool responseOK = size >= 6 && size <= 26 && (size - 6) % 4 == 0;
        if (eventOK) {
            const SonyPTPEvent event = ptpParseEventPayload(payload);
            EXPECT_EQ(event.code, 0xC203);
            EXPECT_EQ(event.transaction, 9u);
            EXPECT_EQ(event.parameters.size(), (size - 6) / 4);
        } else {
            EXPECT_TRUE(throwsKind([&] { ptpParseEventPayload(payload); }, Kind::malformedPacket));
        }
        if (responseOK)
            EXPECT_EQ(ptpParseOperationResponsePayload(payload).parameters.size(), (size - 6) / 4);
        else
            EXPECT_TRUE(throwsKind([&] { ptpParseOperationResponsePayload(payload); }, Kind::malformedPacket));
    }
    // Parameters come back in order from the words after the code and transaction.
    EXPECT_EQ(ptpParseOperationResponsePayload(hex("0120070000000100000002000000")).parameters,
              (QList<quint32>{1, 2}));
}

TEST(PTPDatasetReader, SliceAndUnsignedStayInsideTheData)
{
    // Reads are little-endian: 2 bytes give 0x0201, and the next 8 give 0x0a09080706050403,
    // leaving the reader at its end.
    PTPDatasetReader reader(hex("0102030405060708090a"));
    EXPECT_EQ(ptpReadUnsigned(reader, 2), 0x0201u);
    EXPECT_EQ(ptpReadUnsigned(reader, 8), 0x0a09080706050403ull);
    EXPECT_TRUE(reader.atEnd());
    EXPECT_TRUE(throwsKind([&] { ptpReadUnsigned(reader, 1); }, Kind::invalidDataset));

    // A failed read leaves offset at 0. A negative slice length is refused, and the later 3-byte
    // slice still starts at the beginning.
    PTPDatasetReader short3(hex("010203"));
    EXPECT_TRUE(throwsKind([&] { ptpReadUnsigned(short3, 4); }, Kind::invalidDataset));
    EXPECT_EQ(short3.offset, 0);
    EXPECT_TRUE(throwsKind([&] { ptpReadSlice(short3, -1); }, Kind::invalidDataset));
    EXPECT_EQ(ptpReadSlice(short3, 3), hex("010203"));
}

TEST(PTPDatasetReader, StringsAreTerminatedUtf16)
{
    // A count byte of 0 is an empty string and consumes only that byte, so offset becomes 1 and
    // 0xff stays unread.
    PTPDatasetReader empty(hex("00ff"));
    EXPECT_EQ(ptpReadString(empty), QString());
    EXPECT_EQ(empty.offset, 1);

    PTPDatasetReader text(PtpBytes().str(QStringLiteral("ILCE-7M4")));
    EXPECT_EQ(ptpReadString(text), QStringLiteral("ILCE-7M4"));
    EXPECT_TRUE(text.atEnd());

    // The first byte counts UTF-16 units including the zero terminator. Each row breaks one rule
    // and must throw invalidDataset.
    const char* refused[] = {
        "0241004200",   // last unit is not 0x0000
        "024100",       // shorter than its count
        "0200dc0000",   // lone low surrogate
        "023dd80000",   // high surrogate before the terminator
        "01",           // count 1 but no unit
    };
    for (const char* bytes : refused) {
        SCOPED_TRACE(bytes);
        PTPDatasetReader reader(hex(bytes));
        EXPECT_TRUE(throwsKind([&] { ptpReadString(reader); }, Kind::invalidDataset));
    }
    // A count of 3 holds a surrogate pair plus the terminator, which decodes to one character
    // outside the basic plane.
    PTPDatasetReader pair(hex("033dd800de0000"));
    EXPECT_EQ(ptpReadString(pair), QString::fromUcs4(U"\U0001F600"));
}

TEST(PTPDatasetReader, UInt16ArrayCountsAreBoundedBeforeAllocation)
{
    // The second argument is the element limit: 3 elements pass a limit of 3, and 4 are refused.
    PTPDatasetReader atLimit(PtpBytes().u16Array({1, 2, 3}));
    EXPECT_EQ(ptpReadUInt16Array(atLimit, 3), (QList<quint16>{1, 2, 3}));

    PTPDatasetReader overLimit(PtpBytes().u16Array({1, 2, 3, 4}));
    EXPECT_TRUE(throwsKind([&] { ptpReadUInt16Array(overLimit, 3); }, Kind::invalidDataset));

    // A count of 3 needs 6 bytes, but only 5 follow.
    PTPDatasetReader shortData(PtpBytes().u32(3).zeros(5));
    EXPECT_TRUE(throwsKind([&] { ptpReadUInt16Array(shortData, 100); }, Kind::invalidDataset));

    // The count is checked against the limit and the data before any allocation, so 0xFFFFFFFF is
    // refused at once.
    PTPDatasetReader huge(PtpBytes().u32(0xFFFFFFFF).zeros(8));
    EXPECT_TRUE(throwsKind([&] { ptpReadUInt16Array(huge, 8192); }, Kind::invalidDataset));
}

TEST(PTPDatasetReader, ValuesByDataType)
{
    // Scalars keep exactly their width, so type 0x0001 takes one byte of ff00. The array types
    // 0x4002 and 0x4004 drop their 4-byte count and keep up to 65536 elements. STR keeps its count
    // byte. The codes 0x0000, 0x000B, 0x4000, 0x8002 and 0xC002 are refused.
    const struct {
        quint16 type;
        QByteArray input;
        std::optional<QByteArray> value; // nothing: refused
    } cases[] = {
        {0x0001, hex("ff00"), hex("ff")},
        {0x0002, hex("7f"), hex("7f")},
        {0x0004, hex("3412"), hex("3412")},
        {0x0006, hex("01020304"), hex("01020304")},
        {0x0008, hex("0102030405060708"), hex("0102030405060708")},
        {0x000A, QByteArray(16, '\x05'), QByteArray(16, '\x05')},
        {0x0006, hex("010203"), std::nullopt},
        {0x4004, hex("020000003412cdab"), hex("3412cdab")},            // AUINT16 keeps the elements only
        {0x4002, hex("00000000"), QByteArray()},
        {0x4004, hex("030000003412cdab"), std::nullopt},                // more elements than bytes
        {0x4002, PtpBytes().u32(65'537).zeros(65'537), std::nullopt},   // over the element limit
        {0x4002, PtpBytes().u32(65'536).zeros(65'536), QByteArray(65'536, '\0')},
        {0xFFFF, hex("0241000000"), hex("0241000000")},                 // STR keeps its count byte
        {0xFFFF, hex("00"), hex("00")},
        {0xFFFF, hex("024100"), std::nullopt},
        {0x0000, hex("00"), std::nullopt},
        {0x000B, hex("00"), std::nullopt},
        {0x4000, hex("00000000"), std::nullopt},
        {0x8002, hex("00"), std::nullopt},
        {0xC002, hex("00"), std::nullopt},
    };
    for (const auto& c : cases) {
        // The trace shows the type in hex, so a failing row names its data type.
        SCOPED_TRACE(QString::number(c.type, 16).toStdString());
        PTPDatasetReader reader(c.input);
        if (c.value)
            EXPECT_EQ(ptpReadValue(reader, c.type), *c.value);
        else
            EXPECT_TRUE(throwsKind([&] { ptpReadValue(reader, c.type); }, Kind::invalidDataset));
    }
}

} // namespace
} // namespace kavro
