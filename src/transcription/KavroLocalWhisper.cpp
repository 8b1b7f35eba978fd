/*
 * Runs local speech recognition for the program. transcribe first waits until no other call holds
 * the recognizer. On first use it has prepareEngine find, adopt or download the model and load it
 * on a worker thread, and the recognition itself then also runs on a worker. The m_recognizing
 * flag, cleared by a scope guard on every exit, lets one call through at a time, and m_loaded
 * keeps preparation from running again once it has fully succeeded. Results pass through
 * timedRuns, which checks each passage word, and then through the shared runs-to-words conversion,
 * which splits runs into words and validates the list. A model that fails the engine's digest is
 * discarded, so the next run downloads it again.
 */
#include "transcription/KavroLocalWhisper.h"

#include "base/Async.h"
#include "base/Files.h"
#include "model/Words.h"
#include "transcription/KavroWhisperEngine.h"

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cmath>

namespace kavro {

using KavroRecordingTranscriber::Failure;
using KavroRecordingTranscriber::TimedRun;

KavroLocalWhisper::KavroLocalWhisper(std::shared_ptr<LocalSpeechEngine> engine, QString modelFolder,
                                     QSslConfiguration tls)
    : m_engine(std::move(engine))
    , m_store(std::move(modelFolder), std::move(tls))
{
}

KavroLocalWhisper::~KavroLocalWhisper() = default;

std::optional<QString> KavroLocalWhisper::downloadProgressText(double fraction)
{
    if (!std::isfinite(fraction))
        return std::nullopt;
    // The fraction is clamped before it is scaled and floored, so 0.999 shows 99% and 1.7 shows
    // 100%; only fractions of 1.0 or more reach 100.
    const int percent = int(std::floor(std::min(std::max(fraction, 0.0), 1.0) * 100));
    return QStringLiteral("Downloading local compatibility model: %1%").arg(percent);
}

bool KavroLocalWhisper::passageWordAccepted(const RecognizedWordTiming& word, double duration)
{
    // splitIntoWords limits the text to one token, so "a b" is refused while an empty text passes
    // here and is later skipped by words(). The end may overrun the duration by
    // passageEndTolerance, e.g. up to 5.02 for a 5 s passage; words() then clamps the end to the
    // duration.
    return std::isfinite(word.start) && std::isfinite(word.end) && word.start >= 0 && word.end > word.start
           && word.end <= duration + passageEndTolerance && splitIntoWords(word.text).size() <= 1;
}

QList<TimedRun> KavroLocalWhisper::timedRuns(const QList<RecognitionResult>& results, bool isPassage, double duration)
{
    QList<TimedRun> runs;
    for (const RecognitionResult& result : results) {
        for (const RecognizedSegment& segment : result.segments) {
            for (const RecognizedWordTiming& word : segment.words) {
                // One bad word fails the whole passage rather than being dropped; for a whole
                // recording every timing passes through, and spanOf estimates the unusable ones.
                if (isPassage && !passageWordAccepted(word, duration))
                    throw Failure(Failure::Kind::invalidTranscript);
                // The segment bounds go with each word as its result bounds, which words()
                // requires to be a valid interval and uses to estimate unmeasured spans.
                runs.append({word.text, word.start, word.end, segment.start, segment.end, word.probability});
            }
        }
    }
    return runs;
}

QCoro::Task<void> KavroLocalWhisper::prepareEngine(Progress progress, CancellationToken cancellation)
{
    progress(QStringLiteral("Checking the local compatibility speech model…"));
    createFolder(m_store.folder());
    const SpeechModelManifest manifest = m_engine->model();
    std::optional<InstalledSpeechModel> installed;
    if (manifest.files.isEmpty()) {
        // An engine that needs no download loads from the store's folder.
        LocalSpeechModelStore::checkManifest(manifest);
        installed = InstalledSpeechModel{m_store.folder() + u'/' + manifest.folderName, {}};
    } else {
        installed = m_store.installedModel(manifest, cancellation);
    }
    if (!installed) {
        // A model put in the store's folder by hand is used once it is verified.
        auto adopting = m_store.adoptPlacedModel(manifest, cancellation);
        installed = co_await adopting;
    }
    if (!installed) {
        progress(QStringLiteral("Downloading the local compatibility speech model for first use…"));
        const auto reportFraction = [progress](double fraction) {
            if (const auto text = downloadProgressText(fraction))
                progress(*text);
        };
        auto downloading = m_store.download(manifest, reportFraction, cancellation);
        installed = co_await downloading;
    }
    // Checked after lookup and download, so a cancel during them stops before the load.
    cancellation.throwIfCancelled();

    progress(QStringLiteral("Loading the local compatibility speech model…"));
    // The worker lambda gets copies of the engine pointer and the model, so it holds its own
    // reference to the engine and reads no member of this object.
    const std::shared_ptr<LocalSpeechEngine> engine = m_engine;
    const InstalledSpeechModel model = *installed;
    auto loading = runOnWorker([engine, model] { engine->load(model); });
    std::optional<QString> damaged;
    try {
        co_await loading;
    } catch (const KavroWhisperEngineError& error) {
        // The store itself finds a copy gone or of the wrong size; bytes
        // changed in place are found only by the engine's digest. A model
        // that needs no download has no copy of ours to replace.
        if (error.kind() != KavroWhisperEngineError::Kind::wrongDigest || manifest.files.isEmpty())
            throw;
        damaged = error.message();
    }
    if (damaged) {
        // Left in place it would fail every run the same way; removed, the
        // next run fetches it again.
        LocalSpeechModelStore* store = &m_store;
        auto discarding = runOnWorker([store, manifest] { store->discardInstalled(manifest); });
        co_await discarding;
        throw LocalSpeechModelError(LocalSpeechModelError::Kind::installedDamaged,
                                    *damaged + QStringLiteral(", so it was removed. Run auto edit again to download it. ")
                                        + m_store.placementAdvice(manifest),
                                    *damaged);
    }
    // m_loaded is set only after every step has succeeded, so a failed or cancelled preparation is
    // repeated in full by the next call.
    cancellation.throwIfCancelled();
    m_loaded = true;
}

QCoro::Task<QList<PhoneAutoEditWord>> KavroLocalWhisper::transcribe(QString audioPath, bool isPassage, double duration,
                                                                    Progress progress, CancellationToken cancellation)
{
    if (!progress)
        progress = [](const QString&) {};
    // One recognition at a time: later callers look again every interval,
    // checking for cancellation before every look.
    for (;;) {
        cancellation.throwIfCancelled();
        // Nothing suspends between this check and setting the flag below, so two callers on the
        // owning thread cannot both pass.
        if (!m_recognizing)
            break;
        auto waiting = QCoro::sleepFor(waitInterval);
        co_await waiting;
    }
    m_recognizing = true;
    // The guard clears the flag on every exit from here on, including each throw below, so a
    // failure never leaves the recognizer held.
    struct Release {
        bool& flag;
        ~Release() { flag = false; }
    } release{m_recognizing};

    // Checked only after the flag is taken, so a call with no engine still waits its turn before
    // it fails.
    if (!m_engine)
        throw Failure(Failure::Kind::localRecognitionUnavailable);
    if (!m_loaded) {
        auto preparing = prepareEngine(progress, cancellation);
        co_await preparing;
    }

    progress(isPassage ? QStringLiteral("Rechecking a short passage on this device…")
                       : QStringLiteral("Transcribing the full recording with the local compatibility model…"));
    const std::shared_ptr<LocalSpeechEngine> engine = m_engine;
    auto recognizing = runOnWorker([engine, audioPath, cancellation] {
        // The engine is handed a callback that reports cancellation. The check after the await
        // turns a cancelled run into CancellationError even when the engine returned results.
        return engine->transcribe(audioPath, DecodingOptions{}, [cancellation] { return cancellation.isCancelled(); });
    });
    const QList<RecognitionResult> results = co_await recognizing;
    cancellation.throwIfCancelled();

    QList<PhoneAutoEditWord> words = KavroRecordingTranscriber::words(timedRuns(results, isPassage, duration), duration);
    co_return words;
}

} // namespace kavro
