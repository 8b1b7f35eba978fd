// Fuzzes the decoding of every record the account client reads from the
// account service (and keeps in the secret store), and the failed-status
// reading of a reply. The first byte picks the record; the rest is the body.
// Every decoder must either return or throw its documented error, and a
// record that decoded and is written again must read back the same.

#include "account/VrelV2Account.h"
#include "account/VrelV2AccountRecords.h"
#include "base/Json.h"

#include <cstddef>
#include <cstdint>

using namespace kavro;

namespace {

template <typename T>
void roundTrip(const QByteArray& body)
{
    const T decoded = JsonReader::decode<T>(body);
    if (!(JsonReader::decode<T>(JsonWriter::encode(decoded)) == decoded))
        __builtin_trap();
}

template <typename T>
void decodeOnly(const QByteArray& body)
{
    (void)JsonReader::decode<T>(body);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const QByteArray body(reinterpret_cast<const char*>(data) + 2, static_cast<qsizetype>(size - 2));
    try {
        switch (data[0] % 7) {
        case 0:
            roundTrip<VrelV2AccountSession>(body);
            break;
        case 1:
            decodeOnly<VrelV2AccountChallenge>(body);
            break;
        case 2:
            decodeOnly<VrelV2AccountScope>(body);
            break;
        case 3:
            decodeOnly<VrelV2AccountDeletion>(body);
            break;
        case 4:
            roundTrip<VrelV2DeviceCredentialResponse>(body);
            break;
        case 5:
            roundTrip<QMap<QString, bool>>(body);
            break;
        case 6: {
            // Any status: 2xx passes, anything else throws the service's text
            // or the fallback sentence.
            const int status = 100 + data[1] % 500;
            VrelV2Account::throwIfFailed(VrelV2Account::Reply { status, body }, QStringLiteral("fallback"));
            if (status < 200 || status > 299)
                __builtin_trap();
            break;
        }
        }
    } catch (const Error&) {
        // DecodingError, EncodingError or the account error: a refused reply.
    }
    return 0;
}
