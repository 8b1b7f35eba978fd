/*
 * Works through the configuration from apply, which carries the document and the owner's closures.
 * Geometry maps source time to view y through a viewport built from the content offset, the
 * leading padding and the zoom, or, during a drag, through the session's frozen viewport. A press,
 * moves and a release (or a click) start and finish either an edit session or a ruler scrub;
 * endInteraction is the shared path that abandons them. A committed drag result is shown as the
 * pending document until the next apply. Most changes end with invalidate so the view redraws.
 */
#include "review/KavroTimelineNativeController.h"

#include <QtCore/QPointer>
#include <QtCore/QTimer>

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

// A size the view reports: anything not a finite, non-negative number is none.
qreal usableSize(qreal value)
{
    // Negative, zero, NaN and infinite sizes all become 0. The rest of the code treats a height of
    // 0 as no layout yet; focus, for one, defers until a height arrives.
    return std::isfinite(value) && value > 0 ? value : 0;
}

// The returned pointer points into `document`'s section list and is only usable while that
// document is alive and unchanged.
const KavroTimelineDocument::Section* sectionWithID(const KavroTimelineDocument& document, qint64 id)
{
    for (const KavroTimelineDocument::Section& section : document.sections()) {
        if (section.id == id)
            return &section;
    }
    return nullptr;
}

} // namespace

KavroTimelineNativeController::KavroTimelineNativeController(QObject* parent)
    : QObject(parent)
{
}

// Geometry ----------------------------------------------------------------

double KavroTimelineNativeController::sourceDuration() const
{
    // With no configuration the duration is 0, so the content is only the padding plus the
    // trailing 0.64 × height.
    return m_configuration ? m_configuration->document.sourceDuration() : 0;
}

double KavroTimelineNativeController::clampedZoom(double requested) const
{
    // NaN keeps the zoom in use; infinities clamp like any other value.
    if (std::isnan(requested))
        return m_pixelsPerSecond;
    // For example, 300 clamps to 240 and −infinity clamps to 4.
    return std::clamp(requested, minimumZoom, maximumZoom);
}

KavroTimelineViewport KavroTimelineNativeController::currentViewport() const
{
    // During a drag the session's frozen viewport is used, so handles and rectangles are drawn
    // with the same mapping the session uses to convert the pointer.
    if (m_session)
        return m_session->viewport();
    // The view's top edge maps to (offset − padding) / zoom. With offset 200, padding 100 and zoom
    // 40 that is 2.5 s. A playhead line at y 180 then reads 2.5 + 180 / 40 = 7 s.
    return {(m_contentOffset - m_leadingPadding) / m_pixelsPerSecond, m_pixelsPerSecond, playheadY()};
}

std::optional<double> KavroTimelineNativeController::timeAt(qreal y) const
{
    return currentViewport().sourceTime(y);
}

std::optional<qreal> KavroTimelineNativeController::yOf(double time) const
{
    return currentViewport().offset(time);
}

qreal KavroTimelineNativeController::laneWidth() const
{
    // The lane runs from laneX to 12 short of the right edge and is at least 1 wide. A width of
    // 400 is narrow, giving 400 − 96 − 12 = 292.
    return std::max<qreal>(m_width - laneX() - 12, 1);
}

qreal KavroTimelineNativeController::contentHeight() const
{
    // The trailing 0.64 × height lets the last second scroll up to the playhead line. At
    // largestOffset = padding + duration × zoom − 0.36 × height, the playhead reads exactly the
    // duration.
    return m_leadingPadding + sourceDuration() * m_pixelsPerSecond + std::max<qreal>(0.64 * m_height, 0);
}

std::optional<QRectF> KavroTimelineNativeController::sectionRect(double start, double end) const
{
    const std::optional<qreal> top = yOf(start);
    const std::optional<qreal> bottom = yOf(end);
    if (!top || !bottom)
        return std::nullopt;
    return QRectF(laneX(), *top, laneWidth(), *bottom - *top);
}

