// The engine's measurement results: the progress published while a
// measurement runs, how a finished one becomes a VrelLinkResult, and the
// history kept newest first in "connection-results.json".

#include "link/VrelLinkEngine.h"
#include "link/VrelLinkEngineInternal.h"

#include "base/Clock.h"
#include "base/Error.h"
#include "base/Files.h"

#include <algorithm>
#include <numeric>

namespace kavro {

using linkengine::text;

namespace {

// Floor for the elapsed time so that neither rate below divides by zero: read at the very start, 0
// bytes over 0.000001 s gives a rate of 0 rather than a division by zero.
constexpr double kMinimumElapsedSeconds = 0.000001;
constexpr double kMebibyte = 1'048'576.0;

} // namespace

// Rebuilds m_activeTest from the running test on each call. With no test it clears the snapshot
// and still publishes, so observers see the measurement end.
void VrelLinkEngine::publishTestProgress()
{
    const TestPtr test = m_test;
    if (!test) {
        m_activeTest.reset();
        publish();
        return;
    }
    const double elapsed = std::max(m_clock.uptime() - test->started, kMinimumElapsedSeconds);
    VrelLinkTestProgress progress;
    progress.peerID = test->peerID;
    progress.peerName = test->peerName;
    progress.kind = test->kind;
    progress.bytes = test->bytes;
    progress.limitBytes = testUploadBytes;
    progress.elapsedSeconds = elapsed;
    // Rate in mebibytes per second, for example 5,242,880 bytes after 2 s gives 5,242,880 /
    // 1,048,576 / 2 = 2.5.
    progress.mebibytesPerSecond = double(test->bytes) / kMebibyte / elapsed;
    m_activeTest = progress;
    publish();
}

void VrelLinkEngine::observeTestPath(const VrelLinkSession& session, const QString& pathText)
{
    // Only the session carrying the current test contributes. Beyond maximumPathObservations,
    // entries are only counted, so the list stays bounded.
    if (!m_test || m_test->sessionToken != session.token)
        return;
    if (m_test->pathObservations.size() < VrelLinkTest::maximumPathObservations)
        m_test->pathObservations.append(pathText);
    else
        ++m_test->additionalPathObservations;
}

void VrelLinkEngine::finishTest(const QString& outcome, bool verified, std::optional<QString> observedPath)
{
    const TestPtr test = m_test;
    if (!test)
        return;
    const double elapsed = std::max(m_clock.uptime() - test->started, kMinimumElapsedSeconds);

    QString path;
    QString finalOutcome = outcome;
    const QStringList& seen = test->pathObservations;
    // With fewer than two observations, the path comes from the caller's observed path, then the
    // single observation, then the session's own path, then a placeholder. Two or more give a
    // joined list, and the outcome is marked as changed.
    if (seen.size() < 2) {
        if (observedPath) {
            path = *observedPath;
        } else if (!seen.isEmpty()) {
            path = seen.first();
        } else {
            const auto it = m_sessions.find(test->sessionToken);
            path = it != m_sessions.end() ? it->second->path : text("Path unavailable");
        }
    } else {
        // For example, observations "A" and "B" with 3 more give "Path metadata during test: A → B
        // · additional metadata updates: 3. These observations do not establish the selected
        // route."
        path = text("Path metadata during test: ") + seen.join(text(" → "));
        if (test->additionalPathObservations > 0)
            path += text(" · additional metadata updates: ") + QString::number(test->additionalPathObservations);
        path += text(". These observations do not establish the selected route.");
        finalOutcome += text(" · path metadata changed");
    }

    VrelLinkResult result;
    result.id = QUuid::createUuid();
    result.timestamp = m_clock.now();
    result.peerName = test->peerName;
    result.peerID = test->peerID;
    result.mode = m_runningMode;
    result.observedPath = path;
    result.kind = test->kind;
    result.bytes = test->bytes;
    result.elapsedSeconds = elapsed;
    result.mebibytesPerSecond = double(test->bytes) / kMebibyte / elapsed;
    // The latency is the mean of the samples, left unset when there are none.
    if (!test->latencySamples.isEmpty())
        result.latencyMilliseconds = std::accumulate(test->latencySamples.begin(), test->latencySamples.end(), 0.0)
            / double(test->latencySamples.size());
    result.integrityVerified = verified;
    result.outcome = finalOutcome;
    // Newest first; trimming to maximumResults drops the oldest records from the end.
    m_results.prepend(result);
    if (m_results.size() > maximumResults)
        m_results.resize(maximumResults);

    // The result is already in m_results here, so the save below includes it and the single
    // publish at the end carries the cleared test, the new status and the result together.
    m_test.reset();
    updatePreviewSuspension();
    m_activeTest.reset();
    m_status = finalOutcome;
    saveResults();
    startBrowser();
    publish();
}

void VrelLinkEngine::saveResults()
{
    // At most a hundred small records: written here, in one atomic step.
    try {
        writeFileAtomically(m_storageBaseRoot + QStringLiteral("/connection-results.json"),
                            VrelLinkResult::encodeResultsFile(m_results));
    } catch (const std::exception&) {
        // A failed save does not throw; the result stays in memory and the error is shown to the
        // user.
        m_errorMessage =
            text("The measurement completed, but its history could not be saved. Export the results before closing.");
    }
}

} // namespace kavro
