/*
 * A page for one project that owns a KavroProjectModel and shows one widget per model face in a
 * QStackedWidget. Each face is built the first time the model asks for it and is then kept and
 * reused. Every model change runs refresh: it picks the face, updates that face's controls, the
 * recovery banner and the error alert, and emits navigationChanged so the navigation stack
 * re-reads the title and back visibility. The capture face lays a saving overlay over the capture
 * screen, and an event filter passes a new preview bound to that screen on every resize.
 */
#include "app/KavroProjectView.h"

#include "app/KavroShellServices.h"
#include "model/KavroCollectedOriginal.h"
#include "recording/KavroRecordingActionState.h"
#include "projects/ProjectStore.h"
#include "projects/ui/KavroVideoImportButton.h"
#include "recording/ui/KavroCaptureView.h"
#include "recording/ui/KavroOriginalCollectionProgressPanel.h"
#include "style/GuidedPrimaryButton.h"
#include "style/KavroAlert.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroDisclosure.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroReadableWidth.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtCore/QEvent>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QStackedLayout>
#include <QtWidgets/QStackedWidget>
#include <QtWidgets/QToolButton>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

namespace {

// Puts content on the canvas background inside a frameless scroll area, with a stretch below so
// short content sits at the top.
QScrollArea* scrollOver(QWidget* content)
{
    auto* scroll = new QScrollArea;
    // No Tab stop of its own: Tab goes from control to control, and the
    // scroll area brings the focused one into view.
    scroll->setFocusPolicy(Qt::NoFocus);
    // A resizable widget makes the content follow the viewport's width, so only vertical scrolling
    // happens.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* canvas = new KavroCanvasBackground;
    auto* layout = new QVBoxLayout(canvas);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(content);
    layout->addStretch(1);
    scroll->setWidget(canvas);
    return scroll;
}

} // namespace

KavroProjectView::KavroProjectView(ProjectStore& projects, KavroShellServices services, QUuid projectID, QWidget* parent)
    : KavroPage(parent)
    , m_projects(projects)
    , m_services(services)
    , m_model(projects, *services.coordinator, *services.cameraRouter, projectID)
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The banner of a failed release of camera recovery, inset at the top.
    auto* bannerRow = new QWidget;
    auto* bannerLayout = new QHBoxLayout(bannerRow);
    m_bannerText = kavroLabel(QString(), KavroTextStyle::caption);
    m_bannerText->setObjectName(QStringLiteral("bannerText"));
    auto* retryRelease = new QPushButton(QStringLiteral("Retry camera release"));
    retryRelease->setObjectName(QStringLiteral("retryRelease"));
    retryRelease->setFlat(true);
    // The banner's text and visibility come from the model's collection message in refreshBanner;
    // a successful retry clears it.
    connect(retryRelease, &QPushButton::clicked, this, [this] { m_model.releaseCameraRecovery(); });
    bannerLayout->addWidget(m_bannerText, 1);
    bannerLayout->addWidget(retryRelease);
    m_banner = kavroGlassSurface(bannerRow, 14);
    m_banner->setObjectName(QStringLiteral("recoveryBanner"));
    layout->addWidget(m_banner);

    m_faces = new QStackedWidget;
    layout->addWidget(m_faces, 1);

    // The connection comes before the first refresh so no change is missed. appeared runs last,
    // because it may release recovery and emit changed, which refreshes again.
    connect(&m_model, &KavroProjectModel::changed, this, &KavroProjectView::refresh);
    refresh();
    m_model.appeared();
}

QString KavroProjectView::navigationTitle() const
{
    // The choice face is titled by the project. The editor reports its own title, and every other
    // face gives an empty one.
    if (m_model.face() == KavroProjectModel::Face::choice) {
        if (const auto project = m_model.project())
            return project->title;
    }
    // The editor names itself.
    if (m_model.face() == KavroProjectModel::Face::editor) {
        if (const auto* editor = qobject_cast<const KavroPage*>(
                m_faceWidgets.value(static_cast<int>(KavroProjectModel::Face::editor))))
            return editor->navigationTitle();
    }
    return {};
}

