// Feeds what a camera could send on USB: a bulk-in stream cut into transfers
// (sizes taken from the input) through the inbound framing and the response
// reader, and event blocks through the event reader. Only SonyCameraError
// may come out, and the data kept never passes its limit by more than a byte.
#include "platform/UsbPtpDevice.h"
#include "sony/SonyCameraError.h"
#include "sony/SonyUSBContainer.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 3)
        return 0;
    const qint64 limit = qint64(data[0]) * 64;
    const qsizetype transferBytes = qsizetype(data[1]) + 1;
    const QByteArray stream(reinterpret_cast<const char*>(data) + 2, qsizetype(size - 2));

    kavro::UsbPtpInbound inbound(3, limit);
    for (qsizetype offset = 0; offset <= stream.size() && !inbound.isDone(); offset += transferBytes)
        inbound.take(stream.mid(offset, transferBytes));
    if (inbound.dataIn.size() > limit + 1)
        __builtin_trap();
    try {
        (void)kavro::parseSonyUSBResponse(inbound.response, inbound.dataIn, 3, limit);
    } catch (const kavro::SonyCameraError&) {
    }
    for (qsizetype offset = 0; offset < stream.size(); offset += 24)
        (void)kavro::parseSonyUSBEvent(stream.mid(offset, 24));
    return 0;
}
