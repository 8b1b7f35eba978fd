/*
 * Fakes a local speech engine that can be called on several threads at once. Scripted settings and
 * recorded model and options sit under one mutex, while counters are atomics read without it.
 * transcribe copies its settings under the lock and runs the hook and the delay unlocked. It then
 * relocks to throw the scripted failure or return the results.
 */
#include "testing/FakeSpeechEngine.h"

#include "base/CancellationToken.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QThread>

#include <algorithm>

namespace kavro::testing {

FakeSpeechEngine::FakeSpeechEngine(SpeechModelManifest manifest)
    : m_manifest(std::move(manifest))
{
}

SpeechModelManifest FakeSpeechEngine::model() const
{
    QMutexLocker lock(&m_mutex);
    return m_manifest;
}

void FakeSpeechEngine::load(const InstalledSpeechModel& model)
{
    // Counted before the failure check, so failed loads count too; a failed load leaves the loaded
    // model as it was.
    ++m_loads;
    QMutexLocker lock(&m_mutex);
    if (m_loadFailure)
        std::rethrow_exception(m_loadFailure);
    m_loadedModel = model;
}

QList<RecognitionResult> FakeSpeechEngine::transcribe(const QString& audioPath, const DecodingOptions& options,
                                                      const StopCheck& shouldStop)
{
    ++m_transcriptions;
    const int now = ++m_running;
    int most = m_mostAtOnce;
    // Only raises the high-water mark. A failed exchange reloads `most`, so the loop ends once the
    // stored value is at least `now`. With two overlapping calls it becomes 2.
    while (now > most && !m_mostAtOnce.compare_exchange_weak(most, now)) {
    }
    // Lowers the running count on every exit, including the CancellationError and rethrown
    // failures.
    struct Running {
        std::atomic<int>& count;
        ~Running() { --count; }
    } running{m_running};

    std::function<void(const QString&)> hook;
    std::chrono::milliseconds delay;
    {
        QMutexLocker lock(&m_mutex);
        m_lastOptions = options;
        hook = m_onTranscribe;
        delay = m_delay;
    }
    // The hook runs outside the lock, so it may call the setters, which take the same mutex.
    if (hook)
        hook(audioPath);
    QElapsedTimer elapsed;
    elapsed.start();
    // With a zero delay, the loop never runs and the stop check is never asked.
    while (elapsed.elapsed() < delay.count()) {
        if (shouldStop()) {
            m_sawStop = true;
            throw CancellationError();
        }
        QThread::msleep(1);
    }
    QMutexLocker lock(&m_mutex);
    if (m_transcribeFailure)
        std::rethrow_exception(m_transcribeFailure);
    return m_results;
}

void FakeSpeechEngine::setResults(QList<RecognitionResult> results)
{
    QMutexLocker lock(&m_mutex);
    m_results = std::move(results);
}

void FakeSpeechEngine::setDelay(std::chrono::milliseconds delay)
{
    QMutexLocker lock(&m_mutex);
    m_delay = delay;
}

void FakeSpeechEngine::setLoadFailure(std::exception_ptr failure)
{
    QMutexLocker lock(&m_mutex);
    m_loadFailure = std::move(failure);
}

void FakeSpeechEngine::setTranscribeFailure(std::exception_ptr failure)
{
    QMutexLocker lock(&m_mutex);
    m_transcribeFailure = std::move(failure);
}

void FakeSpeechEngine::setOnTranscribe(std::function<void(const QString&)> hook)
{
    QMutexLocker lock(&m_mutex);
    m_onTranscribe = std::move(hook);
}

std::optional<InstalledSpeechModel> FakeSpeechEngine::loadedModel() const
{
    QMutexLocker lock(&m_mutex);
    return m_loadedModel;
}

std::optional<DecodingOptions> FakeSpeechEngine::lastOptions() const
{
    QMutexLocker lock(&m_mutex);
    return m_lastOptions;
}

QList<RecognitionResult> resultsOfWords(const QList<RecognizedWordTiming>& words)
{
    RecognitionResult result;
    // An empty word list still gives one result, with no segments.
    for (const RecognizedWordTiming& word : words)
        result.segments.append({word.start, word.end, {word}});
    return {result};
}

} // namespace kavro::testing
