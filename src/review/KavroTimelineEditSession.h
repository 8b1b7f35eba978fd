#pragma once

#include "autoedit/PhoneSilenceAnalysis.h"
#include "review/KavroClipTrimming.h"
#include "review/KavroTimelineDocument.h"

#include <optional>

namespace kavro {

// The mapping between source time and the timeline's drawing coordinate
// along its time axis.
struct KavroTimelineViewport {
    double sourceOffset = 0;      // source second at coordinate 0
    double pixelsPerSecond = 0;   // valid only when finite and above 0
    double playheadY = 0;         // must be finite for the viewport to be valid

    // sourceOffset + offset / pixelsPerSecond; nothing for an invalid viewport,
    // a non-finite argument or a non-finite result.
    std::optional<double> sourceTime(double offset) const;
    // (time - sourceOffset) × pixelsPerSecond, under the same conditions.
    std::optional<double> offset(double sourceTime) const;

    friend bool operator==(const KavroTimelineViewport&, const KavroTimelineViewport&) = default;
};

// One drag of a section's start or end handle. Every pointer move re-applies
// the move to the document the drag began on, without relabelling words; the
// release applies it once more with relabelling and hands back a commit only
// when the section moved and the owner's document is still the one the drag
// began on. A plain value the timeline view owns and writes back after every
// call.
class KavroTimelineEditSession {
public:
    enum class State { active, finished, cancelled };

    struct Preview {
        KavroTimelineDocument document;
        double time = 0;   // the handle's source time in `document`
        KavroTimelineViewport viewport;

        friend bool operator==(const Preview&, const Preview&) = default;
    };

    struct Commit {
        KavroTimelineDocument before;
        KavroTimelineDocument after;
        KavroClipTrimming::Change change;
        KavroTimelineViewport viewport;

        friend bool operator==(const Commit&, const Commit&) = default;
    };

    // A session for the handle of section `clipID` grabbed at `pointerOffset`;
    // nothing when the section is missing or the viewport gives no time.
    static std::optional<KavroTimelineEditSession> start(const KavroTimelineDocument& document, qint64 clipID,
                                                         KavroClipTrimming::Boundary boundary,
                                                         const KavroTimelineViewport& viewport, double pointerOffset);

    // Previews the move to the pointer; nothing (and no change) when the
    // session is over, the position gives no time or the document refuses.
    std::optional<Preview> update(double pointerOffset);

    // Ends the drag. A commit only when the owner's `current` document (when
    // given) is still the base, the move succeeds with relabelling and the
    // section really moved; otherwise the preview returns to the base.
    std::optional<Commit> finish(const std::optional<KavroTimelineDocument>& current,
                                 const std::optional<PhoneSilenceAnalysis>& analysis);

    void cancel();
    // The preview back on the base document.
    void revertPreview();

    const KavroTimelineDocument& document() const { return m_document; }
    qint64 clipID() const { return m_clipID; }
    KavroClipTrimming::Boundary boundary() const { return m_boundary; }
    const KavroTimelineViewport& viewport() const { return m_viewport; }
    double grabOffset() const { return m_grabOffset; }
    State state() const { return m_state; }
    const Preview& preview() const { return m_preview; }
    // The time the pointer last asked for, before clamping.
    double requestedTime() const { return m_requestedTime; }

private:
    KavroTimelineEditSession(const KavroTimelineDocument& document, qint64 clipID, KavroClipTrimming::Boundary boundary,
                             const KavroTimelineViewport& viewport, double grabOffset, double handleTime);

    KavroTimelineDocument m_document;
    qint64 m_clipID;
    KavroClipTrimming::Boundary m_boundary;
    KavroTimelineViewport m_viewport;
    double m_grabOffset;
    State m_state = State::active;
    Preview m_preview;
    double m_requestedTime;
};

} // namespace kavro