QWidget* KavroProjectView::currentFace() const
{
    return m_faces->currentWidget();
}

void KavroProjectView::refresh()
{
    using Face = KavroProjectModel::Face;
    const Face face = m_model.face();
    // A reference to this face's slot, indexed by the enum value, so a widget built here is stored
    // and never built twice.
    QWidget*& widget = m_faceWidgets[static_cast<int>(face)];
    if (!widget) {
        switch (face) {
        case Face::unavailable: widget = unavailableFace(); break;
        case Face::editor: widget = editorFace(); break;
        case Face::saveOriginal: widget = saveFace(); break;
        case Face::choice: widget = choiceFace(); break;
        case Face::capture: widget = captureFace(); break;
        }
        m_faces->addWidget(widget);
    }
    m_faces->setCurrentWidget(widget);
    // Only the face now shown is brought up to date; the others catch up when they become current.
    if (face == Face::saveOriginal)
        refreshSaveFace();
    if (face == Face::choice)
        refreshChoiceFace();
    if (face == Face::capture)
        refreshCaptureFace();
    refreshBanner();
    refreshAlert();
    // Emitted on each refresh so the stack re-reads navigationTitle and backHidden after any model
    // change.
    emit navigationChanged();
}

QWidget* KavroProjectView::unavailableFace()
{
    auto* face = new KavroCanvasBackground;
    face->setObjectName(QStringLiteral("unavailableFace"));
    auto* column = new QVBoxLayout(face);
    column->addStretch(1);
    auto* symbol = new QLabel;
    // The symbol takes the window text colour at 60% opacity and is drawn at the screen's pixel
    // ratio so it stays sharp.
    QColor secondary = palette().color(QPalette::WindowText);
    secondary.setAlphaF(0.6f);
    symbol->setPixmap(kavroSymbolPixmap(QStringLiteral("folder.badge.questionmark"), QSize(48, 48), secondary,
                                        devicePixelRatioF()));
    symbol->setAlignment(Qt::AlignCenter);
    column->addWidget(symbol);
    auto* label = kavroLabel(QStringLiteral("Project unavailable"), KavroTextStyle::title2, KavroTextTone::primary, true);
    label->setAlignment(Qt::AlignCenter);
    column->addWidget(label);
    column->addStretch(1);
    return face;
}

QWidget* KavroProjectView::editorFace()
{
    QWidget* editor = nullptr;
    // Without an edit-view factory the face is an empty widget.
    if (m_services.makeEditView) {
        KavroPage* page = m_services.makeEditView(m_model.projectID());
        // Forwarding the editor's signal lets its own title changes reach the navigation stack
        // through this page.
        connect(page, &KavroPage::navigationChanged, this, &KavroPage::navigationChanged);
        editor = page;
    } else {
        editor = new QWidget;
    }
    editor->setObjectName(QStringLiteral("editorFace"));
    return editor;
}

KavroOriginalCollectionProgressPanel* KavroProjectView::progressPanel(KavroOriginalCollectionProgressPanel* panel)
{
    // Progress is looked up under this account and project. With no account, or no entry yet, the
    // panel shows the saving state without numbers.
    std::optional<KavroOriginalCollectionProgress> shown;
    const std::optional<QString>& account = m_projects.accountID();
    if (account) {
        const auto& progress = m_projects.recordingSaveProgressByOwner();
        const auto it = progress.constFind(ProjectStore::AttachmentKey{*account, m_model.projectID()});
        if (it != progress.constEnd())
            shown = *it;
    }
    // The panel stays in place while the save runs, so its remaining-time
    // estimate keeps its samples across progress updates.
    if (panel && shown)
        panel->setProgress(*shown);
    else if (panel)
        panel->setProgress(std::nullopt, KavroRecordingActionState::saving);
    else if (shown)
        panel = new KavroOriginalCollectionProgressPanel(*shown);
    else
        panel = new KavroOriginalCollectionProgressPanel(std::nullopt, KavroRecordingActionState::saving);
    return panel;
}

