// The passage recheck run: cache, window audio, recognition, source time.
#include "transcription/AlternatePassages.h"

#include "base/Async.h"
#include "base/Files.h"
#include "media/MediaProbe.h"
#include "transcription/KavroLocalWhisper.h"
#include "transcription/TranscriptionWorkFolders.h"

#include <QtCore/QFile>

#include <sys/stat.h>

#include <cerrno>
#include <cmath>

namespace kavro::KavroRecordingTranscriber {

// Builds a cheap fingerprint of the source from its size, its modification time in nanoseconds and
// its device and inode. A mtime of 1 s + 500000000 ns gives 1500000000. A missing file throws
// notFound, other stat errors throw failed, and a non-regular or empty file is invalidSource.
SourceStamp sourceStamp(const QString& path)
{
    struct stat status {};
    if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
        const int error = errno;
        throw FileError(error == ENOENT ? FileError::Kind::notFound : FileError::Kind::failed, FileOperation::read,
                        path, error);
    }
    if (!S_ISREG(status.st_mode) || status.st_size <= 0)
        throw Failure(Failure::Kind::invalidSource);
    return {qint64(status.st_size), qint64(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
            QStringLiteral("(%1, %2)").arg(quint64(status.st_dev)).arg(quint64(status.st_ino))};
}

// Recognizer words are relative to the window, so they are validated against the window's length
// and shifted by its start. A word at 2.0–2.4 in a window starting at 10 becomes 12.0–12.4. The
// end is clamped to window.end so rounding cannot push the last word past it.
QList<PhoneAutoEditWord> shiftWindowWords(const QList<PhoneAutoEditWord>& words, const AlternateWindow& window,
                                          double sourceDuration)
{
    const auto invalid = [] { return Failure(Failure::Kind::invalidTranscript); };
    if (!validateAlternateWindows({window}, sourceDuration))
        throw invalid();
    if (!validateWords(words, window.end - window.start))
        throw invalid();
    QList<PhoneAutoEditWord> moved;
    moved.reserve(words.size());
    for (const PhoneAutoEditWord& word : words)
        moved.append({word.word, word.start + window.start, std::min(word.end + window.start, window.end),
                      word.confidence});
    if (!fitsWindow(moved, window, sourceDuration))
        throw invalid();
    return moved;
}

namespace {

// Cancellation is checked again after the await, since the isCurrent answer may take time to
// arrive.
QCoro::Task<void> checkCurrent(const IsCurrent& isCurrent, const CancellationToken& cancellation)
{
    cancellation.throwIfCancelled();
    auto asking = isCurrent();
    const bool current = co_await asking;
    if (!current)
        throw Failure(Failure::Kind::staleContext);
    cancellation.throwIfCancelled();
}

void checkStamp(const QString& source, const SourceStamp& first)
{
    if (sourceStamp(source) != first)
        throw Failure(Failure::Kind::sourceChanged);
}

} // namespace

QCoro::Task<QList<AlternateTranscript>> transcribeAlternates(AlternateRecheckServices services, QString source,
                                                             QString owner, QList<AlternateWindow> windows,
                                                             std::optional<Identity> expected, IsCurrent isCurrent,
                                                             Progress progress,
                                                             std::optional<WindowTranscriber> transcriber,
                                                             CancellationToken cancellation)
{
    if (!progress)
        progress = [](const QString&) {};
    if (!isCurrent)
        isCurrent = []() -> QCoro::Task<bool> { co_return true; };
    {
        auto current = checkCurrent(isCurrent, cancellation);
        co_await current;
    }
    // A movie without a usable duration leaves no window inside it: the list
    // fails like any other that does not fit; other loading errors pass on.
    auto measuring = runOnWorker([source] {
        try {
            return probePlayableMovie(source).duration;
        } catch (const MediaProbeError& error) {
            if (error.kind() == MediaProbeError::Kind::noDuration)
                throw Failure(Failure::Kind::invalidAlternateWindows);
            throw;
        }
    });
    const double duration = co_await measuring;
    if (!validateAlternateWindows(windows, duration))
        throw Failure(Failure::Kind::invalidAlternateWindows);
    // The source is hashed in full once before any work, to compare with `expected` and later with
    // a rehash.
    auto hashing = runOnWorker([source, cancellation] { return identity(source, cancellation); });
    const Identity original = co_await hashing;
    if (expected && *expected != original)
        throw Failure(Failure::Kind::sourceChanged);
    // The stamp is taken after hashing and is compared cheaply around each window, while the full
    // rehash runs only at the end.
    const SourceStamp stamp = sourceStamp(source);
    {
        auto current = checkCurrent(isCurrent, cancellation);
        co_await current;
    }

    QList<AlternateTranscript> results;
    QList<AlternateTranscript> toCache;
    // Made at the first cache miss; removed with all it holds on every way out.
    std::optional<TranscriptionWorkFolders::Lease> workFolder;
    for (qsizetype i = 0; i < windows.size(); ++i) {
        const AlternateWindow window = windows[i];
        {
            auto current = checkCurrent(isCurrent, cancellation);
            co_await current;
        }
        checkStamp(source, stamp);
        // A cache hit skips audio extraction and recognition for that window.
        if (auto cached = loadAlternate(owner, original, window.id, duration, window.start, window.end, cancellation)) {
            results.append(*cached);
            continue;
        }
        // The work folder is made only at the first miss: the owner folder is created, swept for
        // the prefix, and then a lease is taken.
        if (!workFolder) {
            createFolder(owner);
            services.workFolders.sweep(owner, QLatin1String(alternateWorkFolderPrefix));
            workFolder.emplace(services.workFolders.create(owner, QLatin1String(alternateWorkFolderPrefix)));
        }
        progress(QStringLiteral("Rechecking passage %1 of %2 locally…").arg(i + 1).arg(windows.size()));
        const QString audio = workFolder->path() + QStringLiteral("/window-%1.caf").arg(i);
        auto cutting = runOnWorker([source, audio, window, cancellation] {
            extractWindowAudio(source, audio, window.start, window.end, cancellation);
        });
        co_await cutting;
        {
            auto current = checkCurrent(isCurrent, cancellation);
            co_await current;
        }
        const double length = window.end - window.start;
        QList<PhoneAutoEditWord> words;
        // An injected transcriber takes the place of the local Whisper service.
        if (transcriber) {
            auto recognizing = (*transcriber)(audio, length);
            words = co_await recognizing;
        } else {
            auto recognizing = services.whisper.transcribe(audio, true, length, progress, cancellation);
            words = co_await recognizing;
        }
        {
            auto current = checkCurrent(isCurrent, cancellation);
            co_await current;
        }
        checkStamp(source, stamp);
        // Shifts the words into source time and validates them; invalid words throw
        // invalidTranscript.
        const AlternateTranscript transcript{window, shiftWindowWords(words, window, duration),
                                             QLatin1String(windowProvider)};
        results.append(transcript);
        toCache.append(transcript);
        // Each window's audio is deleted once it has been used, so only one cut is kept at a time.
        removeFile(audio);
    }

    {
        auto current = checkCurrent(isCurrent, cancellation);
        co_await current;
    }
    checkStamp(source, stamp);
    // The content is rehashed before anything is cached, so no transcript of a changed source is
    // stored.
    auto rehashing = runOnWorker([source, cancellation] { return identity(source, cancellation); });
    const Identity after = co_await rehashing;
    if (after != original)
        throw Failure(Failure::Kind::sourceChanged);
    // Only fresh transcripts are written, and cache hits are not rewritten.
    for (const AlternateTranscript& transcript : toCache) {
        {
            auto current = checkCurrent(isCurrent, cancellation);
            co_await current;
        }
        auto writing = services.cacheWriter.write(transcript, owner, original, duration, cancellation);
        co_await writing;
    }
    {
        auto current = checkCurrent(isCurrent, cancellation);
        co_await current;
    }
    checkStamp(source, stamp);
    // results follows the order of `windows`, mixing cache hits with fresh transcripts.
    QList<AlternateTranscript> answer = results;
    co_return answer;
}

} // namespace kavro::KavroRecordingTranscriber
