/*
 * Carries one drag of a section boundary from press to release. start finds the handle's time in
 * the base document and stores the gap between that time and the pointer's time. Each update
 * re-runs moveBoundary on that same base with the pointer time plus the gap, and finish runs it
 * once more with the flag set to true. The preview changes only when a move succeeds, and
 * revertPreview rebuilds it from the base. The viewport captured at start converts every later
 * pointer position, so scrolling during the drag does not change the mapping.
 */
#include "review/KavroTimelineEditSession.h"

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

using Boundary = KavroClipTrimming::Boundary;

// A scale of zero, a negative scale or any non-finite field makes both conversions below return
// nothing.
bool isValid(const KavroTimelineViewport& viewport)
{
    return std::isfinite(viewport.sourceOffset) && std::isfinite(viewport.pixelsPerSecond)
        && viewport.pixelsPerSecond > 0 && std::isfinite(viewport.playheadY);
}

// Turns an overflowed or NaN result into nothing. For example, a huge offset divided by a tiny but
// positive scale can reach infinity.
std::optional<double> finite(double value)
{
    return std::isfinite(value) ? std::optional(value) : std::nullopt;
}

double handleTime(const ReviewClip& clip, Boundary boundary)
{
    return boundary == Boundary::end ? clip.end : clip.start;
}

// Searches the document's sections by id and returns the first match. Returns nothing when no
// section has that id, and start then refuses the drag.
std::optional<double> handleTime(const KavroTimelineDocument& document, qint64 id, Boundary boundary)
{
    const QList<KavroTimelineDocument::Section>& sections = document.sections();
    const auto found = std::find_if(sections.begin(), sections.end(),
                                    [&](const KavroTimelineDocument::Section& section) { return section.id == id; });
    if (found == sections.end())
        return std::nullopt;
    return boundary == Boundary::end ? found->end : found->start;
}

} // namespace

// With sourceOffset 10 and 40 px/s, offset 80 gives 10 + 80 / 40 = 12 s.
std::optional<double> KavroTimelineViewport::sourceTime(double offset) const
{
    if (!isValid(*this) || !std::isfinite(offset))
        return std::nullopt;
    return finite(sourceOffset + offset / pixelsPerSecond);
}

// This is the inverse of sourceTime: time 12 with the same viewport gives (12 − 10) × 40 = 80.
std::optional<double> KavroTimelineViewport::offset(double time) const
{
    if (!isValid(*this) || !std::isfinite(time))
        return std::nullopt;
    return finite((time - sourceOffset) * pixelsPerSecond);
}

KavroTimelineEditSession::KavroTimelineEditSession(const KavroTimelineDocument& document, qint64 clipID,
                                                   Boundary boundary, const KavroTimelineViewport& viewport,
                                                   double grabOffset, double handleTime)
    : m_document(document)
    , m_clipID(clipID)
    , m_boundary(boundary)
    , m_viewport(viewport)
    , m_grabOffset(grabOffset)
    , m_preview { document, handleTime, viewport }
    , m_requestedTime(handleTime)
{
}

std::optional<KavroTimelineEditSession> KavroTimelineEditSession::start(const KavroTimelineDocument& document,
                                                                        qint64 clipID, Boundary boundary,
                                                                        const KavroTimelineViewport& viewport,
                                                                        double pointerOffset)
{
    const std::optional<double> handle = handleTime(document, clipID, boundary);
    if (!handle)
        return std::nullopt;
    const std::optional<double> pointer = viewport.sourceTime(pointerOffset);
    if (!pointer)
        return std::nullopt;
    // A handle at 12.0 s grabbed where the pointer reads 11.9 s gives a gap of 0.1. A later
    // pointer at 13.9 s then requests 14.0, so the handle does not jump to the pointer.
    const double grabOffset = *handle - *pointer;
    if (!std::isfinite(grabOffset))
        return std::nullopt;
    return KavroTimelineEditSession(document, clipID, boundary, viewport, grabOffset, *handle);
}

std::optional<KavroTimelineEditSession::Preview> KavroTimelineEditSession::update(double pointerOffset)
{
    if (m_state != State::active)
        return std::nullopt;
    const std::optional<double> pointer = m_viewport.sourceTime(pointerOffset);
    if (!pointer)
        return std::nullopt;
    // Uses the viewport frozen at start rather than the controller's current one.
    const double requested = *pointer + m_grabOffset;
    if (!std::isfinite(requested))
        return std::nullopt;
    try {
        // Always moves from m_document, the base, and never from the last preview, so successive
        // pointer moves do not pile up.
        const KavroTimelineDocument::Transaction moved =
            m_document.moveBoundary(m_clipID, m_boundary, std::nullopt, false, requested);
        // Both values are stored only after a successful move. A refused move leaves the last
        // preview and the requested time as they were.
        m_requestedTime = requested;
        // Reads the handle's time from the result rather than from `requested`, because the
        // document may have clamped the move.
        m_preview = { moved.document, handleTime(moved.change.after, m_boundary), m_viewport };
        return m_preview;
    } catch (const KavroTimelineDocument::ValidationError&) {
        return std::nullopt;
    }
}

std::optional<KavroTimelineEditSession::Commit> KavroTimelineEditSession::finish(
    const std::optional<KavroTimelineDocument>& current, const std::optional<PhoneSilenceAnalysis>& analysis)
{
    if (m_state != State::active)
        return std::nullopt;
    // The state is set before any check, so a session finishes at most once, even when it yields
    // no commit.
    m_state = State::finished;
    // A nullopt `current` skips this check. Otherwise, if the owner's document has changed since
    // the drag began, the drag is discarded.
    if (current && *current != m_document) {
        revertPreview();
        return std::nullopt;
    }
    try {
        const KavroTimelineDocument::Transaction moved =
            m_document.moveBoundary(m_clipID, m_boundary, analysis, true, m_requestedTime);
        const KavroClipTrimming::Change& change = moved.change;
        // Identical start and end before and after mean the section did not move, so there is
        // nothing to commit.
        if (change.before.start == change.after.start && change.before.end == change.after.end) {
            revertPreview();
            return std::nullopt;
        }
        m_preview = { moved.document, handleTime(change.after, m_boundary), m_viewport };
        return Commit { m_document, moved.document, change, m_viewport };
    } catch (const KavroTimelineDocument::ValidationError&) {
        revertPreview();
        return std::nullopt;
    }
}

void KavroTimelineEditSession::cancel()
{
    if (m_state != State::active)
        return;
    m_state = State::cancelled;
    revertPreview();
}

void KavroTimelineEditSession::revertPreview()
{
    // A section missing from the base puts the handle at time 0.
    m_preview = { m_document, handleTime(m_document, m_clipID, m_boundary).value_or(0), m_viewport };
}

} // namespace kavro