QWidget* KavroProjectView::saveFace()
{
    auto* column = new QWidget;
    m_saveColumn = new QVBoxLayout(column);
    m_saveColumn->setContentsMargins(24, 24, 24, 24);
    m_saveColumn->setSpacing(18);
    m_saveColumn->addWidget(kavroLabel(QStringLiteral("Save your recorded original"), KavroTextStyle::title,
                                       KavroTextTone::primary, true));
    m_saveText = kavroLabel(QString(), KavroTextStyle::body, KavroTextTone::secondary);
    m_saveText->setObjectName(QStringLiteral("saveText"));
    m_saveColumn->addWidget(m_saveText);
    m_retry = new GuidedPrimaryButton({QStringLiteral("Retry saving original"), QStringLiteral("arrow.clockwise")},
                                      {guidedAccent()});
    m_retry->setObjectName(QStringLiteral("retrySaving"));
    connect(m_retry, &QAbstractButton::clicked, this, [this] { m_model.retrySavingOriginal(); });
    m_saveColumn->addWidget(m_retry);
    auto* face = new KavroCanvasBackground;
    face->setObjectName(QStringLiteral("saveFace"));
    auto* layout = new QVBoxLayout(face);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(readableWidth(column, 720));
    layout->addStretch(1);
    return face;
}

void KavroProjectView::refreshSaveFace()
{
    m_saveText->setText(m_model.savePanelText());
    // Retry is disabled while a save runs. Once collecting ends, the progress panel is removed so
    // the next save starts with a fresh one.
    m_retry->setEnabled(!m_model.collecting());
    if (!m_model.collecting()) {
        if (m_saveProgress)
            m_saveProgress->deleteLater();
        m_saveProgress = nullptr;
        return;
    }
    // The panel is added below the retry button the first time only; later refreshes only update
    // it.
    if (m_saveProgress) {
        progressPanel(m_saveProgress);
    } else {
        m_saveProgress = progressPanel(nullptr);
        m_saveColumn->addWidget(m_saveProgress);
    }
}

