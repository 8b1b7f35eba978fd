/*
 * Builds the review area under the editor from KavroEditModel. KavroReviewSection shows the
 * kept/cut counts, an Undo button, an optional disclosure of the project's script checks and the
 * review timeline panel. KavroAnalysisFailureBlock shows the analysis failure text and a button
 * that falls back to silence cuts only. Both redraw on the model's changed signal, but always on a
 * later event-loop turn. The section merges a burst of signals into one queued sync(), and the
 * block connects its sync() queued. The timeline panel is created once a document exists, then
 * updated in place, and deleted later when the document goes.
 */
#include "editor/ui/KavroReviewSection.h"

#include "editor/KavroEditModel.h"
#include "projects/ProjectStore.h"
#include "review/KavroTimelineDocument.h"
#include "review/ui/KavroReviewTimeline.h"
#include "style/KavroAppearance.h"
#include "style/KavroDisclosure.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtCore/QMetaObject>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace kavro {

namespace {

// Flags and failure texts come from outside: shown as plain text, in orange.
QLabel* warningLabel(const QString& text)
{
    QLabel* label = kavroLabel(text, KavroTextStyle::caption);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, colors::orange(KavroAppearance::shared().colorScheme()));
    label->setPalette(palette);
    return label;
}

// Returns nothing for a missing project, for no flags and for an empty list alike, so sync() sees
// all three as the same state.
std::optional<QStringList> projectFlags(const KavroEditModel& model)
{
    const auto project = model.projects().project(model.projectID());
    if (!project || !project->reviewFlags || project->reviewFlags->isEmpty())
        return std::nullopt;
    return project->reviewFlags;
}

} // namespace

// Each section adds to exactly one count: sections keep, keep, cut give "2 kept · 1 cut"; no
// document gives "0 kept · 0 cut".
QString KavroReviewSection::countsText(const std::optional<KavroTimelineDocument>& document)
{
    qsizetype kept = 0;
    qsizetype cut = 0;
    if (document) {
        for (const auto& section : document->sections())
            ++(section.keep ? kept : cut);
    }
    return QString::asprintf("%lld kept \u00b7 %lld cut", static_cast<long long>(kept), static_cast<long long>(cut));
}

QString KavroReviewSection::checksTitle(qsizetype count)
{
    // Only a count of exactly 1 is singular: 0 gives "0 script checks".
    return QString::asprintf(count == 1 ? "%lld script check" : "%lld script checks", static_cast<long long>(count));
}

