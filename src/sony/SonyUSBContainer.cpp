/*
 * Builds and reads the PTP containers of the USB link. Each container starts with a 12-byte
 * little-endian header: length, type, code and transaction. The header is followed by whole 32-bit
 * parameters. readHeader and readParameters serve both parsers. A response must carry the caller's
 * transaction, and any mismatch throws malformedPacket. A bad event block only yields nullopt, so
 * one odd event never ends an exchange.
 */
#include "sony/SonyUSBContainer.h"

#include "sony/PTPIPPacket.h"
#include "sony/SonyCameraError.h"

#include <QtCore/QtEndian>

namespace kavro {

namespace {

// The header holds four bytes of length, two of type, two of code and four of transaction.
constexpr qsizetype headerBytes = 12;

struct Header {
    quint32 length;
    quint16 type;
    quint16 code;
    quint32 transaction;
};

// Callers check that the size is at least headerBytes first. The fields sit at offsets 0, 4, 6 and
// 8.
Header readHeader(const QByteArray& container)
{
    const char* p = container.constData();
    return {qFromLittleEndian<quint32>(p), qFromLittleEndian<quint16>(p + 4), qFromLittleEndian<quint16>(p + 6),
            qFromLittleEndian<quint32>(p + 8)};
}

// Reads whole words only. A 21-byte block would give the words at 12 and 16 and skip the last
// byte, but the parsers' size checks rule that size out.
QList<quint32> readParameters(const QByteArray& container)
{
    QList<quint32> parameters;
    for (qsizetype offset = headerBytes; offset + 4 <= container.size(); offset += 4)
        parameters.append(qFromLittleEndian<quint32>(container.constData() + offset));
    return parameters;
}

} // namespace

QByteArray sonyUSBCommandContainer(quint16 operation, quint32 transaction, const QList<quint32>& parameters)
{
    QByteArray container;
    container.reserve(headerBytes + 4 * parameters.size());
    // The length counts the header too: two parameters give 12 + 8 = 20.
    ptpAppendUInt32(quint32(headerBytes + 4 * parameters.size()), container);
    ptpAppendUInt16(1, container);
    ptpAppendUInt16(operation, container);
    ptpAppendUInt32(transaction, container);
    for (const quint32 parameter : parameters)
        ptpAppendUInt32(parameter, container);
    return container;
}

SonyPTPResponse parseSonyUSBResponse(const QByteArray& container, const QByteArray& dataIn, quint32 transaction,
                                     qint64 maximumDataBytes)
{
    const auto refuse = [] { throw SonyCameraError(SonyCameraError::Kind::malformedPacket); };
    // 32 bytes is the header plus five parameters.
    if (container.size() < headerBytes || container.size() > 32 || container.size() % 4 != 0)
        refuse();
    // The data-in phase is only measured against the caller's limit; its bytes are passed on
    // unparsed.
    if (dataIn.size() > maximumDataBytes)
        refuse();
    const Header header = readHeader(container);
    // The host numbers the transactions itself here, so an answer carrying
    // another number belongs to another exchange: the stream is out of step.
    if (header.length != quint32(container.size()) || header.type != 3 || header.transaction != transaction)
        refuse();
    return SonyPTPResponse {header.code, transaction, readParameters(container), dataIn};
}

std::optional<SonyPTPEvent> parseSonyUSBEvent(const QByteArray& container)
{
    // At most three parameters (12 + 3 × 4 = 24). Unlike a response, the transaction is taken as
    // sent and not matched.
    if (container.size() < headerBytes || container.size() > 24 || (container.size() - headerBytes) % 4 != 0)
        return std::nullopt;
    const Header header = readHeader(container);
    if (header.length != quint32(container.size()) || header.type != 4)
        return std::nullopt;
    return SonyPTPEvent {header.code, header.transaction, readParameters(container)};
}

} // namespace kavro