QWidget* KavroProjectView::choiceFace()
{
    const std::optional<KavroProject> project = m_model.project();
    auto* column = new QWidget;
    auto* layout = new QVBoxLayout(column);
    layout->setContentsMargins(24, 24, 24, 24);
    layout->setSpacing(20);

    // "Use an existing video": a disclosure group in a glass card.
    auto* group = new QWidget;
    auto* groupLayout = new QVBoxLayout(group);
    groupLayout->setContentsMargins(0, 0, 0, 0);
    m_disclosure = new KavroDisclosure(QStringLiteral("Use an existing video"));
    m_disclosure->titleButton()->setObjectName(QStringLiteral("useExistingVideo"));
    // The disclosure only asks for expansion; refreshChoiceFace sets it from the model, so the
    // model decides whether it is open.
    connect(m_disclosure, &KavroDisclosure::expansionRequested, this,
            [this](bool on) { m_model.setShowingVideoImport(on); });
    groupLayout->addWidget(m_disclosure);
    m_importContent = new QWidget;
    auto* contentLayout = new QVBoxLayout(m_importContent);
    contentLayout->setContentsMargins(0, 0, 0, 0);
    contentLayout->addWidget(new KavroVideoImportButton(
        m_model.projectID(), [this](const QUuid& request, bool active) { m_model.importActivityChanged(request, active); },
        &m_projects, m_services.cameraService, m_services.cameraRouter));
    m_disclosure->setContent(m_importContent);
    m_importGroup = kavroGlassCard(group);
    layout->addWidget(m_importGroup);

    // The teleprompter setup gets the project's script snapshot, or an empty script when the
    // project is missing.
    layout->addWidget(
        m_services.makePrompterSetupView(m_model.projectID(), project ? project->scriptSnapshot : QString()));

    // The camera bar, inset at the bottom over a material.
    auto* bar = new QWidget;
    auto* barColumn = new QVBoxLayout(bar);
    barColumn->setContentsMargins(16, 16, 16, 16);
    barColumn->setSpacing(8);
    m_continue = new GuidedPrimaryButton({QStringLiteral("Continue to camera"), QStringLiteral("video")}, {guidedAccent()});
    m_continue->setObjectName(QStringLiteral("continueToCamera"));
    connect(m_continue, &QAbstractButton::clicked, this, [this] { m_model.continueToCamera(); });
    m_barCaption = kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary);
    m_barCaption->setObjectName(QStringLiteral("cameraBarCaption"));
    barColumn->addWidget(m_continue);
    barColumn->addWidget(m_barCaption);
    auto* barSurface = new KavroGlassSurface(0);
    auto* barSurfaceLayout = new QVBoxLayout(barSurface);
    barSurfaceLayout->setContentsMargins(0, 0, 0, 0);
    barSurfaceLayout->addWidget(readableWidth(bar, 720));

    auto* face = new QWidget;
    face->setObjectName(QStringLiteral("choiceFace"));
    auto* faceLayout = new QVBoxLayout(face);
    faceLayout->setContentsMargins(0, 0, 0, 0);
    faceLayout->setSpacing(0);
    faceLayout->addWidget(scrollOver(readableWidth(column, 720)), 1);
    faceLayout->addWidget(barSurface);
    return face;
}

void KavroProjectView::refreshChoiceFace()
{
    m_disclosure->setExpanded(m_model.showingVideoImport());
    // The whole import group is disabled while an import runs, so a second one cannot start.
    m_importGroup->setEnabled(!m_model.importBusy());

    const KavroProjectModel::CameraBar bar = m_model.cameraBar();
    // The button shows only for the continue kind; the caption shows whenever it has text, the
    // waiting caption included.
    m_continue->setVisible(bar.kind == KavroProjectModel::CameraBar::Kind::continueButton);
    m_continue->setEnabled(bar.buttonEnabled);
    m_barCaption->setText(bar.caption);
    m_barCaption->setVisible(!bar.caption.isEmpty());
}

QWidget* KavroProjectView::captureFace()
{
    const std::optional<KavroProject> project = m_model.project();
    auto* face = new QWidget;
    face->setObjectName(QStringLiteral("captureFace"));
    auto* stack = new QStackedLayout(face);
    // StackAll keeps the capture content visible under the overlay instead of showing one child at
    // a time.
    stack->setStackingMode(QStackedLayout::StackAll);

    auto* content = new QWidget;
    auto* contentLayout = new QVBoxLayout(content);
    contentLayout->setContentsMargins(16, 16, 16, 16);
    // The face reads its own height as a geometry reader would: the bound is
    // computed again on every resize (see eventFilter).
    if (m_services.makeCaptureView) {
        // The first bound uses the stack's current height; before layout that may be 0, which
        // gives the 240 floor.
        m_captureView = m_services.makeCaptureView(
            m_model.projectID(), project ? project->scriptSnapshot : QString(),
            KavroProjectModel::maximumPreviewHeight(std::max(m_faces->height(), 0)), false,
            [model = QPointer<KavroProjectModel>(&m_model)](const KavroCollectedOriginal& original) {
                // A take may end after its screen is gone; the page then no longer takes it.
                if (model)
                    model->originalRecorded(original);
            });
    }
    // Without a capture-view factory the face holds only the overlay and an empty scroll area.
    if (m_captureView) {
        contentLayout->addWidget(m_captureView);
        // A take under way hides the page's way back (and so Escape and
        // Alt+Left), as the capture screen decides.
        // The model is the context: the screen outlives it while the page is destroyed.
        connect(m_captureView, &KavroPage::navigationChanged, &m_model,
                [this] { m_model.setCaptureBackHidden(m_captureView->backHidden()); });
    }
    m_captureFace = face;
    // The filter sees this face's resizes; eventFilter turns each one into a new preview bound.
    face->installEventFilter(this);

    // While an original is saved, a veil of the window colour with the progress on top.
    m_overlay = new QWidget;
    m_overlay->setObjectName(QStringLiteral("collectingOverlay"));
    // Filling the background with the window colour at 92% opacity veils the capture screen while
    // leaving it faintly visible.
    m_overlay->setAutoFillBackground(true);
    QPalette veil = m_overlay->palette();
    QColor window = guidedWindowBackground(palette());
    window.setAlphaF(0.92f);
    veil.setColor(QPalette::Window, window);
    m_overlay->setPalette(veil);
    m_overlayLayout = new QVBoxLayout(m_overlay);
    m_overlayLayout->setContentsMargins(24, 24, 24, 24);

    // The overlay is added first, and is raised explicitly once its progress panel exists, so it
    // stays above the content.
    stack->addWidget(m_overlay);
    stack->addWidget(scrollOver(content));
    return face;
}