std::optional<QRectF> KavroTimelineNativeController::keepToggleRect(double start, double end) const
{
    const double zoom = currentViewport().pixelsPerSecond;
    // The negated test also rejects a NaN zoom.
    if (!(zoom >= keepToggleMinimumZoom))
        return std::nullopt;
    const std::optional<QRectF> rect = sectionRect(start, end);
    if (!rect || !(rect->height() >= keepToggleMinimumHeight))
        return std::nullopt;
    // The visible box is 20 × 20, placed 27 from the right edge and 6 below the top. The hit area
    // is 44 wide and up to 44 tall, centred on the box but kept inside the section. A 30-high
    // section gives a height of 30 clamped to start at the top.
    const QRectF box(rect->right() - 27, rect->top() + 6, 20, 20);
    const qreal height = std::min<qreal>(rect->height(), 44);
    const qreal y = std::clamp<qreal>(box.center().y() - height / 2, rect->top(), rect->bottom() - height);
    return QRectF(box.center().x() - 22, y, 44, height);
}

void KavroTimelineNativeController::setContentOffset(qreal offset)
{
    if (!std::isfinite(offset))
        return;
    // Clamps the offset into [0, max(largestOffset, 0)], so content shorter than the view stays at
    // 0, and then asks the view to scroll there.
    m_contentOffset = std::max<qreal>(0, std::min(offset, std::max<qreal>(largestOffset(), 0)));
    if (m_requestOffset)
        m_requestOffset(m_contentOffset);
}

void KavroTimelineNativeController::focus(double sourceTime)
{
    // A non-finite time becomes 0; any other time is clamped into [0, duration].
    const double time = std::isfinite(sourceTime) ? std::clamp(sourceTime, 0.0, std::max(sourceDuration(), 0.0)) : 0;
    if (m_height <= 0) {
        // No height yet: applied at the first layout that gives one.
        m_firstLayoutFocusTime = time;
        setContentOffset(0);
        return;
    }
    m_firstLayoutFocusTime.reset();
    // Puts `time` on the playhead line. With time 10, zoom 40 and padding 180, a playheadY of 180
    // gives offset 400, and the viewport then reads (400 − 180) / 40 + 180 / 40 = 10 s.
    setContentOffset(time * m_pixelsPerSecond + m_leadingPadding - playheadY());
}

// Size and scrolling -------------------------------------------------------

void KavroTimelineNativeController::setViewportSize(qreal width, qreal height)
{
    width = usableSize(width);
    height = usableSize(height);
    // An unchanged size does nothing, so repeated layout passes do not re-clamp or redraw.
    if (width == m_width && height == m_height)
        return;
    // A size change abandons any drag or scrub. The interaction(false) report is deferred.
    if (!isIdle())
        endInteraction(false);
    const qreal oldHeight = m_height;
    const qreal oldPadding = m_leadingPadding;
    m_width = width;
    m_height = height;
    // The padding never shrinks, so the content does not jump when the view
    // gets smaller.
    m_leadingPadding = std::max(m_leadingPadding, playheadFraction * height);
    // The first positive height carries out a focus that was deferred while the height was 0.
    if (oldHeight <= 0 && m_firstLayoutFocusTime && height > 0) {
        const double time = *m_firstLayoutFocusTime;
        m_firstLayoutFocusTime.reset();
        focus(time);
    } else {
        // Shifts the offset by however much the padding grew, so the same content stays in view.
        // Padding going from 180 to 216 turns offset 400 into 436.
        setContentOffset(m_contentOffset + m_leadingPadding - oldPadding);
    }
    invalidate();
}

void KavroTimelineNativeController::scrolled(qreal offset, bool fromUser)
{
    if (!std::isfinite(offset))
        return;
    // The same clamp as setContentOffset, but without asking the view to scroll, because the view
    // reported this position itself.
    m_contentOffset = std::max<qreal>(0, std::min(offset, std::max<qreal>(largestOffset(), 0)));
    // A user scroll while idle and enabled pauses playback and seeks to the time now under the
    // playhead line.
    if (fromUser && isIdle() && m_configuration && !m_configuration->disabled) {
        if (const std::optional<double> time = timeAt(playheadY())) {
            callPause();
            if (m_configuration && m_configuration->seek)
                m_configuration->seek(std::clamp(*time, 0.0, std::max(sourceDuration(), 0.0)));
        }
    }
    invalidate();
}

