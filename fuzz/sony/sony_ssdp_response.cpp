// Feeds one datagram to the SSDP answer reader, as if sent by a camera at a
// private address (or, by the first byte, by another sender).
#include "sony/SonySSDPSearch.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    static const QHostAddress senders[] = {QHostAddress(QStringLiteral("192.168.122.1")),
                                           QHostAddress(QStringLiteral("10.0.0.5")),
                                           QHostAddress(QStringLiteral("fe80::1")), QHostAddress::LocalHost};
    const QHostAddress& sender = senders[data[0] % 4];
    const QByteArray datagram(reinterpret_cast<const char*>(data) + 1, qsizetype(size - 1));
    const std::optional<QUrl> url = kavro::parseSonySSDPResponse(datagram, sender);
    if (url && url->host() != sender.toString())
        __builtin_trap();
    return 0;
}
