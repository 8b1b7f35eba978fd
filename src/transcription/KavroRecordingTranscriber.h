#pragma once

// Turning a project's original into timed words: the records and rules every
// transcription operation shares (file identity, word validation, runs of
// recognized text to words, the transcript cache) and the preparation of the
// 16 kHz audio work file that recognition reads.
//
// Everything here is synchronous and blocking (hashing, file reads, decoding):
// call it off the main thread. Nothing keeps state between calls.

#include "base/CancellationToken.h"
#include "base/Error.h"
#include "base/Json.h"
#include "model/PhoneAutoEditWord.h"

#include <QtCore/QByteArrayView>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kavro {
class KavroLocalWhisper;
class TranscriptionWorkFolders;
} // namespace kavro

namespace kavro::KavroRecordingTranscriber {

// Hashing reads the original in pieces of this size.
inline constexpr qint64 hashReadSize = 1'048'576;
// A cache file is read and written only within 1…this many bytes.
inline constexpr qint64 maximumCacheBytes = 67'108'864;
// A cached transcript is used while the original's duration differs from the
// stored one by strictly less than this.
inline constexpr double cacheDurationTolerance = 0.02;
// The longest word text, in UTF-8 bytes.
inline constexpr qsizetype maximumWordBytes = 4096;
inline constexpr qint64 cacheVersion = 1;

// Which engine made a cached transcript. The platform speech analyzer does not
// exist on this system, but a transcript it made elsewhere is still read.
inline constexpr const char* speechAnalyzerProvider = "apple-speech-analyzer-en-US-final-v1";
inline constexpr const char* compatibilityProvider = "compat-asr-1.1.0-small.en-v1";

// The audio work file: 32-bit float PCM, one channel, this many frames a second.
inline constexpr int workSampleRate = 16000;
// A pause in the audio is filled with silence only when it is at least this
// many frames long (about 5 ms), in pieces of at most silenceChunkFrames.
inline constexpr qint64 silenceThresholdFrames = 81;
inline constexpr qint64 silenceChunkFrames = 16000;

// Why a transcription failed. Each kind has one fixed sentence.
class Failure : public Error {
public:
    enum class Kind {
        invalidSource,
        noAudio,
        extraction,
        localRecognitionUnavailable,
        invalidTranscript,
        noSpeech,
        sourceChanged,
        invalidAlternateWindows,
        staleContext,
    };

    explicit Failure(Kind kind);

    Kind kind() const noexcept { return m_kind; }
    static QString text(Kind kind);

private:
    Kind m_kind;
};

// The identity of one original file: its SHA-256 and how many bytes were hashed.
struct Identity {
    QString sha256; // 64 lowercase hexadecimal digits
    qint64 byteCount = 0;

    static Identity fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;

    friend bool operator==(const Identity&, const Identity&) = default;
};

// One cached full-recording transcript, one JSON object per file.
struct Cache {
    qint64 version = cacheVersion;
    Identity identity;
    double duration = 0; // of the original when the transcript was made, seconds
    QString provider;
    QList<PhoneAutoEditWord> words;