KavroReviewSection::KavroReviewSection(KavroEditModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(&model)
{
    setObjectName(QStringLiteral("reviewSection"));
    // The vertical size hint is ignored, so the section's height is left to the layout around it.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Ignored);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(spacing);

    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(0, 0, 0, 0);
    row->addWidget(kavroLabel(QStringLiteral("Review takes"), KavroTextStyle::headline), 0, Qt::AlignVCenter);
    m_counts = kavroLabel(countsText(std::nullopt), KavroTextStyle::caption, KavroTextTone::secondary);
    m_counts->setObjectName(QStringLiteral("reviewCounts"));
    row->addWidget(m_counts, 0, Qt::AlignVCenter);
    row->addStretch(1);
    m_undo = new QPushButton(QStringLiteral("Undo"));
    m_undo->setObjectName(QStringLiteral("reviewUndo"));
    m_undo->setIcon(kavroSymbol(QStringLiteral("arrow.uturn.backward"), palette().color(QPalette::ButtonText)));
    m_undo->setFont(kavroFont(KavroTextStyle::caption, font()));
    row->addWidget(m_undo, 0, Qt::AlignVCenter);
    // The model pointer is captured by value and checked before each use, so a click after the
    // model is gone does nothing.
    connect(m_undo, &QPushButton::clicked, this, [model = m_model] {
        if (model)
            model->undoReviewEdit();
    });
    m_layout->addWidget(header);

    // The script checks go between the header and the hint (index 1) when present.
    QLabel* hint = kavroLabel(hintText, KavroTextStyle::caption2, KavroTextTone::secondary);
    hint->setObjectName(QStringLiteral("reviewHint"));
    m_layout->addWidget(hint);

    m_panelPlace = new QWidget;
    m_panelPlace->setObjectName(QStringLiteral("reviewPanelPlace"));
    auto* place = new QVBoxLayout(m_panelPlace);
    place->setContentsMargins(0, 0, 0, 0);
    m_panelPlace->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    m_layout->addWidget(m_panelPlace, 1);

    connect(&model, &KavroEditModel::changed, this, &KavroReviewSection::scheduleSync);
    sync();
}

void KavroReviewSection::scheduleSync()
{
    if (m_syncQueued)
        return;
    // Several changed signals in one turn lead to one sync(). sync() clears the flag first, so a
    // change made during it queues another.
    m_syncQueued = true;
    QMetaObject::invokeMethod(this, &KavroReviewSection::sync, Qt::QueuedConnection);
}

void KavroReviewSection::sync()
{
    m_syncQueued = false;
    if (!m_model)
        return;
    const KavroEditModel& model = *m_model;
    m_counts->setText(countsText(model.timelineDocument()));
    // Undo shows only when there is something to undo, and is disabled while the model is busy.
    m_undo->setVisible(!model.undo().isEmpty());
    m_undo->setEnabled(!model.isBusy());
    const std::optional<QStringList> flags = projectFlags(model);
    // The checks are rebuilt only when the flags differ from those last shown. m_shownFlags is set
    // afterwards for the next comparison.
    if (flags != m_shownFlags)
        syncChecks(flags.value_or(QStringList()));
    m_shownFlags = flags;
    m_panelPlace->setVisible(model.timelineDocument().has_value());
    syncPanel();
    // Until the editor layout places it, the section shows itself only with sections.
    setVisible(model.timelineDocument() && !model.timelineDocument()->sections().isEmpty());
}

void KavroReviewSection::syncChecks(const QStringList& flags)
{
    // With no flags the disclosure is deleted. m_checksExpanded stays, so a recreated disclosure
    // opens as the user left it.
    if (flags.isEmpty()) {
        delete m_checks;
        m_checks = nullptr;
        return;
    }
    if (!m_checks) {
        m_checks = new KavroDisclosure(checksTitle(flags.size()));
        m_checks->setObjectName(QStringLiteral("scriptChecks"));
        m_checks->setFont(kavroFont(KavroTextStyle::caption, font()));
        m_checks->setExpanded(m_checksExpanded);
        connect(m_checks, &KavroDisclosure::expansionRequested, this, [this](bool expanded) {
            m_checksExpanded = expanded;
            if (m_checks)
                m_checks->setExpanded(expanded);
        });
        // Index 1 puts the checks after the header and before the hint.
        m_layout->insertWidget(1, m_checks);
    }
    // A reused disclosure may now hold a different count, so its title is set on every call.
    m_checks->titleButton()->setText(checksTitle(flags.size()));

    auto* scroll = new QScrollArea;
    scroll->setObjectName(QStringLiteral("scriptChecksList"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The list is capped at flagsHeight, so many checks scroll instead of pushing the panel down.
    scroll->setMaximumHeight(flagsHeight);
    auto* list = new QWidget;
    auto* stack = new QVBoxLayout(list);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(2);
    for (const QString& flag : flags) {
        QLabel* label = warningLabel(flag);
        label->setObjectName(flag);
        stack->addWidget(label, 0, Qt::AlignLeft);
    }
    stack->addStretch(1);
    scroll->setWidget(list);
    m_checks->setContent(scroll);
}

KavroReviewTimeline* KavroReviewSection::panel() const
{
    return m_panel.data();
}

void KavroReviewSection::syncPanel()
{
    // Not checked here: sync() is the only caller shown, and it returns early without a model.
    const KavroEditModel& model = *m_model;
    if (!model.timelineDocument()) {
        // Gone on the next turn: this may run while the panel's own handler is on the stack.
        if (m_panel)
            m_panel->deleteLater();
        // The pointer is cleared at once, so the next sync() builds a fresh panel instead of
        // reusing the one being deleted.
        m_panel = nullptr;
        return;
    }
    if (!m_panel) {
        // The closures may outlive the model (queued or late calls): they
        // reach it only while it exists.
        const QPointer<KavroEditModel> target = m_model;
        // The panel gets the document, the playback, the edit callbacks and the analysis, and
        // starts with editing disabled when the model cannot edit.
        m_panel = new KavroReviewTimeline(
            *model.timelineDocument(), &model.playback(),
            [target](qint64 id, bool keep) {
                if (target)
                    target->setSectionKeep(id, keep);
            },
            [target](qint64 id) {
                if (target)
                    target->restoreSectionStart(id);
            },
            model.analysis(),
            [target](qint64 id, KavroClipTrimming::Boundary boundary, double time) {
                if (target)
                    target->moveSectionBoundary(id, boundary, time);
            },
            [target](const KavroTimelineEditSession::Commit& commit) {
                // With no model the commit reports failure instead of being dropped silently.
                return target && target->commitBoundaryEdit(commit);
            },
            !model.canEdit());
        m_panel->setObjectName(QStringLiteral("reviewPanel"));
        m_panelPlace->layout()->addWidget(m_panel);
        return;
    }
    // The document is replaced only when it differs, so an unchanged model does not reset the
    // panel.
    if (!(m_panel->document() == *model.timelineDocument()))
        m_panel->setDocument(*model.timelineDocument());
    if (m_panel->analysis() != model.analysis())
        m_panel->setAnalysis(model.analysis());
    // Equal values mean the two disagree: if canEdit is true and editing is disabled, editing is
    // switched back on.
    if (m_panel->editingDisabled() == model.canEdit())
        m_panel->setEditingDisabled(!model.canEdit());
}

KavroAnalysisFailureBlock::KavroAnalysisFailureBlock(KavroEditModel& model, QWidget* parent)
    : QWidget(parent)
    , m_model(&model)
{
    setObjectName(QStringLiteral("analysisFailure"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    // The fallback comes first: a failure's text can run to several lines
    // (a speech model's way forward names its address and folder), and the
    // button must not be pushed out of view below it.
    m_button = new QPushButton(silenceOnlyTitle);
    m_button->setObjectName(QStringLiteral("reviewSilenceCutsOnly"));
    layout->addWidget(m_button, 0, Qt::AlignLeft);
    // Addresses and folder paths are single long words: the text breaks
    // inside them rather than widening the screen.
    m_text = kavroNameLabel(QString(), KavroTextStyle::caption);
    QPalette palette = m_text->palette();
    palette.setColor(QPalette::WindowText, colors::orange(KavroAppearance::shared().colorScheme()));
    m_text->setPalette(palette);
    m_text->setObjectName(QStringLiteral("analysisFailureText"));
    layout->addWidget(m_text);
    connect(m_button, &QPushButton::clicked, this, [model = m_model] {
        if (model)
            model->reviewSilenceCutsOnly();
    });
    // Queued for the same reason as the section: the button that started a
    // change is not hidden inside its own click.
    connect(&model, &KavroEditModel::changed, this, &KavroAnalysisFailureBlock::sync, Qt::QueuedConnection);
    sync();
}

void KavroAnalysisFailureBlock::sync()
{
    if (!m_model)
        return;
    const KavroEditModel& model = *m_model;
    const std::optional<QString>& failure = model.analysisFailure();
    // The block shows only while there is a failure text; with none its text is emptied.
    setVisible(failure.has_value());
    m_text->setText(failure.value_or(QString()));
    const bool noSections = !model.timelineDocument() || model.timelineDocument()->sections().isEmpty();
    // The fallback is offered only while there are no sections to review and an analysis exists.
    // It is disabled while the model is busy.
    m_button->setVisible(noSections && model.analysis().has_value());
    m_button->setEnabled(!model.isBusy());
}

} // namespace kavro
