// Fuzzes the account client's HTTP/1.x response reader with whatever a
// service (or anything posing as one) may send. The first two bytes pick the
// body limit and the size of the pieces the bytes arrive in. The same bytes
// fed whole and in pieces must give the same result, and a complete response
// never holds more body than the limit.

#include "account/HttpResponseParser.h"

#include <cstddef>
#include <cstdint>

using namespace kavro;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    const qint64 limit = data[0] * 16;
    const qsizetype piece = 1 + data[1] % 64;
    const QByteArrayView bytes(reinterpret_cast<const char*>(data) + 2, static_cast<qsizetype>(size - 2));

    HttpResponseParser whole(limit);
    whole.feed(bytes);
    const HttpResponseParser::Outcome beforeEnd = whole.outcome();
    whole.finish();

    HttpResponseParser pieces(limit);
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        pieces.feed(bytes.sliced(at, std::min(piece, bytes.size() - at)));
    if (pieces.outcome() != beforeEnd)
        __builtin_trap();
    pieces.finish();

    if (whole.outcome() != pieces.outcome())
        __builtin_trap();
    if (whole.outcome() == HttpResponseParser::Outcome::complete) {
        if (whole.status() != pieces.status() || whole.body() != pieces.body())
            __builtin_trap();
        if (whole.body().size() > limit || whole.status() < 200 || whole.status() > 599)
            __builtin_trap();
    }
    return 0;
}
