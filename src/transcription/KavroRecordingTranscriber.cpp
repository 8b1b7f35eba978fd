// Records, file identity, word validation, runs to words and the transcript
// cache.
#include "transcription/KavroRecordingTranscriber.h"

#include "base/Crypto.h"
#include "base/FileDigest.h"
#include "base/Files.h"
#include "base/Text.h"
#include "model/Words.h"

#include <QtCore/QFile>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

namespace kavro::KavroRecordingTranscriber {

QString Failure::text(Kind kind)
{
    // Each kind returns its own text; the empty string after the switch is reached only by a value
    // outside the enumeration.
    switch (kind) {
    case Kind::invalidSource:
        return QStringLiteral("The original recording is missing or has an invalid duration.");
    case Kind::noAudio:
        return QStringLiteral("The recording has no audio track.");
    case Kind::extraction:
        return QStringLiteral("The recording's audio could not be prepared for local transcription.");
    case Kind::localRecognitionUnavailable:
        return QStringLiteral("Local speech recognition is unavailable on this device.");
    case Kind::invalidTranscript:
        return QStringLiteral("Local speech recognition returned invalid word timings.");
    case Kind::noSpeech:
        return QStringLiteral("No speech was recognized. The original remains available for review.");
    case Kind::sourceChanged:
        return QStringLiteral("The original recording changed during transcription. Please try again.");
    case Kind::invalidAlternateWindows:
        return QStringLiteral("The local passage recheck exceeds its supported limits.");
    case Kind::staleContext:
        return QStringLiteral("The project or account changed during the local passage recheck.");
    }
    return {};
}

// The message is fixed by text(kind), and the kind is kept beside it in m_kind.
Failure::Failure(Kind kind)
    : Error(text(kind))
    , m_kind(kind)
{
}

Identity Identity::fromJson(const JsonReader& json)
{
    Identity identity;
    identity.sha256 = json.read<QString>("sha256");
    identity.byteCount = json.read<qint64>("byteCount");
    return identity;
}

void Identity::toJson(JsonWriter& json) const
{
    json.write("sha256", sha256);
    json.write("byteCount", byteCount);
}

Cache Cache::fromJson(const JsonReader& json)
{
    Cache cache;
    cache.version = json.read<qint64>("version");
    cache.identity = json.read<Identity>("identity");
    cache.duration = json.read<double>("duration");
    cache.provider = json.read<QString>("provider");
    cache.words = json.read<QList<PhoneAutoEditWord>>("words");
    return cache;
}

void Cache::toJson(JsonWriter& json) const
{
    json.write("version", version);
    json.write("identity", identity);
    json.write("duration", duration);
    json.write("provider", provider);
    json.write("words", words);
}

Identity identity(const QString& path, const CancellationToken& cancellation)
{
    // The whole file is hashed with cancellation checks. An empty file is reported as
    // invalidSource rather than being given an identity.
    const FileSHA256 digest = fileSHA256(path, cancellation);
    if (digest.byteCount < 1)
        throw Failure(Failure::Kind::invalidSource);
    return {digest.hex, digest.byteCount};
}

qint64 wordLimit(double duration)
{
    // The limit starts at 1000 and grows by 20 words a second, capped at 400,000, which is reached
    // at 19,950 s. For example, a 60 s recording allows 2200 words and a 10.5 s one allows 1210.
    return qint64(std::trunc(std::min(1000 + 20 * duration, 400'000.0)));
}

bool validateWords(const QList<PhoneAutoEditWord>& words, double duration)
{
    if (!std::isfinite(duration) || duration <= 0)
        return false;
    if (words.size() > wordLimit(duration))
        return false;
    // The check starts at minus infinity so the first word always passes the order check. Words
    // must be sorted by start but may overlap, since only starts are compared.
    double previousStart = -std::numeric_limits<double>::infinity();
    for (const PhoneAutoEditWord& word : words) {
        // Text that is blank or only white space is refused, and so is text longer than
        // maximumWordBytes in UTF-8.
        if (word.word.trimmed().isEmpty() || utf8ByteCount(word.word) > maximumWordBytes)
            return false;
        if (!std::isfinite(word.start) || !std::isfinite(word.end))
            return false;
        // Each word needs a positive length inside [0, duration]; an end exactly at the duration
        // is allowed.
        if (word.start < 0 || word.end <= word.start || word.end > duration)
            return false;
        if (word.start < previousStart)
            return false;
        // Confidence may be absent; when present it must be finite and within 0…1.
        if (word.confidence && !(std::isfinite(*word.confidence) && *word.confidence >= 0 && *word.confidence <= 1))
            return false;
        previousStart = word.start;
    }
    return true;
}

namespace {

[[noreturn]] void invalidTranscript()
{
    throw Failure(Failure::Kind::invalidTranscript);
}

// The fewest bytes the words can encode to: each is at least
// {"word":"<its text>","start":0,"end":0}, 29 bytes besides its text, which
// escaping only lengthens. Counted without building anything, so that a
// transcript far past the file's limit is refused before the whole document
// (a value for every word) is built only to be measured.
qint64 leastEncodedWordBytes(const QList<PhoneAutoEditWord>& words)
{
    // The 29 bytes are the braces, the three quoted keys with their colons and commas, the empty
    // text's two quotes and two one-digit numbers; e.g. "hi" counts 31.
    constexpr qint64 leastBesidesText = 29;
    qint64 total = 0;
    for (const PhoneAutoEditWord& word : words)
        total += leastBesidesText + utf8ByteCount(word.word);
    return total;
}

// A run's time span with the confidence it may pass on to its words; estimated spans carry
// confidence 0.
struct Span {
    double start = 0;
    double end = 0;
    std::optional<double> confidence;
};

// The span of run `i`: its own when measured, else estimated from its
// neighbours in the array (skipped runs included) inside its result.
Span spanOf(const QList<TimedRun>& runs, qsizetype i)
{
    const TimedRun& run = runs[i];
    // A measured span keeps the run's confidence only when it is finite and within 0…1; otherwise
    // its words get no confidence.
    if (std::isfinite(run.start) && std::isfinite(run.end) && run.start < run.end) {
        Span span{run.start, run.end, std::nullopt};
        if (run.confidence && std::isfinite(*run.confidence) && *run.confidence >= 0 && *run.confidence <= 1)
            span.confidence = run.confidence;
        return span;
    }
    const bool hasNext = i + 1 < runs.size();
    // Neighbours are taken from the whole run list, so the previous run may belong to another
    // result; when there is none, the result bounds are used.
    const double previousEnd = i > 0 ? runs[i - 1].end : run.resultStart;
    const double nextStart = hasNext ? runs[i + 1].start : run.resultEnd;
    const double a = std::isfinite(run.start) ? run.start : run.resultStart;
    const double b = std::isfinite(previousEnd) ? previousEnd : a;
    // Example: a result of 10–20 and a run starting at 11 with no valid end, after a run ending at
    // 12 and before one starting at 14. Here a is 11, b is 12 and s is max(10, 11) = 11. e is 14,
    // so the span is 11–14 with confidence 0.
    const double s = std::max(run.resultStart, std::min(a, b));
    // When the next run starts at or before s, or its start is not finite, the span extends to the
    // result's end instead.
    double e = s < nextStart ? nextStart : run.resultEnd;
    if (hasNext && !std::isfinite(nextStart))
        e = run.resultEnd;
    e = std::min(e, run.resultEnd);
    // If the estimate collapses, the whole result span is used; words() has already checked that
    // it is a valid interval.
    if (e <= s)
        return {run.resultStart, run.resultEnd, 0.0};
    return {s, e, 0.0};
}

} // namespace

QList<PhoneAutoEditWord> words(const QList<TimedRun>& runs, double duration)
{
    QList<PhoneAutoEditWord> result;
    for (qsizetype i = 0; i < runs.size(); ++i) {
        const TimedRun& run = runs[i];
        // Runs whose text yields no tokens are skipped before any check, so their result bounds
        // are never examined.
        const QStringList tokens = splitIntoWords(run.text);
        if (tokens.isEmpty())
            continue;
        if (!std::isfinite(run.resultStart) || !std::isfinite(run.resultEnd) || !(run.resultEnd > run.resultStart))
            invalidTranscript();
        Span span = spanOf(runs, i);
        // The span is clamped into [0, duration]. If nothing remains, e.g. for a run wholly past
        // the end, the transcript is refused.
        if (span.start < 0)
            span.start = 0;
        span.end = std::min(span.end, duration);
        if (!(span.end > span.start))
            invalidTranscript();

        QList<double> weights;
        weights.reserve(tokens.size());
        double total = 0;
        for (const QString& token : tokens) {
            // Tokens share the span in proportion to their grapheme counts, at least 1 each. For
            // example, a 0–3 s span over "I" and "know" (weights 1 and 4) gives 0–0.6 and 0.6–3.
            weights.append(double(std::max<qsizetype>(graphemeCount(token), 1)));
            total += weights.back();
        }
        const double length = span.end - span.start;
        // A run split into several tokens gives each of them confidence 0; a single token keeps
        // the span's confidence.
        const std::optional<double> confidence = tokens.size() == 1 ? span.confidence : std::optional<double>(0.0);
        double fraction = 0;
        for (qsizetype k = 0; k < tokens.size(); ++k) {
            const double next = fraction + weights[k] / total;
            const bool last = k + 1 == tokens.size();
            // The last token ends exactly at span.end, so rounding in the fractions cannot leave a
            // gap or run past the span.
            result.append({tokens[k], span.start + fraction * length, last ? span.end : span.start + next * length,
                           confidence});
            fraction = next;
        }
    }
    // Estimated spans can reach back before words that came earlier, so a stable sort by start
    // restores the order validateWords requires and keeps ties in run order. The final check then
    // applies the word limit and every per-word rule.
    std::stable_sort(result.begin(), result.end(),
                     [](const PhoneAutoEditWord& a, const PhoneAutoEditWord& b) { return a.start < b.start; });
    if (!validateWords(result, duration))
        invalidTranscript();
    return result;
}

QString cacheURL(const QString& folder, const QString& sha256)
{
    // The name has the form folder/recording-transcript-v<cacheVersion>-<digest>.json, so a
    // version change names a different file.
    return folder + QStringLiteral("/recording-transcript-v") + QString::number(cacheVersion) + QLatin1Char('-')
        + sha256 + QStringLiteral(".json");
}

std::optional<QList<PhoneAutoEditWord>> acceptedCacheWords(QByteArrayView data, const QString& sha256,
                                                           qint64 byteCount, double duration)
{
    // The size is checked before decoding, so an empty or oversized file is refused without being
    // parsed.
    if (data.size() < 1 || data.size() > maximumCacheBytes)
        return std::nullopt;
    try {
        Cache cache = JsonReader::decode<Cache>(data);
        const bool knownProvider = cache.provider == QLatin1String(speechAnalyzerProvider)
            || cache.provider == QLatin1String(compatibilityProvider);
        // A hit needs the same version, digest and byte count, a duration within
        // cacheDurationTolerance of the caller's, and a known provider. The word list must also be
        // non-empty and pass validateWords against the caller's duration rather than the stored
        // one.
        if (cache.version != cacheVersion || cache.identity.sha256 != sha256 || cache.identity.byteCount != byteCount
            || !std::isfinite(cache.duration) || !(std::abs(cache.duration - duration) < cacheDurationTolerance)
            || !knownProvider || cache.words.isEmpty() || !validateWords(cache.words, duration))
            return std::nullopt;
        return std::move(cache.words);
    } catch (...) {
        // A damaged or hostile file is no cache; nothing is reported.
        return std::nullopt;
    }
}

std::optional<QList<PhoneAutoEditWord>> loadCache(const QString& folder, const QString& sha256, qint64 byteCount,
                                                  double duration, const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
    // A digest that is not one can name no cache file, and must not become a
    // path of its own.
    if (!isLowercaseSHA256Hex(sha256))
        return std::nullopt;
    const QString path = cacheURL(folder, sha256);
    struct stat st {};
    // stat turns a missing, empty or oversized file into a miss before it is opened; the read
    // below is bounded by the same limit.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0 || st.st_size < 1 || st.st_size > maximumCacheBytes)
        return std::nullopt;
    QByteArray data;
    try {
        // Any read error is a miss, the same as a decode error.
        data = readSmallFile(path, maximumCacheBytes);
    } catch (...) {
        return std::nullopt;
    }
    return acceptedCacheWords(data, sha256, byteCount, duration);
}

void saveCache(const Cache& cache, const QString& folder, const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
    // Saving applies the version, non-empty and word checks that loading applies, judged against
    // the cache's own duration.
    if (cache.version != cacheVersion || cache.words.isEmpty() || !validateWords(cache.words, cache.duration))
        invalidTranscript();
    // The digest becomes part of a file name: only a real digest may.
    if (!isLowercaseSHA256Hex(cache.identity.sha256))
        invalidTranscript();
    // The cheap lower bound is checked first; the real encoding is still measured afterwards,
    // because escaping and actual numbers only make it longer.
    if (leastEncodedWordBytes(cache.words) > maximumCacheBytes)
        invalidTranscript();
    const QByteArray data = JsonWriter::encode(cache);
    if (data.size() > maximumCacheBytes)
        invalidTranscript();
    cancellation.throwIfCancelled();
    // Cancellation is checked once more after encoding, the last point before the write.
    writeFileAtomically(cacheURL(folder, cache.identity.sha256), data);
}

} // namespace kavro::KavroRecordingTranscriber
