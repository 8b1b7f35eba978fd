// The full-recording transcription: cache, work file, recognizer, cache.
#include "transcription/KavroRecordingTranscriber.h"

#include "base/Async.h"
#include "base/Files.h"
#include "media/MediaProbe.h"
#include "transcription/KavroLocalWhisper.h"
#include "transcription/TranscriptionWorkFolders.h"

#include <cmath>

namespace kavro::KavroRecordingTranscriber {

namespace {

// Hashes on a worker, so this coroutine only waits for the result.
QCoro::Task<Identity> identityOffMain(QString path, CancellationToken cancellation)
{
    return runOnWorker([path, cancellation] { return identity(path, cancellation); });
}

// The movie's duration in seconds; a movie that gives none usable is an
// invalid source, other loading errors pass unchanged.
QCoro::Task<double> movieDuration(QString path)
{
    // Only a probe that finds no duration becomes invalidSource; the caller also rejects a zero,
    // negative or non-finite value.
    return runOnWorker([path] {
        try {
            return probePlayableMovie(path).duration;
        } catch (const MediaProbeError& error) {
            if (error.kind() == MediaProbeError::Kind::noDuration)
                throw Failure(Failure::Kind::invalidSource);
            throw;
        }
    });
}

} // namespace

QCoro::Task<QList<PhoneAutoEditWord>> transcribe(KavroLocalWhisper& whisper, TranscriptionWorkFolders& workFolders,
                                                 QString source, QString cacheDirectory,
                                                 std::optional<Identity> expectedIdentity, Progress progress,
                                                 CancellationToken cancellation)
{
    // A missing callback becomes a no-op, so every later progress call can be made
    // unconditionally.
    if (!progress)
        progress = [](const QString&) {};
    cancellation.throwIfCancelled();
    progress(QStringLiteral("Checking the original recording…"));

    auto hashing = identityOffMain(source, cancellation);
    const Identity original = co_await hashing;
    // A caller that knows the identity it expects learns of a replaced original before any work is
    // done.
    if (expectedIdentity && *expectedIdentity != original)
        throw Failure(Failure::Kind::sourceChanged);

    auto measuring = movieDuration(source);
    const double duration = co_await measuring;
    if (!std::isfinite(duration) || duration <= 0)
        throw Failure(Failure::Kind::invalidSource);

    // A bad or stale cache file only means a miss here; loadCache throws nothing but cancellation.
    auto lookingUp = runOnWorker([cacheDirectory, original, duration, cancellation] {
        return loadCache(cacheDirectory, original.sha256, original.byteCount, duration, cancellation);
    });
    const std::optional<QList<PhoneAutoEditWord>> cached = co_await lookingUp;
    if (cached) {
        cancellation.throwIfCancelled();
        progress(QStringLiteral("Using the saved full recording transcript"));
        QList<PhoneAutoEditWord> words = *cached;
        co_return words;
    }

    // The cache folder must exist before the sweep, and before the lease creates its work folder
    // inside it.
    createFolder(cacheDirectory);
    // Work folders of runs that a crash or a kill ended before they could
    // remove them.
    workFolders.sweep(cacheDirectory, QLatin1String(workFolderPrefix));
    // Removed on every way out from here on.
    const TranscriptionWorkFolders::Lease workFolder
        = workFolders.create(cacheDirectory, QLatin1String(workFolderPrefix));
    const QString audio = workFolder.path() + u'/' + QLatin1String(workAudioName);

    progress(QStringLiteral("Preparing the recording's audio locally…"));
    auto preparing = runOnWorker([source, audio, duration, cancellation] {
        prepareAudio(source, audio, duration, cancellation);
    });
    co_await preparing;
    cancellation.throwIfCancelled();

    // This system has no platform speech analyzer: the local recognizer is the engine.
    progress(QStringLiteral("Using the local compatibility speech model…"));
    auto recognizing = whisper.transcribe(audio, false, duration, progress, cancellation);
    const QList<PhoneAutoEditWord> words = co_await recognizing;

    cancellation.throwIfCancelled();
    if (words.isEmpty())
        throw Failure(Failure::Kind::noSpeech);
    // The recognizer's words are checked with the rules saveCache applies, so a transcript that
    // could not be cached fails here.
    if (!validateWords(words, duration))
        throw Failure(Failure::Kind::invalidTranscript);
    // Hashes again after recognition: words from a file that changed meanwhile would be cached
    // under the digest of its earlier bytes.
    auto rehashing = identityOffMain(source, cancellation);
    const Identity after = co_await rehashing;
    if (after != original)
        throw Failure(Failure::Kind::sourceChanged);
    cancellation.throwIfCancelled();

    // The record carries the first identity and the measured duration, which loadCache later
    // compares.
    const Cache cache{cacheVersion, original, duration, QLatin1String(compatibilityProvider), words};
    auto saving = runOnWorker([cache, cacheDirectory, cancellation] { saveCache(cache, cacheDirectory, cancellation); });
    // A failing save throws, so the words are returned only once they are cached.
    co_await saving;
    progress(QStringLiteral("Full recording transcription complete"));
    QList<PhoneAutoEditWord> result = words;
    co_return result;
}

} // namespace kavro::KavroRecordingTranscriber
