// Transcript cache files from the fuzzer's bytes. The decoder must never
// crash, and whatever it accepts must be a non-empty list of words valid for
// the duration asked, which written back as a cache record is accepted again
// unchanged.
#include "transcription/KavroRecordingTranscriber.h"

#include <cstdint>
#include <cstdlib>

namespace {

using namespace kavro;
using namespace kavro::KavroRecordingTranscriber;

const QString kSha = QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
constexpr qint64 kBytes = 1234;
constexpr double kDuration = 10;

void check(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArrayView bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    const std::optional<QList<PhoneAutoEditWord>> words = acceptedCacheWords(bytes, kSha, kBytes, kDuration);
    if (!words)
        return 0;
    check(!words->isEmpty());
    check(validateWords(*words, kDuration));

    Cache cache;
    cache.identity = {kSha, kBytes};
    cache.duration = kDuration;
    cache.provider = QString::fromLatin1(compatibilityProvider);
    cache.words = *words;
    const QByteArray again = JsonWriter::encode(cache);
    check(acceptedCacheWords(again, kSha, kBytes, kDuration) == words);
    return 0;
}
