/*
 * Decides, once per source identity, whether the review panel issues its first timeline focus, and
 * runs that decision one event-loop turn after the panel's readiness changes. The panel derives a
 * readiness value with initialFocusReadiness, and KavroReviewInitialFocusTask restarts its delayed
 * attempt for each new value. KavroReviewFocusState holds the record, the pending focus request
 * and the selection. applyInitialFocus sets the record's applied flag and suppressInitialFocus
 * sets its suppressed flag; either flag blocks further issues until adoptOwner sees a different
 * identity.
 */
#include "review/KavroReviewInitialFocus.h"

#include <QtCore/QPointer>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

namespace kavro {

void KavroReviewInitialFocus::adoptOwner(const std::optional<QString>& identity)
{
    // Only the same identity keeps the flags; any other identity, including a change from absent
    // to present, resets them with the owner adopted.
    if (hasOwner && owner == identity)
        return;
    *this = {identity, true, false, false};
}

bool KavroReviewFocusState::applyInitialFocus(const KavroReviewFocusInputs& now)
{
    // The function works on a copy and stores it below, so an identity change re-arms the record
    // even when nothing is issued.
    KavroReviewInitialFocus record = initialFocus;
    record.adoptOwner(now.sourceIdentity);
    // -0 passes the test as 0 does; NaN and infinities fail it.
    const bool timeUsable = std::isfinite(now.sourceTime) && now.sourceTime >= 0;
    const bool issue = !record.applied && !record.suppressed && now.playerState == KavroCutPlayback::State::ready
        && now.currentClipIsInDocument && !now.disabled && !now.interacting && !selectedID && !focus && timeUsable;
    if (issue)
        record.applied = true;
    // Stored either way, so an adopted owner stays when nothing is issued.
    initialFocus = record;
    if (!issue)
        return false;
    const KavroTimelineFocusRequest request = KavroTimelineFocusRequest::make(now.sourceTime);
    initialFocusRequestID = request.id;
    focus = request;
    return true;
}

void KavroReviewFocusState::suppressInitialFocus(const std::optional<QString>& sourceIdentity)
{
    initialFocus.adoptOwner(sourceIdentity);
    initialFocus.suppressed = true;
    // Withdraw the first focus while it is the pending request; a request
    // that replaced it belongs to someone else and stays.
    const bool firstFocusPending = focus ? (initialFocusRequestID && focus->id == *initialFocusRequestID)
                                         : !initialFocusRequestID;
    if (firstFocusPending)
        focus.reset();
    // The id is forgotten in either case, so a later focus can never be taken for the first one.
    initialFocusRequestID.reset();
}

void KavroReviewFocusState::sourceIdentityChanged(const std::optional<QString>& sourceIdentity)
{
    selectedID.reset();
    focus.reset();
    initialFocusRequestID.reset();
    // The same identity keeps the applied and suppressed flags, so reloading one source does not
    // focus it a second time.
    initialFocus.adoptOwner(sourceIdentity);
}

bool currentClipIsInDocument(const KavroTimelineDocument& document, const std::optional<qint64>& currentClipID)
{
    if (!currentClipID)
        return false;
    const auto& sections = document.sections();
    return std::any_of(sections.cbegin(), sections.cend(),
                       [id = *currentClipID](const KavroTimelineDocument::Section& section) { return section.id == id; });
}

KavroReviewInitialFocusReadiness initialFocusReadiness(const std::optional<QString>& sourceIdentity,
                                                       KavroCutPlayback::State playerState,
                                                       bool clipInDocument, bool disabled, bool interacting,
                                                       const std::optional<qint64>& selectedID)
{
    // eligible leaves out the record, any pending focus and the source time; applyInitialFocus
    // checks those again when the attempt runs.
    return {sourceIdentity, playerState == KavroCutPlayback::State::ready && clipInDocument && !disabled
                                && !interacting && !selectedID};
}

KavroReviewInitialFocusTask::KavroReviewInitialFocusTask(std::function<void()> attempt, QObject* parent)
    : QObject(parent)
    , m_attempt(std::move(attempt))
{
}

void KavroReviewInitialFocusTask::setReadiness(const KavroReviewInitialFocusReadiness& readiness)
{
    // m_running is not cleared when a run finishes, so an equal readiness after a completed
    // attempt starts nothing new.
    if (m_running && m_readiness == readiness)
        return;
    m_readiness = readiness;
    if (m_running)
        m_running->cancel();
    CancellationToken token;
    // m_running keeps a copy of the token this run checks, so the next setReadiness or cancel can
    // stop it during its yield.
    m_running = token;
    run(std::move(token));
}

void KavroReviewInitialFocusTask::cancel()
{
    if (m_running)
        m_running->cancel();
    m_running.reset();
    m_readiness.reset();
}

QCoro::Task<> KavroReviewInitialFocusTask::run(CancellationToken token)
{
    // The QPointer is checked after the yield, because the object may have been deleted while the
    // coroutine was suspended.
    QPointer<KavroReviewInitialFocusTask> self(this);
    // One turn of the event loop, so that the state changes that made this
    // readiness (and any that follow at once) have landed before it reads them.
    QCoro::Task<> yielding = QCoro::sleepFor(std::chrono::milliseconds(0));
    co_await yielding;
    if (!self || token.isCancelled())
        co_return;
    self->m_attempt();
}

} // namespace kavro