// Configuration --------------------------------------------------------------

void KavroTimelineNativeController::apply(const KavroNativeTimelineConfiguration& configuration)
{
    // A different identity or duration counts as a new source. The first apply never does, because
    // m_configuration is still empty then.
    const bool sourceChanged = m_configuration
        && (m_configuration->document.sourceIdentity() != configuration.document.sourceIdentity()
            || m_configuration->document.sourceDuration() != configuration.document.sourceDuration());
    if (sourceChanged)
        endInteraction(false);

    m_configuration = configuration;
    // Every apply drops the pending committed document, so the display falls back to the
    // configuration's document.
    m_pendingCommittedDocument.reset();
    if (configuration.selectedID != m_selectedID)
        resetHandlePresentation();
    // A new source clears the selection even when the configuration names one.
    m_selectedID = sourceChanged ? std::nullopt : configuration.selectedID;

    if (sourceChanged) {
        resetHandlePresentation();
        const std::optional<QUuid> previousFocusID = m_lastFocusID;
        m_lastFocusID = configuration.focus ? std::optional(configuration.focus->id) : std::nullopt;
        m_pixelsPerSecond = clampedZoom(configuration.pixelsPerSecond);
        // A focus request whose id was already honoured is not honoured again, and a new source
        // without a fresh request starts at the top.
        if (!configuration.focus || configuration.focus->id == previousFocusID) {
            m_firstLayoutFocusTime.reset();
            setContentOffset(0);
        } else {
            focus(configuration.focus->time);
        }
        invalidate();
        return;
    }

    if (configuration.disabled && !isIdle())
        endInteraction(false);
    // A drag whose base differs from the owner's new document is abandoned without a commit.
    if (m_session && m_session->document() != configuration.document)
        endInteraction(false);

    // A new zoom keeps the time under the playhead line where it is; one that
    // arrives during an interaction waits for the next update.
    const double zoom = clampedZoom(configuration.pixelsPerSecond);
    // Only applies the zoom while idle, keeping the time under the playhead fixed. Ten seconds at
    // 40 px/s going to 80 gives offset 10 × 80 + padding − playheadY.
    if (isIdle() && zoom != m_pixelsPerSecond) {
        const double time = timeAt(playheadY()).value_or(0);
        m_pixelsPerSecond = zoom;
        setContentOffset(std::max(time, 0.0) * m_pixelsPerSecond + m_leadingPadding - playheadY());
    }

    // A fresh focus id takes precedence over following playback in the same apply.
    if (isIdle() && configuration.focus && configuration.focus->id != m_lastFocusID) {
        m_lastFocusID = configuration.focus->id;
        focus(configuration.focus->time);
    } else if (isIdle() && configuration.isPlaying) {
        const double time = std::isfinite(configuration.sourceTime)
            ? std::clamp(configuration.sourceTime, 0.0, std::max(sourceDuration(), 0.0))
            : 0;
        // While playing, keeps the clamped sourceTime on the playhead line.
        setContentOffset(m_leadingPadding + time * m_pixelsPerSecond - playheadY());
    }
    invalidate();
}

// Queries -------------------------------------------------------------------

const KavroTimelineDocument* KavroTimelineNativeController::displayDocument() const
{
    if (!m_configuration)
        return nullptr;
    // The order of precedence is the drag preview, then the pending commit, then the owner's
    // document.
    if (m_session)
        return &m_session->preview().document;
    if (m_pendingCommittedDocument)
        return &*m_pendingCommittedDocument;
    return &m_configuration->document;
}

