#pragma once

// The PTP containers exchanged with a camera on USB: the command block the
// host builds, and the response and event blocks it reads back.

#include "sony/SonyPTPResponse.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>

#include <optional>

namespace kavro {

// A command block: length 12 + 4 × parameters, type 1, code, transaction,
// parameters. The caller keeps to at most 5 parameters.
QByteArray sonyUSBCommandContainer(quint16 operation, quint32 transaction, const QList<quint32>& parameters);

// Reads the response block of the command with `transaction`: 12 to 32
// bytes, a multiple of 4, its length field equal to its size, type 3, the
// command's transaction; the data-in phase at most `maximumDataBytes`.
// Throws malformedPacket otherwise.
SonyPTPResponse parseSonyUSBResponse(const QByteArray& container, const QByteArray& dataIn, quint32 transaction,
                                     qint64 maximumDataBytes);

// Reads an event block: 12 to 24 bytes with 0 to 3 whole parameters, its
// length field equal to its size, type 4. Anything else gives nothing.
std::optional<SonyPTPEvent> parseSonyUSBEvent(const QByteArray& container);

} // namespace kavro
