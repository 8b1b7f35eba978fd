#pragma once

// The review panel's first focus: once per source recording, when a playable
// cut is first there, the timeline is asked to show the playhead, unless the
// user has already acted in the panel for that source. Values and one small
// main-thread task; the panel holds them.

#include "base/CancellationToken.h"
#include "review/KavroCutPlayback.h"
#include "review/KavroTimelineDocument.h"
#include "review/KavroTimelineFocusRequest.h"

#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QUuid>
#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

namespace kavro {

// The bookkeeping of one source's first focus. `hasOwner` tells a record owned
// by a document without identity apart from one owned by no source yet.
struct KavroReviewInitialFocus {
    std::optional<QString> owner;
    bool hasOwner = false;
    bool applied = false;     // the first focus was issued for the owner
    bool suppressed = false;  // the user acted before it, for the owner

    // A record for another identity (absent and present differ) starts armed
    // for `identity`; the same identity leaves it as it is.
    void adoptOwner(const std::optional<QString>& identity);

    friend bool operator==(const KavroReviewInitialFocus&, const KavroReviewInitialFocus&) = default;
};

// What the attempt is keyed by: a change of either field restarts it, and
// nothing else does.
struct KavroReviewInitialFocusReadiness {
    std::optional<QString> sourceIdentity;
    bool eligible = false;

    friend bool operator==(const KavroReviewInitialFocusReadiness&, const KavroReviewInitialFocusReadiness&) = default;
};

// The panel's values the first focus reads afresh when it runs.
struct KavroReviewFocusInputs {
    std::optional<QString> sourceIdentity;
    KavroCutPlayback::State playerState = KavroCutPlayback::State::idle;
    bool currentClipIsInDocument = false;
    double sourceTime = 0;
    bool disabled = false;
    bool interacting = false;
};

// The panel's screen state that the first focus reads and writes.
struct KavroReviewFocusState {
    KavroReviewInitialFocus initialFocus;
    std::optional<QUuid> initialFocusRequestID;   // the id of the first focus while it stands
    std::optional<KavroTimelineFocusRequest> focus;
    std::optional<qint64> selectedID;

    // The attempt after its yield: issues the first focus (a new request at
    // the source time, remembered as the first focus) when the record is
    // armed, the player is ready on a section of the document, the panel is
    // enabled and idle, nothing is selected, no focus is pending and the time
    // is finite and not negative. The record is stored either way. Says
    // whether it issued.
    bool applyInitialFocus(const KavroReviewFocusInputs& now);

    // Run first by every user action of the panel except pausing: no first
    // focus any more for this source, and a first focus still pending is
    // withdrawn (a focus of the user's own stays).
    void suppressInitialFocus(const std::optional<QString>& sourceIdentity);

    // The document's source identity changed: selection and focus go, and a
    // different source re-arms the first focus.
    void sourceIdentityChanged(const std::optional<QString>& sourceIdentity);
};

// The player's current section is one of the document's sections.
bool currentClipIsInDocument(const KavroTimelineDocument& document, const std::optional<qint64>& currentClipID);

KavroReviewInitialFocusReadiness initialFocusReadiness(const std::optional<QString>& sourceIdentity,
                                                       KavroCutPlayback::State playerState,
                                                       bool currentClipIsInDocument, bool disabled,
                                                       bool interacting, const std::optional<qint64>& selectedID);

// Runs the attempt as a task keyed by the readiness value: the first value
// starts one, each different value cancels the running one and starts
// another, an equal value changes nothing. The task yields once (a zero-delay
// timer) so that state changes already on their way land first, then runs
// `attempt` unless it was cancelled or this object is gone meanwhile. Main
// thread only.
class KavroReviewInitialFocusTask : public QObject {
    Q_OBJECT
public:
    explicit KavroReviewInitialFocusTask(std::function<void()> attempt, QObject* parent = nullptr);

    void setReadiness(const KavroReviewInitialFocusReadiness& readiness);
    // Stops the running task (the panel goes away); a later readiness starts anew.
    void cancel();

private:
    QCoro::Task<> run(CancellationToken token);

    std::function<void()> m_attempt;
    std::optional<KavroReviewInitialFocusReadiness> m_readiness;
    std::optional<CancellationToken> m_running;
};

} // namespace kavro
