/*
 * Builds the review panel widget: a header with the sections menu and zoom slider, a live
 * transcript card, the native timeline card and a scrollable details card for the selected
 * section. Every setter and user action changes member state and then calls scheduleRender, which
 * merges any number of changes into one deferred render. render runs react to compare against the
 * values of the last render, then hands the timeline a fresh configuration, fills the details card
 * and applies geometry. Section edits never touch m_document here; they leave through the keep,
 * restore, trim and commit closures, and the shown sections change only when setDocument is called
 * again.
 */
#include "review/ui/KavroReviewTimeline.h"

#include "review/KavroReviewPanel.h"
#include "review/ui/KavroLiveTranscriptView.h"
#include "review/ui/KavroNativeTimeline.h"
#include "review/ui/KavroSectionDetailsView.h"
#include "style/KavroAppearance.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroMenuButton.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QTimer>
#include <QtWidgets/QBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMenu>
#include <QtWidgets/QProxyStyle>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QSlider>
#include <QtWidgets/QToolButton>

#include <algorithm>
#include <cmath>

namespace kavro {

namespace {

// A menu taller than the screen scrolls instead of spreading into columns, so
// thousands of sections stay one list.
class ScrollingMenuStyle : public QProxyStyle {
public:
    // Answers SH_Menu_Scrollable with 1 and forwards every other hint unchanged to the proxied
    // style.
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* returnData) const override
    {
        if (hint == QStyle::SH_Menu_Scrollable)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Maps a zoom exponent to the slider's integer range by its share of the minimum-to-maximum
// exponent span. The share is clamped, so exponents outside the span pin to 0 or zoomSliderSteps.
// Example: an exponent halfway between minimum and maximum gives share 0.5, and 0.5 × 1000 rounds
// to position 500.
int sliderPosition(double exponent)
{
    const double share = (exponent - KavroReviewPanel::minimumZoomExponent)
        / (KavroReviewPanel::maximumZoomExponent - KavroReviewPanel::minimumZoomExponent);
    return int(std::lround(std::clamp(share, 0.0, 1.0) * KavroReviewTimeline::zoomSliderSteps));
}

// Inverse of sliderPosition: position 0 gives the minimum exponent, zoomSliderSteps gives the
// maximum, linear between. The span is a double, so the product and the division stay in floating
// point and do not truncate.
double exponentAt(int position)
{
    return KavroReviewPanel::minimumZoomExponent
        + (KavroReviewPanel::maximumZoomExponent - KavroReviewPanel::minimumZoomExponent) * position
        / KavroReviewTimeline::zoomSliderSteps;
}

} // namespace

// Members initialise in declaration order, and every state member that timelineConfiguration reads
// is declared before m_timeline, so the timeline's first configuration sees the constructor's
// document, analysis, playback and zoom.
KavroReviewTimeline::KavroReviewTimeline(KavroTimelineDocument document, KavroCutPlayback* playback, Keep keep,
                                         Restore restore, std::optional<PhoneSilenceAnalysis> analysis, Trim trim,
                                         Commit commit, bool disabled, QWidget* parent,
                                         KavroNativeTimelineFonts fonts)
    : QWidget(parent)
    , m_document(std::move(document))
    , m_playback(playback)
    , m_keep(std::move(keep))
    , m_restore(std::move(restore))
    , m_analysis(std::move(analysis))
    , m_trim(std::move(trim))
    , m_commit(std::move(commit))
    , m_disabled(disabled)
    , m_zoomExponent(KavroReviewPanel::initialZoomExponent)
    , m_header(new QWidget)
    , m_headerLayout(new QHBoxLayout(m_header))
    , m_sectionsButton(new KavroMenuButton)
    , m_sectionsMenu(new QMenu(m_sectionsButton))
    , m_zoomLabel(kavroLabel({}, KavroTextStyle::caption2, KavroTextTone::secondary))
    , m_zoomSlider(new QSlider(Qt::Horizontal))
    , m_liveTranscript(new KavroLiveTranscriptView)
    , m_transcriptCard(new KavroGlassSurface(12))
    , m_timeline(new KavroNativeTimeline(timelineConfiguration(), nullptr, std::move(fonts)))
    , m_timelineCard(kavroGlassSurface(m_timeline, KavroTimelineHost::cornerRadius))
    , m_details(new KavroSectionDetailsView)
    , m_detailsScroll(new QScrollArea)
    , m_detailsCard(new KavroGlassSurface(14))
    , m_initialFocusTask(new KavroReviewInitialFocusTask([this] { attemptInitialFocus(); }, this))
{
    // Header: the sections menu, a flexible space, the zoom label, "Zoom" and the slider.
    m_sectionsButton->setText(QStringLiteral("Sections"));
    m_sectionsButton->setFont(kavroFont(KavroTextStyle::caption, m_sectionsButton->font(), true));
    m_sectionsButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_sectionsButton->setAutoRaise(true);
    m_sectionsButton->setMinimumHeight(44);
    m_sectionsButton->setAccessibleName(QStringLiteral("Select a timeline section"));
    // The icon is tinted with the button's text colour. It is repainted on every appearance
    // change, with this panel as the connection's context.
    const auto paintSymbol = [this] {
        m_sectionsButton->setIcon(
            kavroSymbol(QStringLiteral("list.bullet"), m_sectionsButton->palette().color(QPalette::ButtonText)));
    };
    paintSymbol();
    connect(&KavroAppearance::shared(), &KavroAppearance::changed, this, paintSymbol);
    // QWidget::setStyle does not take ownership of the style, so parenting it to the menu ties its
    // lifetime to the menu.
    auto* menuStyle = new ScrollingMenuStyle;
    menuStyle->setParent(m_sectionsMenu);
    m_sectionsMenu->setStyle(menuStyle);
    m_sectionsButton->setMenu(m_sectionsMenu);
    // The menu is rebuilt lazily just before it opens; fillSectionsMenu returns at once while
    // m_menuCurrent is set.
    connect(m_sectionsMenu, &QMenu::aboutToShow, this, &KavroReviewTimeline::fillSectionsMenu);

    auto* zoomTitle = kavroLabel(QStringLiteral("Zoom"), KavroTextStyle::caption2, KavroTextTone::secondary);
    // Word wrap stays off so neither label breaks onto a second line in the one-row header.
    for (QLabel* label : {m_zoomLabel, zoomTitle})
        label->setWordWrap(false);
    m_zoomSlider->setRange(0, zoomSliderSteps);
    m_zoomSlider->setMaximumWidth(136);
    m_zoomSlider->setMinimumHeight(44);
    m_zoomSlider->setAccessibleName(QStringLiteral("Timeline zoom"));
    // render sets this slider inside a QSignalBlocker, so only user moves reach changeZoom.
    connect(m_zoomSlider, &QSlider::valueChanged, this, [this](int position) { changeZoom(exponentAt(position)); });

    m_headerLayout->setContentsMargins(0, 0, 0, 0);
    m_headerLayout->addWidget(m_sectionsButton, 0, Qt::AlignVCenter);
    m_headerLayout->addSpacing(2);
    // The stretch pushes the zoom label, title and slider to the trailing edge.
    m_headerLayout->addStretch(1);
    m_headerLayout->addWidget(m_zoomLabel, 0, Qt::AlignVCenter);
    m_headerLayout->addWidget(zoomTitle, 0, Qt::AlignVCenter);
    m_headerLayout->addWidget(m_zoomSlider, 0, Qt::AlignVCenter);

    auto* transcriptLayout = new QVBoxLayout(m_transcriptCard);
    transcriptLayout->setContentsMargins(8, 8, 8, 8);
    transcriptLayout->addWidget(m_liveTranscript);

    // The details card scrolls when its content is taller than the height it gets.
    m_detailsScroll->setFrameShape(QFrame::NoFrame);
    m_detailsScroll->setWidgetResizable(true);
    m_detailsScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_detailsScroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_detailsScroll->viewport()->setAutoFillBackground(false);
    m_details->setAutoFillBackground(false);
    m_detailsScroll->setWidget(m_details);
    auto* detailsLayout = new QVBoxLayout(m_detailsCard);
    detailsLayout->setContentsMargins(0, 0, 0, 0);
    detailsLayout->addWidget(m_detailsScroll);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(int(KavroReviewPanel::spacing));
    layout->addWidget(m_header);
    layout->addWidget(m_transcriptCard);
    // Only the timeline card has a stretch factor, so it takes all leftover height; applyGeometry
    // gives the other cards fixed heights.
    layout->addWidget(m_timelineCard, 1);
    layout->addWidget(m_detailsCard);

    // Each details request acts on the section selected when it arrives. If the selected ID no
    // longer matches a clip, selectedSection is empty and the request is dropped.
    connect(m_details, &KavroSectionDetailsView::neighbourRequested, this, [this](int offset) {
        if (const auto section = selectedSection())
            selectNeighbour(section->id, offset);
    });
    connect(m_details, &KavroSectionDetailsView::closeRequested, this, &KavroReviewTimeline::closeDetails);
    connect(m_details, &KavroSectionDetailsView::keepChanged, this, [this](bool keep) {
        if (const auto section = selectedSection())
            setSectionKept(section->id, keep);
    });
    connect(m_details, &KavroSectionDetailsView::showRequested, this, [this](Boundary boundary) {
        if (const auto section = selectedSection())
            showBoundary(boundary, *section);
    });
    connect(m_details, &KavroSectionDetailsView::nudgeRequested, this, [this](Boundary boundary, int step) {
        if (const auto section = selectedSection())
            nudgeBoundary(boundary, *section, step);
    });
    connect(m_details, &KavroSectionDetailsView::restoreRequested, this, [this] {
        if (const auto section = selectedSection())
            restoreBeginning(*section);
    });

    // Playback changes re-render, so play state, source time and transcript follow the player.
    if (m_playback)
        connect(m_playback, &KavroCutPlayback::changed, this, &KavroReviewTimeline::scheduleRender);
    // m_shown is still false here, so this first render sets no initial-focus readiness; that
    // waits for the first showEvent.
    render();
}

KavroReviewTimeline::~KavroReviewTimeline()
{
    // Cancelling first keeps the task from calling attemptInitialFocus while the panel is being
    // torn down.
    m_initialFocusTask->cancel();
    // The timeline ends its interaction as it goes; it must find the panel whole.
    delete m_timelineCard;
}

void KavroReviewTimeline::setDocument(KavroTimelineDocument document)
{
    // Several setters in a row still lead to a single render, because scheduleRender coalesces.
    m_document = std::move(document);
    scheduleRender();
}

void KavroReviewTimeline::setAnalysis(std::optional<PhoneSilenceAnalysis> analysis)
{
    m_analysis = std::move(analysis);
    scheduleRender();
}

void KavroReviewTimeline::setEditingDisabled(bool disabled)
{
    m_disabled = disabled;
    scheduleRender();
}

void KavroReviewTimeline::setClosures(Keep keep, Restore restore, Trim trim, Commit commit)
{
    // No render is needed: the timeline's closures call through self to these members, so new
    // closures take effect on the next callback.
    m_keep = std::move(keep);
    m_restore = std::move(restore);
    m_trim = std::move(trim);
    m_commit = std::move(commit);
}

void KavroReviewTimeline::suppressInitialFocus()
{
    m_focusState.suppressInitialFocus(m_document.sourceIdentity());
    scheduleRender();
}

void KavroReviewTimeline::pause()
{
    if (m_playback)
        m_playback->pause();
}

void KavroReviewTimeline::seek(double time)
{
    if (m_playback)
        m_playback->jump(time);
}

void KavroReviewTimeline::selectSection(const ReviewClip& clip)
{
    // Order matters: playback is paused before the selection is set, so the next render does not
    // see a start of playback. react clears the selection only on that transition.
    suppressInitialFocus();
    pause();
    m_focusState.selectedID = clip.id;
    m_focusState.focus = KavroTimelineFocusRequest::make(clip.start);
    seek(clip.start);
    scheduleRender();
}

std::optional<ReviewClip> KavroReviewTimeline::selectedSection() const
{
    if (!m_focusState.selectedID)
        return std::nullopt;
    // Returns whatever KavroReviewPanel finds for the ID among the document's current clips.
    return KavroReviewPanel::selectedSection(m_document.clips(), m_focusState.selectedID);
}

qint64 KavroReviewTimeline::sectionNumber(qint64 id) const
{
    return KavroReviewPanel::sectionNumber(m_document.clips(), id);
}

void KavroReviewTimeline::changeZoom(double exponent)
{
    // std::clamp passes NaN through unchanged, so NaN must be rejected before clamping. An
    // exponent above the maximum is stored as the maximum.
    if (std::isnan(exponent))
        return;
    suppressInitialFocus();
    m_zoomExponent = std::clamp(exponent, KavroReviewPanel::minimumZoomExponent,
                                KavroReviewPanel::maximumZoomExponent);
    scheduleRender();
}

void KavroReviewTimeline::selectNeighbour(qint64 id, int offset)
{
    // At the first or last section there is no neighbour, and nothing happens.
    if (const auto next = KavroReviewPanel::neighbour(m_document.clips(), id, offset))
        selectSection(*next);
}

void KavroReviewTimeline::closeDetails()
{
    suppressInitialFocus();
    // With no selection, render wants the transcript instead of the details card.
    m_focusState.selectedID.reset();
    scheduleRender();
}

void KavroReviewTimeline::setSectionKept(qint64 id, bool keep)
{
    suppressInitialFocus();
    // The document is not changed here; with no keep closure the request is ignored.
    if (m_keep)
        m_keep(id, keep);
}

void KavroReviewTimeline::showBoundary(Boundary boundary, const ReviewClip& section)
{
    suppressInitialFocus();
    pause();
    // Only the focus request moves; the selection and the playback position stay as they are.
    m_focusState.focus = KavroTimelineFocusRequest::make(KavroSectionDetails::boundaryTime(section, boundary));
    scheduleRender();
}

void KavroReviewTimeline::nudgeBoundary(Boundary boundary, const ReviewClip& section, int step)
{
    suppressInitialFocus();
    pause();
    // nudgeTarget computes the new boundary time from the document; the editor applies it through
    // the trim closure.
    if (m_trim)
        m_trim(section.id, boundary, KavroSectionDetails::nudgeTarget(m_document, section, boundary, step));
}

void KavroReviewTimeline::restoreBeginning(const ReviewClip& section)
{
    suppressInitialFocus();
    pause();
    if (m_restore)
        m_restore(section.id);
}

KavroNativeTimelineConfiguration KavroReviewTimeline::timelineConfiguration() const
{
    // Without playback, sourceTime, isPlaying and includesCutAudio keep the configuration's own
    // defaults.
    KavroNativeTimelineConfiguration configuration(m_document);
    configuration.analysis = m_analysis;
    if (m_playback) {
        configuration.sourceTime = m_playback->sourceTime();
        configuration.isPlaying = m_playback->isPlaying();
        // Cut audio is included only when the playback plays the original rather than the polished
        // cut.
        configuration.includesCutAudio = m_playback->mode() == KavroCutPlayback::Mode::original;
    }
    configuration.selectedID = m_focusState.selectedID;
    configuration.pixelsPerSecond = KavroReviewPanel::pixelsPerSecond(m_zoomExponent);
    configuration.focus = m_focusState.focus;
    configuration.disabled = m_disabled;
    // The timeline calls back while it handles its own events; the panel
    // changes its state at once and shows it on the next render.
    auto* self = const_cast<KavroReviewTimeline*>(this);
    // The closures capture a raw pointer to the panel, so they are valid only while the panel
    // lives; the destructor deletes the timeline first for this reason.
    configuration.pause = [self] { self->pause(); };
    // A nullopt id clears the selection. Unlike selectSection, this neither pauses playback nor
    // sets a focus request.
    configuration.select = [self](std::optional<qint64> id, double time) {
        self->suppressInitialFocus();
        self->m_focusState.selectedID = id;
        self->seek(time);
        self->scheduleRender();
    };
    configuration.seek = [self](double time) {
        self->suppressInitialFocus();
        self->seek(time);
    };
    configuration.keep = [self](qint64 id, bool keep) { self->setSectionKept(id, keep); };
    configuration.commit = [self](const KavroTimelineEditSession::Commit& commit) {
        self->suppressInitialFocus();
        // With no commit closure, the commit reports false.
        return self->m_commit ? self->m_commit(commit) : false;
    };
    // While an interaction is active, render makes the header and details card inert.
    configuration.interaction = [self](bool active) {
        if (active)
            self->suppressInitialFocus();
        self->m_interacting = active;
        self->scheduleRender();
    };
    return configuration;
}

QMenu* KavroReviewTimeline::sectionsMenu()
{
    // Fills the menu before returning, so callers get current actions without opening it.
    fillSectionsMenu();
    return m_sectionsMenu;
}

void KavroReviewTimeline::fillSectionsMenu()
{
    // m_menuCurrent is reset only in react, when the transcript cache reports a refresh.
    if (m_menuCurrent)
        return;
    // QMenu::clear deletes the actions the menu owns, and with them their triggered connections.
    m_sectionsMenu->clear();
    const QList<ReviewClip> clips = m_document.clips();
    qint64 number = 0;
    for (const ReviewClip& clip : clips) {
        ++number;
        // Numbers count from 1 in clip order. Each action captures its clip by value, so it
        // selects that clip as it was when the menu was built.
        QAction* action = m_sectionsMenu->addAction(KavroReviewPanel::sectionMenuTitle(clip, number));
        connect(action, &QAction::triggered, this, [this, clip] { selectSection(clip); });
    }
    m_menuCurrent = true;
}

// Through a zero-delay single shot, a burst of changes runs render once, on the next turn of the
// event loop. The timer is bound to this panel, so it is dropped if the panel dies first.
void KavroReviewTimeline::scheduleRender()
{
    if (m_renderScheduled)
        return;
    m_renderScheduled = true;
    QTimer::singleShot(0, this, [this] {
        m_renderScheduled = false;
        render();
    });
}

// Compares the current play state, source identity and section IDs with the last render's. The
// first render only records them.
void KavroReviewTimeline::react()
{
    Rendered now;
    now.isPlaying = m_playback && m_playback->isPlaying();
    now.sourceIdentity = m_document.sourceIdentity();
    for (const KavroTimelineDocument::Section& section : m_document.sections())
        now.sectionIDs.append(section.id);
    // The cache compares what it was built from, so an unchanged document
    // and analysis cost one comparison of shared lists.
    if (KavroReviewTranscriptCache::refresh(m_transcriptCache, m_document, m_analysis))
        m_menuCurrent = false;
    if (m_rendered) {
        // The selection is cleared only when playback starts, not on every render while it plays.
        if (now.isPlaying && !m_rendered->isPlaying)
            m_focusState.selectedID.reset();
        if (now.sourceIdentity != m_rendered->sourceIdentity)
            m_focusState.sourceIdentityChanged(now.sourceIdentity);
        // The list comparison comes first, so the contains scan runs only when the sections
        // actually changed.
        if (now.sectionIDs != m_rendered->sectionIDs && m_focusState.selectedID
            && !now.sectionIDs.contains(*m_focusState.selectedID))
            m_focusState.selectedID.reset();
    }
    m_rendered = std::move(now);
}

KavroReviewFocusInputs KavroReviewTimeline::focusInputs() const
{
    // Without playback, the player state, clip membership and source time keep their defaults.
    KavroReviewFocusInputs inputs;
    inputs.sourceIdentity = m_document.sourceIdentity();
    if (m_playback) {
        inputs.playerState = m_playback->state();
        inputs.currentClipIsInDocument = currentClipIsInDocument(m_document, m_playback->currentClipID());
        inputs.sourceTime = m_playback->sourceTime();
    }
    inputs.disabled = m_disabled;
    inputs.interacting = m_interacting;
    return inputs;
}

void KavroReviewTimeline::attemptInitialFocus()
{
    // Called by the initial-focus task; a render follows only if the focus state was changed.
    if (m_focusState.applyInitialFocus(focusInputs()))
        scheduleRender();
}

void KavroReviewTimeline::render()
{
    // Re-entrancy guard. A render requested while rendering (for example by a widget callback)
    // sets a flag, and the loop below runs one more pass instead of recursing.
    if (m_rendering) {
        m_renderAgain = true;
        return;
    }
    m_rendering = true;
    do {
        m_renderAgain = false;
        react();
        // Readiness is reported only after the panel has been shown once.
        if (m_shown) {
            const KavroReviewFocusInputs inputs = focusInputs();
            m_initialFocusTask->setReadiness(initialFocusReadiness(inputs.sourceIdentity, inputs.playerState,
                                                                   inputs.currentClipIsInDocument, m_disabled,
                                                                   m_interacting, m_focusState.selectedID));
        }

        // Both a disabled editor and an active drag make the header and details card inert.
        const bool inert = m_disabled || m_interacting;
        m_header->setEnabled(!inert);
        m_zoomLabel->setText(KavroReviewPanel::zoomLabel(m_zoomExponent));
        {
            // Blocking the slider's signals keeps this sync from calling changeZoom, which would
            // suppress the initial focus and schedule another render.
            const QSignalBlocker quiet(m_zoomSlider);
            m_zoomSlider->setValue(sliderPosition(m_zoomExponent));
        }

        const bool playing = m_playback && m_playback->isPlaying();
        const QList<ReviewClip> clips = m_document.clips();
        const auto selected = KavroReviewPanel::selectedSection(clips, m_focusState.selectedID);
        const double sourceTime = m_playback ? m_playback->sourceTime() : 0;
        const auto mode = m_playback ? m_playback->mode() : KavroCutPlayback::Mode::polished;
        // The transcript is wanted when nothing is selected or playback runs; its content is
        // computed only then.
        m_wantsTranscript = !selected || playing;
        if (m_wantsTranscript)
            m_liveTranscript->setContent(
                KavroReviewTranscript::liveTranscript(m_document, m_transcriptCache, sourceTime, mode));

        // The timeline gets a complete new configuration on every pass.
        m_timeline->setConfiguration(timelineConfiguration());

        m_wantsDetails = selected.has_value();
        if (selected) {
            KavroSectionDetailsView::Content content;
            content.sectionNumber = KavroReviewPanel::sectionNumber(clips, selected->id);
            content.sectionID = selected->id;
            content.keep = selected->keep;
            content.hasPrevious = KavroReviewPanel::neighbour(clips, selected->id, -1).has_value();
            content.hasNext = KavroReviewPanel::neighbour(clips, selected->id, 1).has_value();
            content.start = selected->start;
            content.end = selected->end;
            content.canMoveStartEarlier =
                KavroSectionDetails::canNudgeBoundary(m_document, clips, *selected, Boundary::start, -1);
            content.canMoveStartLater =
                KavroSectionDetails::canNudgeBoundary(m_document, clips, *selected, Boundary::start, 1);
            content.canMoveEndEarlier =
                KavroSectionDetails::canNudgeBoundary(m_document, clips, *selected, Boundary::end, -1);
            content.canMoveEndLater =
                KavroSectionDetails::canNudgeBoundary(m_document, clips, *selected, Boundary::end, 1);
            content.restoreTitle = KavroSectionDetails::restoreTitle(m_document, clips, *selected);
            // When the clip has no transcript text, its reason is shown instead.
            const QString fallback = selected->transcript.isEmpty() ? selected->reason : selected->transcript;
            content.transcript = KavroReviewTranscript::sectionTranscript(m_document, m_transcriptCache,
                                                                          selected->id, fallback, sourceTime, mode);
            content.flag = selected->flag;
            m_details->setContent(content);
        }
        // The details content is not cleared when nothing is selected; applyGeometry hides the
        // card via m_wantsDetails.
        m_detailsCard->setEnabled(!inert);
        kavroSetDimmed(m_detailsCard, inert);
        applyGeometry();
    } while (m_renderAgain);
    m_rendering = false;
}

void KavroReviewTimeline::applyGeometry()
{
    // Card heights come from the panel's height and the compact flag. A card whose height is not
    // positive is hidden even when wanted; heights are floored to whole pixels.
    const bool compact = KavroReviewPanel::isCompact(width());
    m_headerLayout->setSpacing(int(KavroReviewPanel::headerSpacing(compact)));
    m_zoomLabel->setVisible(!compact);

    const double transcriptHeight = KavroReviewPanel::transcriptCardHeight(height(), compact);
    const bool showTranscript = m_wantsTranscript && transcriptHeight > 0;
    m_transcriptCard->setFixedHeight(int(std::floor(transcriptHeight)));
    m_transcriptCard->setVisible(showTranscript);

    const double detailsHeight = KavroReviewPanel::detailsCardHeight(height(), compact);
    const bool showDetails = m_wantsDetails && detailsHeight > 0;
    m_detailsCard->setFixedHeight(int(std::floor(detailsHeight)));
    m_detailsCard->setVisible(showDetails);
}

void KavroReviewTimeline::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // A resize re-applies geometry only, without a full render.
    applyGeometry();
}

void KavroReviewTimeline::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Only the first show renders, which is when the initial-focus readiness starts being
    // reported.
    if (m_shown)
        return;
    m_shown = true;
    render();
}

} // namespace kavro
