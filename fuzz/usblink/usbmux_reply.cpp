// A usbmuxd reply as the client reads it: the 16-byte header, then the
// payload through libplist, then the "ListDevices" and "Connect" readings of
// the dictionary. Refusals are UsbmuxError or PropertyListError only; a
// device taken from a reply is always a USB one with a serial.
#include "usblink/Usbmux.h"

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace kavro;
    if (size < usbmuxHeaderSize)
        return 0;
    const char* bytes = reinterpret_cast<const char*>(data);
    try {
        const quint32 length = usbmuxReplyPayloadLength(bytes);
        if (length > usbmuxMaximumReplyLength)
            std::abort();
        // The rest of the input is the payload, however long the header says.
        const QByteArray payload(bytes + usbmuxHeaderSize, qsizetype(size - usbmuxHeaderSize));
        const PropertyList reply = usbmuxReplyDictionary(payload);
        if (!propertyListIsDictionary(reply.get()))
            std::abort();
        for (const UsbmuxDevice& device : usbmuxDeviceList(reply.get())) {
            if (device.serial.isNull())
                std::abort();
        }
        (void)usbmuxConnectNumber(reply.get());
    } catch (const UsbmuxError& error) {
        if (error.kind() != UsbmuxError::Kind::badReply)
            std::abort();
    } catch (const PropertyListError&) {
    }
    return 0;
}