const KavroReviewTranscriptCache* KavroTimelineNativeController::timedTranscript()
{
    const KavroTimelineDocument* document = displayDocument();
    if (!document)
        return nullptr;
    // The same rule as the review panel's cache: the analysis compared by the
    // frame rate's bit pattern and the levels, so a NaN rate cannot make every
    // call rebuild.
    if (KavroReviewTranscriptCache::refresh(m_transcript, *document, m_configuration->analysis))
        m_transcriptLayouts.clear();
    return &*m_transcript;
}

QList<KavroNativeTranscriptRow> KavroTimelineNativeController::transcriptRows(qint64 sectionID, qreal width)
{
    const KavroReviewTranscriptCache* transcript = timedTranscript();
    if (!transcript)
        return {};
    // Layouts are keyed on width and zoom; a change in either drops every cached section.
    if (width != m_transcriptLayoutWidth || m_pixelsPerSecond != m_transcriptLayoutScale) {
        m_transcriptLayoutWidth = width;
        m_transcriptLayoutScale = m_pixelsPerSecond;
        m_transcriptLayouts.clear();
    }
    const auto cached = m_transcriptLayouts.constFind(sectionID);
    if (cached != m_transcriptLayouts.cend())
        return *cached;
    // Without a row layout an empty list is stored for the section and returned.
    const QList<KavroNativeTranscriptRow> rows = m_rowLayout
        ? m_rowLayout(transcript->tokensBySection.value(sectionID), width, m_pixelsPerSecond)
        : QList<KavroNativeTranscriptRow>{};
    m_transcriptLayouts.insert(sectionID, rows);
    return rows;
}

QList<KavroNativeTrimHandle> KavroTimelineNativeController::trimHandles()
{
    const KavroTimelineDocument* document = displayDocument();
    if (!document || !m_selectedID)
        return {};
    const KavroTimelineDocument::Section* section = sectionWithID(*document, *m_selectedID);
    if (!section)
        return {};
    const KavroTimelineViewport viewport = currentViewport();
    // The presentation is chosen once per selected section and kept until resetHandlePresentation,
    // so the short-section choice does not flip while a drag changes the section's length.
    if (!m_presentationID || *m_presentationID != *m_selectedID || !m_handlePresentation) {
        // Handles of a short section stand outside its edges, so both can be grabbed.
        const bool isShort = (section->end - section->start) * viewport.pixelsPerSecond < shortSectionHeight;
        m_handlePresentation = isShort
            ? KavroNativeHandlePresentation{-shortSectionHandleOffset, shortSectionHandleOffset}
            : KavroNativeHandlePresentation{};
        m_presentationID = m_selectedID;
    }
    const std::optional<qreal> startY = yOf(section->start);
    const std::optional<qreal> endY = yOf(section->end);
    KavroNativeHandlePresentation& presentation = *m_handlePresentation;
    // When the handle centres come closer than 48, one handle is pushed away, and the change
    // persists in m_handlePresentation. With zero offsets, startY 100 and endY 130: after a start
    // drag, endOffset becomes 100 + 48 − 130 = 18. After an end drag, or when no boundary has been
    // dragged yet, startOffset becomes −18.
    if (startY && endY && presentation.startOffset + *startY + handleCentreGap > presentation.endOffset + *endY) {
        // The handle not dragged last gives way.
        if (m_lastDraggedBoundary == Boundary::start)
            presentation.endOffset = *startY + presentation.startOffset + handleCentreGap - *endY;
        else
            presentation.startOffset = *endY + presentation.endOffset - handleCentreGap - *startY;
    }
    const std::optional<QRectF> rect = sectionRect(section->start, section->end);
    if (!rect)
        return {};
    // The handle width is kept between 150 and 190 and centred on the lane.
    const qreal width = std::clamp<qreal>(rect->width() - 16, 150, 190);
    const qreal x = rect->center().x() - width / 2;
    // Each box starts 16 above its line plus its offset, which is half of handleHeight, so the box
    // is centred on that point.
    return {
        {Boundary::start, section->start, rect->top(),
         QRectF(x, rect->top() + presentation.startOffset - 16, width, handleHeight)},
        {Boundary::end, section->end, rect->bottom(),
         QRectF(x, rect->bottom() + presentation.endOffset - 16, width, handleHeight)},
    };
}

