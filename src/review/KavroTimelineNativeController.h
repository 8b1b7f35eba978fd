#pragma once

// The state and logic behind the vertical review timeline: source time runs
// downwards under a fixed playhead line at 36 % of the visible height, the
// content scrolls beneath it, and pointer gestures become seeks, selections,
// keep toggles and boundary drags reported through the configuration's
// closures. It owns no view: the drawing reads its queries, the host view
// feeds it sizes, scroll positions and pointer events and performs the
// scrolls it asks for. Main thread only.

#include "autoedit/PhoneSilenceAnalysis.h"
#include "review/KavroClipTrimming.h"
#include "review/KavroReviewTranscript.h"
#include "review/KavroTimelineDocument.h"
#include "review/KavroTimelineEditSession.h"
#include "review/KavroTimelineFocusRequest.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QRectF>
#include <QtCore/QUuid>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

class QTextLayout;

namespace kavro {

// What the review panel hands the timeline on every update.
struct KavroNativeTimelineConfiguration {
    explicit KavroNativeTimelineConfiguration(KavroTimelineDocument document)
        : document(std::move(document))
    {
    }

    KavroTimelineDocument document;
    std::optional<PhoneSilenceAnalysis> analysis;
    double sourceTime = 0;
    bool isPlaying = false;                 // the idle timeline follows the playhead
    std::optional<qint64> selectedID;
    double pixelsPerSecond = 40;            // clamped to 4...240 by the controller
    std::optional<KavroTimelineFocusRequest> focus;
    bool disabled = false;                  // gestures ignored; user scrolling no longer seeks
    std::function<void()> pause;
    std::function<void(std::optional<qint64>, double)> select;   // section (none: no section), source time
    std::function<void(double)> seek;
    std::function<void(qint64, bool)> keep;
    std::function<bool(const KavroTimelineEditSession::Commit&)> commit;   // true: accepted
    std::function<void(bool)> interaction;  // a trim drag or ruler scrub begins (true) or ends (false)
    bool includesCutAudio = false;
};

// How far the selected section's start and end handles sit from their
// boundary lines (negative is up).
struct KavroNativeHandlePresentation {
    qreal startOffset = 0;
    qreal endOffset = 0;
    friend bool operator==(const KavroNativeHandlePresentation&, const KavroNativeHandlePresentation&) = default;
};

struct KavroNativeTrimHandle {
    KavroClipTrimming::Boundary boundary = KavroClipTrimming::Boundary::start;
    double sourceTime = 0;   // the boundary's time
    qreal boundaryY = 0;     // the boundary line
    QRectF rect;             // the handle's box
    friend bool operator==(const KavroNativeTrimHandle&, const KavroNativeTrimHandle&) = default;
};

// One row of a section's words as the drawing lays them out: tokens in time
// order, each word typeset once (the drawing's own text layout; the
// controller only keeps it) and its measured width. A row the drawing made
// has as many lines as tokens.
struct KavroNativeTranscriptRow {
    QList<KavroTimedTranscript::Token> tokens;
    QList<std::shared_ptr<const QTextLayout>> lines;
    QList<qreal> widths;
};

class KavroTimelineNativeController : public QObject {
    Q_OBJECT
public:
    using Boundary = KavroClipTrimming::Boundary;
    using RowLayout = std::function<QList<KavroNativeTranscriptRow>(const QList<KavroTimedTranscript::Token>&,
                                                                     qreal width, double pixelsPerSecond)>;

    static constexpr qreal playheadFraction = 0.36;
    static constexpr qreal narrowBelowWidth = 420;
    static constexpr qreal rulerWidthNarrow = 88;
    static constexpr qreal rulerWidthWide = 112;
    static constexpr qreal laneXNarrow = 96;
    static constexpr qreal laneXWide = 120;
    static constexpr double minimumZoom = 4;
    static constexpr double maximumZoom = 240;
    static constexpr double defaultZoom = 40;
    static constexpr double keepToggleMinimumZoom = 24;
    static constexpr qreal keepToggleMinimumHeight = 30;
    static constexpr qreal shortSectionHeight = 76;
    static constexpr qreal shortSectionHandleOffset = 26;
    static constexpr qreal handleCentreGap = 48;
    static constexpr qreal handleHeight = 32;
    static constexpr qreal handleGrabMargin = 6;
    static constexpr qreal clickSlop = 5;   // a press released closer than this is a click (the view decides)

    explicit KavroTimelineNativeController(QObject* parent = nullptr);

    // What the view supplies: a redraw of the visible area, a scroll of the
    // content to an offset, and the word rows of a section (none by default).
    void setInvalidate(std::function<void()> invalidate) { m_invalidate = std::move(invalidate); }
    void setRequestOffset(std::function<void(qreal)> requestOffset) { m_requestOffset = std::move(requestOffset); }
    void setRowLayout(RowLayout layout) { m_rowLayout = std::move(layout); }

