#pragma once

// The program's one gateway to the local speech engine. It finds the engine's
// model in the model store or downloads it, loads the engine once per process,
// lets one recognition run at a time in the whole program, reports progress
// texts, checks the words of short passages, and turns the engine's word
// timings into words.
//
// One instance per process (KavroVrelApp makes it and hands it to its users).
// Its coroutines run on the thread that owns it (the main thread); the engine
// itself works on a worker thread.

#include "base/CancellationToken.h"
#include "model/PhoneAutoEditWord.h"
#include "transcription/KavroRecordingTranscriber.h"
#include "transcription/LocalSpeechEngine.h"
#include "transcription/LocalSpeechModelStore.h"

#include <QtCore/QList>
#include <QtCore/QString>
#include <QtNetwork/QSslConfiguration>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace kavro {

class KavroLocalWhisper {
public:
    // Receives progress texts; may be called from any thread and must return quickly.
    using Progress = std::function<void(const QString& text)>;

    // How often a call waiting for the recognizer looks again.
    static constexpr std::chrono::milliseconds waitInterval{50};
    // A passage word may end this far past the passage's duration.
    static constexpr double passageEndTolerance = 0.02;

    // `engine` may be null: every transcription then fails with
    // Failure(localRecognitionUnavailable). `modelFolder` is where the model
    // store keeps models (created on use).
    KavroLocalWhisper(std::shared_ptr<LocalSpeechEngine> engine, QString modelFolder,
                      QSslConfiguration tls = QSslConfiguration::defaultConfiguration());
    ~KavroLocalWhisper();
    KavroLocalWhisper(const KavroLocalWhisper&) = delete;
    KavroLocalWhisper& operator=(const KavroLocalWhisper&) = delete;

    // The words of the audio work file at `audioPath`, `duration` seconds
    // long: a whole recording, or a short passage (`isPassage`) whose every
    // word must pass passageWordAccepted. Waits while another recognition
    // runs; finds the model (installed, or placed by hand in the store's
    // folder), else downloads it, and loads it the first time. Throws
    // CancellationError, Failure(invalidTranscript) and the errors of the file
    // system, the model store and the engine, unchanged.
    QCoro::Task<QList<PhoneAutoEditWord>> transcribe(QString audioPath, bool isPassage, double duration,
                                                     Progress progress, CancellationToken cancellation);

    // True while one call holds the recognizer.
    bool isRecognizing() const { return m_recognizing; }
    bool isLoaded() const { return m_loaded; }
    LocalSpeechModelStore& modelStore() { return m_store; }

    // "Downloading local compatibility model: N%" for a completed fraction,
    // clamped to 0…1; nothing for a fraction that is not finite.
    static std::optional<QString> downloadProgressText(double fraction);
    // Whether a word of a passage `duration` seconds long can be used: finite
    // times, 0 ≤ start < end ≤ duration + passageEndTolerance, and at most one
    // run of non-white-space characters.
    static bool passageWordAccepted(const RecognizedWordTiming& word, double duration);
    // One run per word timing, in order (segments without words add
    // nothing); for a passage every word must be accepted, else
    // Failure(invalidTranscript).
    static QList<KavroRecordingTranscriber::TimedRun> timedRuns(const QList<RecognitionResult>& results,
                                                                bool isPassage, double duration);

private:
    QCoro::Task<void> prepareEngine(Progress progress, CancellationToken cancellation);

    std::shared_ptr<LocalSpeechEngine> m_engine;
    LocalSpeechModelStore m_store;
    bool m_loaded = false;
    bool m_recognizing = false;
};

} // namespace kavro
