/*
 * Builds and parses PTP/IP packets: the 8-byte length-and-type header, the InitCommandRequest sent
 * at pairing, the InitCommandAck that answers it, and event and operation response payloads.
 * Integers are little-endian, written by the ptpAppend helpers and read by
 * readUInt16At/readUInt32At. The read helpers don't check bounds, so each parser checks the
 * payload size first. Bad input throws SonyCameraError: malformedPacket for bad framing,
 * pairingRejected for InitFail, and unsupportedProtocol for a bad name or version.
 */
#include "sony/PTPIPPacket.h"

#include "sony/PTPDatasetReader.h"
#include "sony/SonyCameraError.h"

namespace kavro {

namespace {

[[noreturn]] void fail(SonyCameraError::Kind kind)
{
    throw SonyCameraError(kind);
}

quint32 readUInt32At(const QByteArray& bytes, qsizetype offset)
{
    quint32 value = 0;
    for (int i = 3; i >= 0; --i)
        value = (value << 8) | quint8(bytes[offset + i]);
    return value;
}

quint16 readUInt16At(const QByteArray& bytes, qsizetype offset)
{
    return quint16(quint8(bytes[offset]) | (quint16(quint8(bytes[offset + 1])) << 8));
}

// Code, transaction ID and UInt32 parameters of an event or response payload.
struct CodeAndParameters {
    quint16 code;
    quint32 transaction;
    QList<quint32> parameters;
};

CodeAndParameters parseCodeAndParameters(const QByteArray& payload, qsizetype maximumParameters)
{
    const qsizetype size = payload.size();
    // Six bytes of code and transaction ID come first, then whole UInt32 parameters up to the
    // limit: 14 bytes give two parameters, and 16 bytes is refused.
    if (size < 6 || size > 6 + 4 * maximumParameters || (size - 6) % 4 != 0)
        fail(SonyCameraError::Kind::malformedPacket);
    CodeAndParameters result{readUInt16At(payload, 0), readUInt32At(payload, 2), {}};
    for (qsizetype offset = 6; offset < size; offset += 4)
        result.parameters.append(readUInt32At(payload, offset));
    return result;
}

} // namespace

std::optional<PTPIPPacketType> ptpPacketTypeFromRaw(quint32 raw)
{
    if (raw < 1 || raw > 14)
        return std::nullopt;
    return PTPIPPacketType(raw);
}

void ptpAppendUInt16(quint16 value, QByteArray& buffer)
{
    buffer.append(char(value & 0xFF));
    buffer.append(char(value >> 8));
}

void ptpAppendUInt32(quint32 value, QByteArray& buffer)
{
    for (int i = 0; i < 4; ++i)
        buffer.append(char((value >> (8 * i)) & 0xFF));
}

void ptpAppendUInt64(quint64 value, QByteArray& buffer)
{
    for (int i = 0; i < 8; ++i)
        buffer.append(char((value >> (8 * i)) & 0xFF));
}

QByteArray ptpEncodePacket(PTPIPPacketType type, const QByteArray& payload)
{
    QByteArray packet;
    packet.reserve(payload.size() + ptpPacketHeaderBytes);
    // The length counts the header too, so a 10-byte payload is sent with length 18.
    ptpAppendUInt32(quint32(payload.size() + ptpPacketHeaderBytes), packet);
    ptpAppendUInt32(quint32(type), packet);
    packet.append(payload);
    return packet;
}

QByteArray ptpInitCommandRequestPayload(const QUuid& initiatorGUID, const QString& friendlyName)
{
    QByteArray payload = initiatorGUID.toRfc4122();
    QString name = friendlyName.left(ptpFriendlyNameUnits);
    // Dropping a high surrogate whose low half was cut off keeps the sent name well-formed UTF-16.
    if (!name.isEmpty() && name.back().isHighSurrogate())
        name.chop(1);
    for (const QChar unit : name)
        ptpAppendUInt16(unit.unicode(), payload);
    ptpAppendUInt16(0, payload);
    ptpAppendUInt32(ptpIPProtocolVersion, payload);
    return payload;
}

quint32 ptpParseInitCommandAck(PTPIPPacketType type, const QByteArray& payload)
{
    if (type == PTPIPPacketType::initFail)
        fail(SonyCameraError::Kind::pairingRejected);
    if (type != PTPIPPacketType::initCommandAck)
        fail(SonyCameraError::Kind::malformedPacket);
    // The parts are connection number (4), GUID (16), name with terminator, and version (4). So 26
    // bytes is an empty name, and 104 allows 40 units including the terminator.
    if (payload.size() < 26 || payload.size() > 104)
        fail(SonyCameraError::Kind::malformedPacket);
    const quint32 connectionNumber = readUInt32At(payload, 0);
    bool anyNonZero = false;
    bool anyNonFF = false;
    // Among the 16 GUID bytes there must be at least one byte that isn't 0 and one that isn't
    // 0xFF.
    for (qsizetype i = 4; i < 20; ++i) {
        anyNonZero = anyNonZero || payload[i] != '\0';
        anyNonFF = anyNonFF || quint8(payload[i]) != 0xFF;
    }
    if (!anyNonZero || !anyNonFF)
        fail(SonyCameraError::Kind::malformedPacket);
    // Whatever lies between the GUID and the trailing version is the name: a 30-byte payload gives
    // 6 name bytes, with the terminator at offsets 24 and 25.
    const qsizetype nameBytes = payload.size() - 20 - 4;
    if (nameBytes < 2 || nameBytes % 2 != 0)
        fail(SonyCameraError::Kind::malformedPacket);
    const qsizetype terminator = 20 + nameBytes - 2;
    if (payload[terminator] != '\0' || payload[terminator + 1] != '\0'
        || !ptpIsValidUtf16LE(payload.constData() + 20, nameBytes - 2))
        fail(SonyCameraError::Kind::unsupportedProtocol);
    if (readUInt32At(payload, payload.size() - 4) != ptpIPProtocolVersion)
        fail(SonyCameraError::Kind::unsupportedProtocol);
    return connectionNumber;
}

PTPIPPacketHeader ptpDecodePacketHeader(const QByteArray& header, qint64 maximumLength)
{
    if (header.size() != ptpPacketHeaderBytes)
        fail(SonyCameraError::Kind::malformedPacket);
    const quint32 length = readUInt32At(header, 0);
    const std::optional<PTPIPPacketType> type = ptpPacketTypeFromRaw(readUInt32At(header, 4));
    // A length below 8 can't hold its own header, and checking maximumLength here refuses an
    // oversized packet before its payload is read.
    if (length < ptpPacketHeaderBytes || qint64(length) > maximumLength || !type)
        fail(SonyCameraError::Kind::malformedPacket);
    return {length, *type};
}

SonyPTPEvent ptpParseEventPayload(const QByteArray& payload)
{
    CodeAndParameters parsed = parseCodeAndParameters(payload, 3);
    return {parsed.code, parsed.transaction, std::move(parsed.parameters)};
}

SonyPTPResponse ptpParseOperationResponsePayload(const QByteArray& payload)
{
    CodeAndParameters parsed = parseCodeAndParameters(payload, 5);
    return {parsed.code, parsed.transaction, std::move(parsed.parameters), {}};
}

} // namespace kavro
