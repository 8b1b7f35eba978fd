#pragma once

#include "sony/SonyPTPResponse.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// The PTP/IP packet types; the value is the type code on the wire.
enum class PTPIPPacketType : quint32 {
    initCommandRequest = 1,
    initCommandAck = 2,
    initEventRequest = 3,
    initEventAck = 4,
    initFail = 5,
    operationRequest = 6,
    operationResponse = 7,
    event = 8,
    startData = 9,
    data = 10,
    cancel = 11,
    endData = 12,
    probeRequest = 13,
    probeResponse = 14,
};

// The type of a wire code, or nothing for a code outside 1..14.
std::optional<PTPIPPacketType> ptpPacketTypeFromRaw(quint32 raw);

// Every PTP/IP packet starts with this 8-byte header: the whole packet's
// length (header included) and the type code, both UInt32 little-endian.
constexpr qint64 ptpPacketHeaderBytes = 8;
// The init command protocol version this application speaks.
constexpr quint32 ptpIPProtocolVersion = 0x00010000;
// The friendly name sent at pairing is cut to this many UTF-16 units.
constexpr qsizetype ptpFriendlyNameUnits = 39;

void ptpAppendUInt16(quint16 value, QByteArray& buffer);
void ptpAppendUInt32(quint32 value, QByteArray& buffer);
void ptpAppendUInt64(quint64 value, QByteArray& buffer);

// Header plus payload. The payload must stay below 2^32 - 8 bytes.
QByteArray ptpEncodePacket(PTPIPPacketType type, const QByteArray& payload);

// The InitCommandRequest payload: the GUID in canonical byte order, the name
// cut to 39 UTF-16 units (a trailing high surrogate dropped) and terminated,
// then the protocol version.
QByteArray ptpInitCommandRequestPayload(const QUuid& initiatorGUID, const QString& friendlyName);

// The connection number of an accepted init command request. Throws
// pairingRejected for InitFail, malformedPacket or unsupportedProtocol for a
// bad acknowledgement.
quint32 ptpParseInitCommandAck(PTPIPPacketType type, const QByteArray& payload);

struct PTPIPPacketHeader {
    quint32 length = 0;
    PTPIPPacketType type = PTPIPPacketType::initCommandRequest;
};

// Reads the 8 header bytes. A length below 8 or above `maximumLength`, or an
// unknown type code, throws malformedPacket.
PTPIPPacketHeader ptpDecodePacketHeader(const QByteArray& header, qint64 maximumLength);

// An Event payload: 6 to 18 bytes, code, transaction ID and 0 to 3
// parameters. Throws malformedPacket otherwise.
SonyPTPEvent ptpParseEventPayload(const QByteArray& payload);

// An OperationResponse payload: 6 to 26 bytes, code, transaction ID and 0 to
// 5 parameters; `data` stays empty. Throws malformedPacket otherwise.
SonyPTPResponse ptpParseOperationResponsePayload(const QByteArray& payload);

} // namespace kavro
