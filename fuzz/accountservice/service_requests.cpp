// The account service's request reader and endpoints on arbitrary bytes: the
// reader must never read past what arrived, and every complete request gets
// an answer with a status, whatever it holds.
#include "accountservice/AccountServiceEngine.h"
#include "accountservice/AccountServiceHttp.h"
#include "base/Clock.h"

#include <cstdint>
#include <cstdlib>

using namespace kavro;
using namespace kavro::accountservice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ManualClock clock(Date::fromTimeIntervalSince1970(1'800'000'000.0));
    static AccountServiceEngine engine(clock, EcPrivateKey::generate());
    static const VrelV2AccountSession session =
        engine.createSession(QStringLiteral("4F1C8E2A-9B3D-4C5E-8F6A-7B8C9D0E1F2A"),
                             QStringLiteral("0A1B2C3D-4E5F-4A6B-8C7D-9E0F1A2B3C4D"), 1'900'000'000);

    QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    // The session's token where the input says so, to reach the signed-in endpoints.
    bytes.replace("TOKEN", session.token.toUtf8());
    const ParsedRequest parsed = parseRequest(bytes);
    if (parsed.state == ParsedRequest::State::invalid && (parsed.errorStatus < 400 || parsed.errorStatus > 499))
        std::abort();
    if (parsed.state != ParsedRequest::State::complete)
        return 0;
    const Reply reply = engine.handle(parsed.request);
    if (reply.status < 200 || reply.status > 599)
        std::abort();
    const QString escaped = escapeHtml(QString::fromUtf8(parsed.request.body));
    if (escaped.contains(QLatin1Char('<')) || escaped.contains(QLatin1Char('"')))
        std::abort();
    return 0;
}
