// Passage cache files from the fuzzer's bytes. The decoder must never crash,
// and whatever it accepts must be words valid for the source and inside the
// window, which written back as a cache record are accepted again unchanged.
#include "transcription/AlternatePassages.h"

#include <cstdint>
#include <cstdlib>

namespace {

using namespace kavro;
using namespace kavro::KavroRecordingTranscriber;

const QString kFingerprint = QStringLiteral("5e8d1b6c2c2c8f2c7c5a0f6f0c2b5b8d3f7a6e4c9d1b2a3f4e5d6c7b8a9f0e1d");
const Identity kIdentity{QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"), 1234};
constexpr double kDuration = 60;
constexpr double kStart = 2;
constexpr double kEnd = 5;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const auto words = acceptedAlternateWords(bytes, kFingerprint, kIdentity, kDuration, kStart, kEnd);
    if (!words)
        return 0;
    check(fitsWindow(*words, {QStringLiteral("w"), kStart, kEnd}, kDuration));

    const AlternateCache cache{alternateCacheVersion, kFingerprint, kIdentity, kDuration, kStart, kEnd,
                               QString::fromLatin1(windowProvider), *words};
    const QByteArray again = JsonWriter::encode(cache);
    check(acceptedAlternateWords(again, kFingerprint, kIdentity, kDuration, kStart, kEnd) == words);
    return 0;
}