    static Cache fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;
};

// One run of recognized text as an engine reports it, before it is split into
// words. Times are seconds and may be NaN or infinite.
struct TimedRun {
    QString text;
    double start = 0;
    double end = 0;
    double resultStart = 0; // the recognition result that holds the run
    double resultEnd = 0;
    std::optional<double> confidence;
};

// Hashes the file in hashReadSize pieces, checking `cancellation` between
// them. Throws the file system's error, Failure(invalidSource) for an empty
// file, or CancellationError.
Identity identity(const QString& path, const CancellationToken& cancellation = {});

// The most words a recording of `duration` seconds may have:
// trunc(min(1000 + 20 × duration, 400,000)). `duration` must be finite.
qint64 wordLimit(double duration);

// True when the words fit a recording of `duration` seconds: the duration is
// finite and positive, the count within wordLimit, and every word has
// non-blank text of at most maximumWordBytes, finite times with
// 0 ≤ start < end ≤ duration, a start not before the previous word's (words
// may overlap), and a confidence, when present, within 0…1. Never throws.
bool validateWords(const QList<PhoneAutoEditWord>& words, double duration);

// Splits runs into words: tokens at Unicode white space, each run's span
// measured or estimated from its neighbours (estimated words get confidence
// 0), clamped to the recording and shared among the tokens by their
// user-perceived characters; then a stable sort by start and validation.
// Throws Failure(invalidTranscript).
QList<PhoneAutoEditWord> words(const QList<TimedRun>& runs, double duration);

// The cache file for an original with the digest `sha256` in `folder`:
// "recording-transcript-v1-" + sha256 + ".json". Callers pass a checked
// digest (loadCache and saveCache refuse anything else).
QString cacheURL(const QString& folder, const QString& sha256);

// The words of a cache file's bytes when they decode and pass every
// acceptance rule for this original and duration, else nothing. Never throws.
std::optional<QList<PhoneAutoEditWord>> acceptedCacheWords(QByteArrayView data, const QString& sha256,
                                                           qint64 byteCount, double duration);

// The cached words for this original and duration, or nothing when there is
// no usable cache file: a missing, unreadable, oversized or undecodable file,
// or one that fails a rule, is ignored silently. Throws only CancellationError.
std::optional<QList<PhoneAutoEditWord>> loadCache(const QString& folder, const QString& sha256, qint64 byteCount,
                                                  double duration, const CancellationToken& cancellation = {});

// Writes the record atomically as the cache file of its identity in `folder`.
// Throws Failure(invalidTranscript) for a record that is not version 1, has no
// words, fails validateWords with its own duration, names no valid digest or
// encodes to more than maximumCacheBytes; the file system's error; or
// CancellationError.
void saveCache(const Cache& cache, const QString& folder, const CancellationToken& cancellation = {});

// Decodes the first audio track of the movie at `source` into the work file
// `destination` (CAF, 32-bit float, mono, 16 kHz) on the movie's timeline:
// before a buffer that starts later than the frames written so far, silence
// fills the gap when it is at least silenceThresholdFrames long, but only up
// to `duration`; decoded audio is always written whole. Throws
// Failure(noAudio) before any file exists, Failure(extraction), the reader's
// or the file's error, or CancellationError (checked after every buffer and
// before every silence chunk). A failed preparation may leave a partial file.
void prepareAudio(const QString& source, const QString& destination, double duration,
                  const CancellationToken& cancellation = {});

// The frame of the work file that a buffer at movie time `time` should start
// at, for a recording of `duration` seconds: trunc(min(duration, time) ×
// 16,000); nothing when `time` is not finite or not after 0 (no silence goes
// before such a buffer).
std::optional<qint64> silenceTarget(double time, double duration);

// The work folder of one transcription: this + a UUID, in the cache folder.
inline constexpr const char* workFolderPrefix = "asr-work-";
// The prepared audio inside it.
inline constexpr const char* workAudioName = "original.caf";

// Receives progress texts; may be called from any thread and must return quickly.
using Progress = std::function<void(const QString& text)>;

// The timed words of the original at `source`, ordered by start: the cached
// transcript of exactly this file and duration when `cacheDirectory` holds
// one, else recognized by `whisper` from a 16 kHz work file in a work folder
// of `cacheDirectory` (removed on every way out; stale ones of earlier runs
// are swept first) and cached. Throws Failure (invalidSource, sourceChanged
// when the original differs from `expectedIdentity` or changes during the
// work, noSpeech, invalidTranscript and the preparation's), the recognizer's
// and the file system's errors, and CancellationError.
QCoro::Task<QList<PhoneAutoEditWord>> transcribe(KavroLocalWhisper& whisper, TranscriptionWorkFolders& workFolders,
                                                 QString source, QString cacheDirectory,
                                                 std::optional<Identity> expectedIdentity, Progress progress,
                                                 CancellationToken cancellation);

// The words of a transcript saved earlier for exactly this original (digest
// and byte count) and duration: from the project's own "Transcription" folder
// `cacheDirectory` first, then, when the project folder is named by a UUID,
// from the candidates that are the "Transcription" folders of other
// UUID-named projects of the same root. Paths are compared with their links
// resolved; names compare exactly. Nothing when no folder holds an acceptable
// cache file. Never writes. Throws Failure(invalidSource) for unusable
// arguments or a layout that does not match, Failure(sourceChanged) when the
// original's digest is not `expectedSHA256` or changes while a hit is
// confirmed, the file system's errors while hashing, and CancellationError.
// Blocking: call it off the main thread.
std::optional<QList<PhoneAutoEditWord>> savedTranscript(const QString& source, const QString& cacheDirectory,
                                                        double duration, const QStringList& candidateFolders,
                                                        const std::optional<QString>& expectedSHA256,
                                                        const CancellationToken& cancellation = {});

} // namespace kavro::KavroRecordingTranscriber
