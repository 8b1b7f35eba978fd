#pragma once

// A local speech engine for tests: it answers scripted results, can take its
// time (while honouring the stop check), fail its load or its transcription,
// and counts what it was asked. Thread-safe: the gateway calls it on workers.

#include "transcription/LocalSpeechEngine.h"

#include <QtCore/QMutex>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>

namespace kavro::testing {

class FakeSpeechEngine : public LocalSpeechEngine {
public:
    explicit FakeSpeechEngine(SpeechModelManifest manifest = {QStringLiteral("fake-model"), {}});

    SpeechModelManifest model() const override;
    void load(const InstalledSpeechModel& model) override;
    QList<RecognitionResult> transcribe(const QString& audioPath, const DecodingOptions& options,
                                        const StopCheck& shouldStop) override;

    // ---- script ------------------------------------------------------------------
    void setResults(QList<RecognitionResult> results);
    // Each transcription takes this long, polling the stop check every
    // millisecond; a stop makes it throw CancellationError.
    void setDelay(std::chrono::milliseconds delay);
    // The next loads / transcriptions throw this (nothing: they succeed).
    void setLoadFailure(std::exception_ptr failure);
    void setTranscribeFailure(std::exception_ptr failure);
    // Runs on the worker at the start of every transcription.
    void setOnTranscribe(std::function<void(const QString& audioPath)> hook);

    // ---- what happened ---------------------------------------------------------------
    int loads() const { return m_loads; }
    int transcriptions() const { return m_transcriptions; }
    // The most transcriptions that ran at the same moment.
    int mostAtOnce() const { return m_mostAtOnce; }
    int running() const { return m_running; }
    bool sawStop() const { return m_sawStop; }
    std::optional<InstalledSpeechModel> loadedModel() const;
    std::optional<DecodingOptions> lastOptions() const;

private:
    mutable QMutex m_mutex;
    SpeechModelManifest m_manifest;
    QList<RecognitionResult> m_results;
    std::chrono::milliseconds m_delay{0};
    std::exception_ptr m_loadFailure;
    std::exception_ptr m_transcribeFailure;
    std::function<void(const QString&)> m_onTranscribe;
    std::optional<InstalledSpeechModel> m_loadedModel;
    std::optional<DecodingOptions> m_lastOptions;
    std::atomic<int> m_loads{0};
    std::atomic<int> m_transcriptions{0};
    std::atomic<int> m_running{0};
    std::atomic<int> m_mostAtOnce{0};
    std::atomic<bool> m_sawStop{false};
};

// One result with one segment per word, each segment exactly the word's span.
QList<RecognitionResult> resultsOfWords(const QList<RecognizedWordTiming>& words);

} // namespace kavro::testing
