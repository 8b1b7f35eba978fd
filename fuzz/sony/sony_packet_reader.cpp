// Feeds a byte stream to the PTP/IP packet readers the way the transport
// takes packets apart: header, bounded payload, then the payload parser of
// its type. Only SonyCameraError may come out.
#include "sony/PTPDatasetReader.h"
#include "sony/PTPIPPacket.h"
#include "sony/SonyCameraError.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte picks the limit: handshake and event packets, or a
    // transaction's larger packets.
    const qint64 limit = (data[0] & 1) ? 128 : 8 * 1024 * 1024;
    const QByteArray stream(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    qsizetype offset = 0;
    try {
        while (stream.size() - offset >= kavro::ptpPacketHeaderBytes) {
            const kavro::PTPIPPacketHeader header =
                kavro::ptpDecodePacketHeader(stream.mid(offset, kavro::ptpPacketHeaderBytes), limit);
            offset += kavro::ptpPacketHeaderBytes;
            const qsizetype payloadBytes = qsizetype(header.length) - kavro::ptpPacketHeaderBytes;
            if (stream.size() - offset < payloadBytes)
                break;
            const QByteArray payload = stream.mid(offset, payloadBytes);
            offset += payloadBytes;
            switch (header.type) {
            case kavro::PTPIPPacketType::initCommandAck:
            case kavro::PTPIPPacketType::initFail:
                (void)kavro::ptpParseInitCommandAck(header.type, payload);
                break;
            case kavro::PTPIPPacketType::event:
                (void)kavro::ptpParseEventPayload(payload);
                break;
            case kavro::PTPIPPacketType::operationResponse:
                (void)kavro::ptpParseOperationResponsePayload(payload);
                break;
            case kavro::PTPIPPacketType::startData:
            case kavro::PTPIPPacketType::data:
            case kavro::PTPIPPacketType::endData: {
                kavro::PTPDatasetReader reader(payload);
                (void)kavro::ptpReadUnsigned(reader, 4);
                if (header.type == kavro::PTPIPPacketType::startData)
                    (void)kavro::ptpReadUnsigned(reader, 8);
                break;
            }
            default:
                break;
            }
        }
    } catch (const kavro::SonyCameraError&) {
    }
    return 0;
}