bool KavroProjectView::eventFilter(QObject* watched, QEvent* event)
{
    // Only resizes of the capture face matter, and only once a capture view exists.
    if (watched == m_captureFace && event->type() == QEvent::Resize && m_captureView)
        m_captureView->setMaximumPreviewHeight(KavroProjectModel::maximumPreviewHeight(m_captureFace->height()));
    return KavroPage::eventFilter(watched, event);
}

void KavroProjectView::refreshCaptureFace()
{
    // The screen may open on a take already under way.
    if (m_captureView)
        m_model.setCaptureBackHidden(m_captureView->backHidden());
    m_overlay->setVisible(m_model.collecting());
    // Deleting the width wrapper also takes the panel inside it, so both pointers are cleared
    // together.
    if (!m_model.collecting()) {
        if (m_overlayProgress)
            m_overlayProgress->deleteLater();
        m_overlayProgress = nullptr;
        m_overlayPanel = nullptr;
        return;
    }
    if (m_overlayPanel) {
        progressPanel(m_overlayPanel);
    } else {
        m_overlayPanel = progressPanel(nullptr);
        // The panel is held to a 520 width and centred in the veil.
        m_overlayProgress = readableWidth(m_overlayPanel, 520);
        m_overlayLayout->addWidget(m_overlayProgress, 0, Qt::AlignCenter);
        m_overlay->raise();
    }
}

void KavroProjectView::refreshBanner()
{
    const std::optional<QString>& message = m_model.collectionMessage();
    // The banner is visible exactly while the model holds a collection message.
    m_banner->setVisible(message.has_value());
    m_bannerText->setText(message.value_or(QString()));
}

void KavroProjectView::refreshAlert()
{
    const std::optional<QString>& error = m_model.error();
    // One alert at a time: a new error opens it, a changed error updates its text, and a cleared
    // error closes it.
    if (error && !m_alert) {
        auto* box = new KavroAlert(QStringLiteral("Recording"), *error, this);
        box->setObjectName(QStringLiteral("recordingAlert"));
        box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // Any dismissal clears the error.
        connect(box, &QDialog::finished, this, [this] { m_model.dismissError(); });
        m_alert = box;
        box->open();
    } else if (error && m_alert) {
        m_alert->setMessage(*error);
    } else if (!error && m_alert) {
        QPointer<KavroAlert> box = m_alert;
        // The member is cleared before close, so any refresh set off by the dialog finishing finds
        // no alert to close again.
        m_alert = nullptr;
        box->close();
    }
}

} // namespace kavro