// Pointer -------------------------------------------------------------------

bool KavroTimelineNativeController::pointerDown(qreal x, qreal y)
{
    // Presses are ignored while there is no configuration, while disabled, or while a drag is
    // already running.
    if (!m_configuration || m_configuration->disabled || m_session)
        return false;
    if (!std::isfinite(x) || !std::isfinite(y))
        return false;
    // Holding the pointer makes the controller non-idle, so apply neither scrolls nor zooms
    // beneath the press, even if no gesture starts.
    m_pointerHeld = true;

    const QList<KavroNativeTrimHandle> handles = trimHandles();
    const auto grabbed = std::find_if(handles.cbegin(), handles.cend(), [&](const KavroNativeTrimHandle& handle) {
        return handle.rect.adjusted(-handleGrabMargin, -handleGrabMargin, handleGrabMargin, handleGrabMargin)
            .contains(QPointF(x, y));
    });
    const KavroTimelineDocument* document = displayDocument();
    // A drag starts only on a selected section's handle, at a y that gives a time, and only when
    // allowedRange returns a truthy result.
    if (grabbed != handles.cend() && m_selectedID && document && timeAt(y)
        && KavroClipTrimming::allowedRange(*m_selectedID, grabbed->boundary, document->clips(),
                                           document->sourceDuration(), document->frameDuration())) {
        std::optional<KavroTimelineEditSession> session =
            KavroTimelineEditSession::start(*document, *m_selectedID, grabbed->boundary, currentViewport(), y);
        if (session) {
            callPause();
            // Saves the presentation so that endInteraction can put it back if the drag is
            // abandoned.
            m_beforeDragPresentation = m_handlePresentation;
            m_lastDraggedBoundary = grabbed->boundary;
            m_session = std::move(session);
            callInteraction(true);
            invalidate();
            return true;
        }
    }

    // A press in the ruler strip starts a scrub and seeks at once to the pressed time.
    if (x < rulerWidth()) {
        callPause();
        m_pointerScrubbing = true;
        callInteraction(true);
        pointerMoved(y);
        return true;
    }

    // A press on a keep toggle returns without pausing, so playback is not paused by it.
    if (document) {
        for (const KavroTimelineDocument::Section& section : document->sections()) {
            const std::optional<QRectF> toggle = keepToggleRect(section.start, section.end);
            // The release toggles it (a click); the press does not pause.
            if (toggle && toggle->contains(QPointF(x, y)))
                return false;
        }
    }
    // Any other press pauses but reports no gesture, leaving it to the view to decide whether it
    // becomes a click.
    callPause();
    return false;
}

void KavroTimelineNativeController::pointerMoved(qreal y)
{
    // During a drag, only a successful update redraws. A refused move keeps the last preview on
    // screen.
    if (m_session) {
        if (m_session->update(y))
            invalidate();
        return;
    }
    if (m_pointerScrubbing && m_configuration) {
        if (const std::optional<double> time = timeAt(y)) {
            if (m_configuration->seek)
                m_configuration->seek(std::clamp(*time, 0.0, std::max(sourceDuration(), 0.0)));
        }
    }
}

void KavroTimelineNativeController::pointerUp(qreal y)
{
    pointerMoved(y);
    if (m_session) {
        // The session is taken out before finish runs, so a commit closure that calls apply sees
        // no running drag.
        KavroTimelineEditSession session = std::move(*m_session);
        m_session.reset();
        // finish compares its base against the pending commit if there is one, otherwise against
        // the owner's document.
        const std::optional<KavroTimelineDocument> base = m_pendingCommittedDocument
            ? m_pendingCommittedDocument
            : (m_configuration ? std::optional(m_configuration->document) : std::nullopt);
        const std::optional<KavroTimelineEditSession::Commit> commit =
            session.finish(base, m_configuration ? m_configuration->analysis : std::nullopt);
        if (commit) {
            // The result stays on display until the next apply. A refused commit, or having no
            // commit closure, drops it at once.
            m_pendingCommittedDocument = commit->after;
            const bool accepted = m_configuration && m_configuration->commit && m_configuration->commit(*commit);
            if (!accepted)
                m_pendingCommittedDocument.reset();
        }
    }
    // These are cleared, and interaction(false) reported, on every release, whether or not a
    // gesture was running.
    m_pointerScrubbing = false;
    m_pointerHeld = false;
    m_beforeDragPresentation.reset();
    callInteraction(false);
    invalidate();
}

