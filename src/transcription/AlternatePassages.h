#pragma once

// Rechecking short passages of a recording on this computer: the passage
// windows and their transcripts, the on-disk cache of rechecked windows (one
// small file per window, keyed by the owner folder, the source's identity and
// the exact bounds), and the recheck run that cuts each window's audio,
// recognizes it and moves its words back into source time.

#include "base/CancellationToken.h"
#include "base/Date.h"
#include "base/Json.h"
#include "base/SerialQueue.h"
#include "model/PhoneAutoEditWord.h"
#include "transcription/KavroRecordingTranscriber.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kavro {
class KavroLocalWhisper;
class TranscriptionWorkFolders;
} // namespace kavro

namespace kavro::KavroRecordingTranscriber {

// The provider id of every passage transcript.
inline constexpr const char* windowProvider = "compat-asr-1.1.0-small.en-window-v1";
inline constexpr qint64 alternateCacheVersion = 1;
inline constexpr qsizetype maximumAlternateWindows = 12;
inline constexpr qsizetype maximumWindowIDBytes = 128;
inline constexpr double minimumWindowLength = 0.1;
inline constexpr double maximumWindowLength = 20;
inline constexpr double maximumWindowsTotal = 120;
// A cache file is read and written only within 1…this many bytes.
inline constexpr qint64 maximumAlternateCacheBytes = 131'072;
// After every write the cache folder keeps at most this many files and bytes.
inline constexpr qsizetype alternateCacheFileLimit = 32;
inline constexpr qint64 alternateCacheByteLimit = 4'194'304;
// A window's audio file holds at most this many bytes (4 a frame + 64 KiB).
inline constexpr qint64 maximumWindowAudioBytes = 2'097'152;
// A decoded buffer of more frames than this is refused.
inline constexpr qint64 maximumWindowBufferFrames = 524'288;
// The recheck's work folder: this + a UUID, in the owner folder.
inline constexpr const char* alternateWorkFolderPrefix = "asr-alternate-work-";

// A passage of the source to recheck, in source seconds.
struct AlternateWindow {
    QString id;
    double start = 0;
    double end = 0;

    static AlternateWindow fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;
    friend bool operator==(const AlternateWindow&, const AlternateWindow&) = default;
};

// The recheck of one window: its words in source time.
struct AlternateTranscript {
    AlternateWindow window;
    QList<PhoneAutoEditWord> words;
    QString provider;

    static AlternateTranscript fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;
    friend bool operator==(const AlternateTranscript&, const AlternateTranscript&) = default;
};

// One cache file.
struct AlternateCache {
    qint64 version = alternateCacheVersion;
    QString ownerFingerprint;
    Identity identity;
    double sourceDuration = 0;
    double start = 0;
    double end = 0;
    QString provider;
    QList<PhoneAutoEditWord> words;

    static AlternateCache fromJson(const JsonReader& json);
    void toJson(JsonWriter& json) const;
};

// At most 12 windows with distinct ids, each id non-blank and at most 128
// UTF-8 bytes, each window finite, inside [0, sourceDuration] and 0.1…20 s
// long, 120 s together; the duration finite and positive. Never throws.
bool validateAlternateWindows(const QList<AlternateWindow>& windows, double sourceDuration);

// SHA-256 (lowercase hex) of the owner folder's path with links resolved.
QString ownerFingerprint(const QString& owner);
// owner + "/alternate-passages-v1".
QString alternateCacheFolder(const QString& owner);
// The cache file of these bounds: "window-" + SHA-256 of fingerprint, digest,
// byte count and the bit patterns of start and end, joined by "|", + ".json".
QString alternateCacheFile(const QString& owner, const Identity& identity, double start, double end);

// The cached transcript of this window, answered with `windowID`, or nothing:
// every problem is a miss. Throws only CancellationError.
std::optional<AlternateTranscript> loadAlternate(const QString& owner, const Identity& identity,
                                                 const QString& windowID, double sourceDuration, double start,
                                                 double end, const CancellationToken& cancellation = {});

// The words and their window as a cache accepts them: the window valid for
// the duration, words valid for it and inside the window.
bool fitsWindow(const QList<PhoneAutoEditWord>& words, const AlternateWindow& window, double sourceDuration);

// The cache file's bytes as an accepted record for this owner fingerprint,
// identity, duration and bounds, or nothing. Never throws.
std::optional<QList<PhoneAutoEditWord>> acceptedAlternateWords(QByteArrayView data, const QString& fingerprint,
                                                               const Identity& identity, double sourceDuration,
                                                               double start, double end);

// Keeps the cache folder within 32 window files and 4 MiB, deleting the
// oldest first (stable; unknown dates oldest). Only regular files named
// exactly "window-" + 64 hex digits + ".json" count; nothing else is touched.
// Throws the file system's errors and CancellationError.
void pruneAlternateCache(const QString& owner, const CancellationToken& cancellation = {});

// Every write and prune of the passage cache in this process, one at a time.
// One instance per process (KavroVrelApp makes it).
class AlternateCacheWriter {
public:
    AlternateCacheWriter();
    // Checks the transcript (Failure(invalidTranscript) when it does not fit
    // its window or the source, or encodes to more than 128 KiB), writes it
    // atomically and prunes.
    QCoro::Task<void> write(AlternateTranscript transcript, QString owner, Identity identity, double sourceDuration,
                            CancellationToken cancellation = {});

private:
    SerialQueue m_queue;
};

// A cheap fingerprint of the source file's state.
struct SourceStamp {
    qint64 size = 0;
    qint64 modifiedNanoseconds = 0;
    QString identifier; // "(st_dev, st_ino)"
    friend bool operator==(const SourceStamp&, const SourceStamp&) = default;
};

// Throws the file system's error, or Failure(invalidSource) for anything but
// a non-empty regular file.
SourceStamp sourceStamp(const QString& path);

// Cuts [start, end) of the movie's first audio track into a 16 kHz mono float
// CAF file: silence before a first sample that comes late, nothing after the
// last. Throws Failure (invalidAlternateWindows, noAudio, extraction), the
// reader's and the file's errors, CancellationError.
void extractWindowAudio(const QString& source, const QString& destination, double start, double end,
                        const CancellationToken& cancellation = {});

// Window-relative words moved into source time; Failure(invalidTranscript)
// when they do not fit.
QList<PhoneAutoEditWord> shiftWindowWords(const QList<PhoneAutoEditWord>& words, const AlternateWindow& window,
                                          double sourceDuration);

// Asked between the steps of a recheck: false ends it with staleContext.
using IsCurrent = std::function<QCoro::Task<bool>()>;
// Recognizes one window's audio file of the given length: words in seconds
// from the file's start.
using WindowTranscriber = std::function<QCoro::Task<QList<PhoneAutoEditWord>>(QString audio, double length)>;

// What a recheck run uses of the process.
struct AlternateRecheckServices {
    KavroLocalWhisper& whisper;
    TranscriptionWorkFolders& workFolders;
    AlternateCacheWriter& cacheWriter;
};

// One transcript per window, in order, each from the cache or recognized from
// the window's own audio (by `transcriber` when given, else the gateway in
// passage mode); new ones are cached after the source is confirmed unchanged.
// Never returns part of the results.
QCoro::Task<QList<AlternateTranscript>> transcribeAlternates(AlternateRecheckServices services, QString source,
                                                             QString owner, QList<AlternateWindow> windows,
                                                             std::optional<Identity> expected, IsCurrent isCurrent,
                                                             Progress progress,
                                                             std::optional<WindowTranscriber> transcriber,
                                                             CancellationToken cancellation);

} // namespace kavro::KavroRecordingTranscriber
