#pragma once

// The review panel of one source recording: a header (the sections menu and
// the zoom), the live transcript card, the native timeline and, while a
// section is selected, its details card. The panel keeps screen state only
// (selection, zoom, the latest request to bring a time into view, whether the
// user is dragging in the timeline, the transcript cache and the first focus);
// every change to the sections goes to the editor through the closures it was
// given, and the document that comes back is shown. It pauses and seeks the
// cut playback itself. Main thread only.

#include "autoedit/PhoneSilenceAnalysis.h"
#include "review/KavroClipTrimming.h"
#include "review/KavroCutPlayback.h"
#include "review/KavroReviewInitialFocus.h"
#include "review/KavroReviewTranscript.h"
#include "review/KavroTimelineDocument.h"
#include "review/KavroTimelineEditSession.h"
#include "review/KavroTimelineNativeController.h"
#include "review/ui/KavroNativeTimelineDrawing.h"

#include <QtCore/QPointer>
#include <QtWidgets/QWidget>

#include <functional>
#include <optional>

class QHBoxLayout;
class QLabel;
class QMenu;
class QScrollArea;
class QSlider;
class QToolButton;

namespace kavro {

class KavroGlassSurface;
class KavroLiveTranscriptView;
class KavroNativeTimeline;
class KavroSectionDetailsView;

class KavroReviewTimeline : public QWidget {
    Q_OBJECT
public:
    using Boundary = KavroClipTrimming::Boundary;
    using Keep = std::function<void(qint64 sectionID, bool keep)>;
    using Restore = std::function<void(qint64 sectionID)>;
    using Trim = std::function<void(qint64 sectionID, Boundary boundary, double time)>;
    using Commit = std::function<bool(const KavroTimelineEditSession::Commit&)>;

    static constexpr int zoomSliderSteps = 1000;

    // The playback is not owned; it must outlive the panel.
    KavroReviewTimeline(KavroTimelineDocument document, KavroCutPlayback* playback, Keep keep, Restore restore,
                        std::optional<PhoneSilenceAnalysis> analysis, Trim trim, Commit commit, bool disabled,
                        QWidget* parent = nullptr,
                        KavroNativeTimelineFonts fonts = KavroNativeTimelineFonts::system());
    ~KavroReviewTimeline() override;

    // Inputs the editor sets again whenever they change.
    const KavroTimelineDocument& document() const { return m_document; }
    void setDocument(KavroTimelineDocument document);
    const std::optional<PhoneSilenceAnalysis>& analysis() const { return m_analysis; }
    void setAnalysis(std::optional<PhoneSilenceAnalysis> analysis);
    // The editor cannot take edits now (not QWidget's own enabled state: the
    // timeline still gets it and decides for itself).
    bool editingDisabled() const { return m_disabled; }
    void setEditingDisabled(bool disabled);
    void setClosures(Keep keep, Restore restore, Trim trim, Commit commit);

    // Screen state.
    std::optional<qint64> selectedID() const { return m_focusState.selectedID; }
    double zoomExponent() const { return m_zoomExponent; }
    const std::optional<KavroTimelineFocusRequest>& focus() const { return m_focusState.focus; }
    bool interacting() const { return m_interacting; }
    const std::optional<KavroReviewTranscriptCache>& transcriptCache() const { return m_transcriptCache; }
    const KavroReviewInitialFocus& initialFocus() const { return m_focusState.initialFocus; }
    const std::optional<QUuid>& initialFocusRequestID() const { return m_focusState.initialFocusRequestID; }

    // What the user can do; each first withdraws the automatic first focus.
    void suppressInitialFocus();
    // Pauses, selects the clip, asks the timeline to show its start and seeks there.
    void selectSection(const ReviewClip& clip);
    std::optional<ReviewClip> selectedSection() const;
    qint64 sectionNumber(qint64 id) const;
    // A change from the zoom slider.
    void changeZoom(double exponent);
    // The details card's actions.
    void selectNeighbour(qint64 id, int offset);
    void closeDetails();
    void setSectionKept(qint64 id, bool keep);
    void showBoundary(Boundary boundary, const ReviewClip& section);
    void nudgeBoundary(Boundary boundary, const ReviewClip& section, int step);
    void restoreBeginning(const ReviewClip& section);

    // What the timeline is handed on every render.
    KavroNativeTimelineConfiguration timelineConfiguration() const;

    // Parts, for the tests.
    QWidget* header() const { return m_header; }
    QToolButton* sectionsButton() const { return m_sectionsButton; }
    // The menu, filled with the current sections.
    QMenu* sectionsMenu();
    QLabel* zoomLabel() const { return m_zoomLabel; }
    QSlider* zoomSlider() const { return m_zoomSlider; }
    KavroGlassSurface* transcriptCard() const { return m_transcriptCard; }
    KavroLiveTranscriptView* liveTranscript() const { return m_liveTranscript; }
    KavroNativeTimeline* timeline() const { return m_timeline; }
    KavroGlassSurface* detailsCard() const { return m_detailsCard; }
    KavroSectionDetailsView* details() const { return m_details; }

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    // Renders on the next turn of the event loop, once for any number of changes.
    void scheduleRender();
    void render();
    void react();
    void applyGeometry();
    void fillSectionsMenu();
    void attemptInitialFocus();
    KavroReviewFocusInputs focusInputs() const;
    void pause();
    void seek(double time);

    KavroTimelineDocument m_document;
    QPointer<KavroCutPlayback> m_playback;
    Keep m_keep;
    Restore m_restore;
    std::optional<PhoneSilenceAnalysis> m_analysis;
    Trim m_trim;
    Commit m_commit;
    bool m_disabled = false;

    double m_zoomExponent;
    bool m_interacting = false;
    KavroReviewFocusState m_focusState;
    std::optional<KavroReviewTranscriptCache> m_transcriptCache;

    // The values of the last render, for the reactions that run on change only.
    struct Rendered {
        bool isPlaying = false;
        std::optional<QString> sourceIdentity;
        QList<qint64> sectionIDs;
    };
    std::optional<Rendered> m_rendered;
    bool m_renderScheduled = false;
    bool m_rendering = false;
    bool m_renderAgain = false;
    bool m_shown = false;
    bool m_menuCurrent = false;
    bool m_wantsTranscript = true;   // nothing selected, or playing
    bool m_wantsDetails = false;     // a section is selected

    QWidget* m_header;
    QHBoxLayout* m_headerLayout;
    QToolButton* m_sectionsButton;
    QMenu* m_sectionsMenu;
    QLabel* m_zoomLabel;
    QSlider* m_zoomSlider;
    KavroLiveTranscriptView* m_liveTranscript;
    KavroGlassSurface* m_transcriptCard;
    KavroNativeTimeline* m_timeline;
    KavroGlassSurface* m_timelineCard;
    KavroSectionDetailsView* m_details;
    QScrollArea* m_detailsScroll;
    KavroGlassSurface* m_detailsCard;
    KavroReviewInitialFocusTask* m_initialFocusTask;
};

} // namespace kavro