void KavroTimelineNativeController::click(qreal x, qreal y)
{
    m_pointerHeld = false;
    // A click is ignored while there is no configuration, while disabled, or during a drag or
    // scrub.
    if (!m_configuration || m_configuration->disabled || m_session || m_pointerScrubbing)
        return;
    const KavroTimelineDocument* document = displayDocument();
    if (!document)
        return;
    const std::optional<double> time = timeAt(y);
    // A time outside [0, duration] selects nothing and clears nothing.
    if (!time || *time < 0 || *time > document->sourceDuration())
        return;
    // Copies: the closures below may hand the controller a new configuration.
    const QList<KavroTimelineDocument::Section> sections = document->sections();
    const auto hit = std::find_if(sections.cbegin(), sections.cend(), [&](const KavroTimelineDocument::Section& s) {
        // The range is half-open, so a time on a shared boundary hits the later section.
        return s.start <= *time && *time < s.end;
    });
    // The closures are run from this copy, not from m_configuration.
    const KavroNativeTimelineConfiguration configuration = *m_configuration;
    if (hit != sections.cend()) {
        const std::optional<QRectF> toggle = keepToggleRect(hit->start, hit->end);
        if (toggle && toggle->contains(QPointF(x, y))) {
            if (configuration.keep)
                configuration.keep(hit->id, !hit->keep);
        } else {
            // Selecting a different section resets the handle offsets.
            if (m_selectedID != hit->id)
                resetHandlePresentation();
            m_selectedID = hit->id;
            if (configuration.pause)
                configuration.pause();
            if (configuration.select)
                configuration.select(hit->id, *time);
        }
    } else {
        // A click on a time no section covers clears the selection and reports select with no
        // section.
        m_selectedID.reset();
        if (configuration.pause)
            configuration.pause();
        if (configuration.select)
            configuration.select(std::nullopt, *time);
    }
    invalidate();
}

void KavroTimelineNativeController::endInteraction(bool notifyNow)
{
    const bool wasActive = !isIdle();
    // An abandoned drag restores the presentation saved at the press, which may be empty.
    if (m_session)
        m_handlePresentation = m_beforeDragPresentation;
    m_session.reset();
    m_pointerScrubbing = false;
    m_pointerHeld = false;
    // The pending commit is dropped together with the session and the scrub.
    m_pendingCommittedDocument.reset();
    m_beforeDragPresentation.reset();
    if (wasActive) {
        if (notifyNow) {
            callInteraction(false);
        } else {
            // Later, so that an owner ending the interaction from inside its
            // own update is not called back in the middle of it; a new
            // interaction begun meanwhile keeps its own state.
            QTimer::singleShot(0, [self = QPointer<KavroTimelineNativeController>(this)] {
                if (self && self->isIdle() && self->m_configuration)
                    self->callInteraction(false);
            });
        }
    }
    invalidate();
}

// Helpers -------------------------------------------------------------------

void KavroTimelineNativeController::resetHandlePresentation()
{
    m_handlePresentation.reset();
    m_presentationID.reset();
    m_lastDraggedBoundary.reset();
}

void KavroTimelineNativeController::invalidate() const
{
    if (m_invalidate)
        m_invalidate();
}

void KavroTimelineNativeController::callPause() const
{
    if (m_configuration && m_configuration->pause)
        m_configuration->pause();
}

void KavroTimelineNativeController::callInteraction(bool active) const
{
    if (m_configuration && m_configuration->interaction)
        m_configuration->interaction(active);
}

} // namespace kavro