    void apply(const KavroNativeTimelineConfiguration& configuration);
    void setViewportSize(qreal width, qreal height);
    void scrolled(qreal offset, bool fromUser);
    void setContentOffset(qreal offset);
    void focus(double sourceTime);
    // True when a direct interaction (trim drag or ruler scrub) began.
    bool pointerDown(qreal x, qreal y);
    void pointerMoved(qreal y);
    void pointerUp(qreal y);
    void click(qreal x, qreal y);
    // The press ended without a gesture the controller handled (the view
    // decided it was no click).
    void releasePointer() { m_pointerHeld = false; }
    // Abandons any interaction; a drag is discarded without a commit. Without
    // `notifyNow` the `interaction(false)` call follows on a later turn of the
    // event loop, and only if the controller is then still idle.
    void endInteraction(bool notifyNow);

    // Queries for the drawing.
    const KavroTimelineDocument* displayDocument() const;
    KavroTimelineViewport currentViewport() const;
    QList<KavroNativeTrimHandle> trimHandles();
    const KavroReviewTranscriptCache* timedTranscript();
    QList<KavroNativeTranscriptRow> transcriptRows(qint64 sectionID, qreal width);
    std::optional<QRectF> sectionRect(double start, double end) const;
    std::optional<QRectF> keepToggleRect(double start, double end) const;

    bool isNarrow() const { return m_width < narrowBelowWidth; }
    qreal rulerWidth() const { return isNarrow() ? rulerWidthNarrow : rulerWidthWide; }
    qreal laneX() const { return isNarrow() ? laneXNarrow : laneXWide; }
    qreal laneWidth() const;
    qreal playheadY() const { return playheadFraction * m_height; }
    qreal contentHeight() const;
    qreal largestOffset() const { return contentHeight() - m_height; }

    // State, for the view and the tests.
    const std::optional<KavroNativeTimelineConfiguration>& configuration() const { return m_configuration; }
    qreal width() const { return m_width; }
    qreal height() const { return m_height; }
    qreal contentOffset() const { return m_contentOffset; }
    double pixelsPerSecond() const { return m_pixelsPerSecond; }
    qreal leadingPadding() const { return m_leadingPadding; }
    const std::optional<KavroTimelineEditSession>& session() const { return m_session; }
    bool pointerScrubbing() const { return m_pointerScrubbing; }
    bool pointerHeld() const { return m_pointerHeld; }
    bool isIdle() const { return !m_session && !m_pointerScrubbing && !m_pointerHeld; }
    std::optional<qint64> selectedID() const { return m_selectedID; }
    std::optional<QUuid> lastFocusID() const { return m_lastFocusID; }
    const std::optional<KavroTimelineDocument>& pendingCommittedDocument() const { return m_pendingCommittedDocument; }
    std::optional<KavroNativeHandlePresentation> handlePresentation() const { return m_handlePresentation; }
    std::optional<Boundary> lastDraggedBoundary() const { return m_lastDraggedBoundary; }
    std::optional<double> firstLayoutFocusTime() const { return m_firstLayoutFocusTime; }

private:
    double sourceDuration() const;
    double clampedZoom(double requested) const;
    std::optional<double> timeAt(qreal y) const;
    std::optional<qreal> yOf(double time) const;
    void resetHandlePresentation();
    void invalidate() const;
    void callPause() const;
    void callInteraction(bool active) const;

    std::optional<KavroNativeTimelineConfiguration> m_configuration;
    qreal m_width = 0;
    qreal m_height = 0;
    qreal m_contentOffset = 0;
    double m_pixelsPerSecond = defaultZoom;
    qreal m_leadingPadding = 0;
    std::optional<KavroTimelineEditSession> m_session;
    bool m_pointerScrubbing = false;
    bool m_pointerHeld = false;
    std::optional<qint64> m_selectedID;
    std::optional<QUuid> m_lastFocusID;
    std::optional<KavroTimelineDocument> m_pendingCommittedDocument;
    std::optional<KavroNativeHandlePresentation> m_handlePresentation;
    std::optional<qint64> m_presentationID;
    std::optional<KavroNativeHandlePresentation> m_beforeDragPresentation;
    std::optional<Boundary> m_lastDraggedBoundary;
    std::optional<KavroReviewTranscriptCache> m_transcript;
    qreal m_transcriptLayoutWidth = 0;
    double m_transcriptLayoutScale = 0;
    QHash<qint64, QList<KavroNativeTranscriptRow>> m_transcriptLayouts;
    std::optional<double> m_firstLayoutFocusTime;
    std::function<void()> m_invalidate;
    std::function<void(qreal)> m_requestOffset;
    RowLayout m_rowLayout;
};

} // namespace kavro
