// Fuzzes the checks of the two sign-in addresses that come from outside and
// the decoding of the start reply. The first byte picks what the rest is:
//   0  a callback address, checked against a fixed attempt (and by the
//      single-instance socket's acceptance check);
//   1  a start reply (attempt JSON), decoded and its launch address checked;
//   2  a launch address of a fixed attempt.
// Each must return or throw its documented error; an accepted callback yields
// a 64-digit lowercase nonce and an accepted launch address names the sign-in
// host.

#include "account/KavroBrowserSignIn.h"
#include "account/VrelV2AccountRecords.h"
#include "base/Crypto.h"
#include "platform/KavroSingleInstance.h"

#include <cstddef>
#include <cstdint>

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const QByteArray bytes(reinterpret_cast<const char*>(data) + 1, static_cast<qsizetype>(size - 1));
    constexpr qint64 now = 1'800'000'000;
    KavroBrowserSignIn::Attempt attempt { QStringLiteral("0C6A3B5E-4A7C-4E55-9A3A-4C1E0B1E7F10"),
                                          QString(64, QLatin1Char('a')), QString(), now + 600 };
    try {
        switch (data[0] % 3) {
        case 0: {
            (void)KavroSingleInstance::isAcceptableCallback(bytes);
            const QString nonce = KavroBrowserSignIn::parseCallback(QString::fromUtf8(bytes), attempt, now);
            if (!isLowercaseSHA256Hex(nonce))
                __builtin_trap();
            break;
        }
        case 1: {
            attempt = JsonReader::decode<KavroBrowserSignIn::Attempt>(bytes);
            const QUrl url = KavroBrowserSignIn::validateLaunchURL(attempt, now);
            if (url.host() != KavroBrowserSignIn::launchHost() || url.scheme() != QLatin1String("https"))
                __builtin_trap();
            break;
        }
        default: {
            attempt.launchURL = QString::fromUtf8(bytes);
            const QUrl url = KavroBrowserSignIn::validateLaunchURL(attempt, now);
            if (url.host() != KavroBrowserSignIn::launchHost())
                __builtin_trap();
            break;
        }
        }
    } catch (const VrelV2AccountError& error) {
        if (error.kind() != VrelV2AccountError::Kind::invalidResponse)
            __builtin_trap();
    } catch (const DecodingError&) {
    }
    return 0;
}
