/*
 * Builds and updates the capture screen: a column of widgets made once in the constructor, whose
 * visibility, enabled state and text are then set from the model. refresh() asks the model for a
 * snapshot, passes it through deriveCaptureScreen and applies the derived flags to every section;
 * the model's changed signal runs it again. previewChanged runs only the lighter refreshPreview.
 * The camera block in the middle is the one part that is torn down and rebuilt, whenever the
 * derived selection kind flips or the preview height changes. Button clicks are turned into model
 * calls, and callbacks that outlive a click hold the model weakly.
 */
#include "recording/ui/KavroCaptureView.h"

#include "recording/KavroCapturePresentationPolicy.h"
#include "recording/ui/KavroCameraImage.h"
#include "recording/ui/KavroRecordingCameraHUD.h"
#include "recording/ui/KavroRecordingOrientationPicker.h"
#include "style/GuidedPrimaryButton.h"
#include "style/KavroDisclosure.h"
#include "style/KavroGlassSurface.h"
#include "style/KavroStyles.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"

#include <QtGui/QPainterPath>
#include <QtGui/QShowEvent>
#include <QtGui/QHideEvent>
#include <QtGui/QRegion>
#include <QtWidgets/QComboBox>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QFrame>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include <utility>

namespace kavro {

namespace {

// The icon is the named symbol tinted with the button's own ButtonText colour, so it matches the
// label in the current palette. parent may be null when a layout adopts the button later.
QPushButton* borderedButton(const QString& title, const QString& symbol, QWidget* parent = nullptr)
{
    auto* button = new QPushButton(title, parent);
    button->setIcon(kavroSymbol(symbol, button->palette().color(QPalette::ButtonText)));
    return button;
}

// Text from other devices and services: never rich text, never wider than the screen.
QLabel* plainLine(KavroTextStyle style, KavroTextTone tone)
{
    QLabel* label = kavroNameLabel(QString(), style, tone);
    label->setWordWrap(true);
    // An Ignored horizontal policy lets the layout make the label narrower than its text, so long
    // text wraps instead of widening the page.
    label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    return label;
}

// Cuts a widget that paints itself edge to edge to a rounded rectangle,
// again on every resize.
class RoundedCorners final : public QObject {
public:
    // Parented to the widget, so the filter is deleted with it. The mask is applied at once for
    // the current size, then again on each resize.
    RoundedCorners(QWidget* widget, double radius)
        : QObject(widget)
        , m_radius(radius)
    {
        widget->installEventFilter(this);
        apply(widget);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::Resize)
            apply(static_cast<QWidget*>(watched));
        // Returning false lets the resize carry on to the widget itself.
        return false;
    }

private:
    void apply(QWidget* widget) const
    {
        QPainterPath path;
        path.addRoundedRect(QRectF(widget->rect()), m_radius, m_radius);
        // setMask takes a region, so the rounded path is flattened to a polygon. Pixels outside it
        // are not shown, and mouse events there pass to what lies beneath.
        widget->setMask(QRegion(path.toFillPolygon().toPolygon()));
    }

    double m_radius;
};

} // namespace

// Sections are added top to bottom in a fixed order. Parts whose factory is empty are skipped, and
// the pointers to them stay null. The closing refresh sets the first state.
KavroCaptureView::KavroCaptureView(std::shared_ptr<KavroCaptureScreenModel> model, double maximumPreviewHeight,
                                   bool showsImportOption, KavroCaptureViewParts parts, QWidget* parent)
    : KavroPage(parent)
    , m_model(std::move(model))
    , m_maximumPreviewHeight(maximumPreviewHeight)
    , m_showsImportOption(showsImportOption)
    , m_parts(std::move(parts))
{
    setObjectName(QStringLiteral("captureView"));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(12);

    // 1
    column->addWidget(kavroLabel(QStringLiteral("Record your script"), KavroTextStyle::title2,
                                 KavroTextTone::primary, true, this));
    // 2
    if (m_showsImportOption && m_parts.importButton) {
        // Made only when both the flag and the factory are present. Otherwise m_import stays null
        // and refresh skips it.
        m_import = m_parts.importButton();
        column->addWidget(m_import, 0, Qt::AlignLeft);
    }
    // 3
    m_otherProject = kavroLabel(QStringLiteral("A recording belongs to another project. Return to Projects and open "
                                               "that recording to Stop / Recover."),
                                KavroTextStyle::body, KavroTextTone::primary, false, this);
    m_otherProject->setObjectName(QStringLiteral("otherProjectWarning"));
    m_otherProject->setWordWrap(true);
    m_otherProject->setStyleSheet(QStringLiteral("color: #ff9500;"));
    column->addWidget(m_otherProject);

    // 4: the camera section
    auto* section = new QWidget(this);
    auto* sectionColumn = new QVBoxLayout(section);
    sectionColumn->setContentsMargins(0, 0, 0, 0);
    sectionColumn->setSpacing(12);
    auto* pickerRow = new QHBoxLayout;
    pickerRow->addWidget(kavroLabel(QStringLiteral("Recording camera"), KavroTextStyle::body));
    m_picker = new QComboBox(section);
    m_picker->setObjectName(QStringLiteral("cameraPicker"));
    m_picker->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    m_picker->setMinimumContentsLength(16);
    pickerRow->addWidget(m_picker, 1);
    sectionColumn->addLayout(pickerRow);
    // Said next to the picker, since the camera's own status sits at the foot of the page.
    m_noCamera = kavroLabel(noCameraText(), KavroTextStyle::subheadline, KavroTextTone::primary, false, section);
    m_noCamera->setObjectName(QStringLiteral("noCameraLine"));
    m_noCamera->setWordWrap(true);
    sectionColumn->addWidget(m_noCamera);
    // activated fires only on a user's choice, not on refresh's setCurrentIndex. The model
    // therefore hears only real choices, as the identifier stored in the item data by
    // cameraOptions.
    connect(m_picker, &QComboBox::activated, this, [this](int index) {
        m_model->setSelected(m_picker->itemData(index).toString());
    });
    m_orientation = new KavroRecordingOrientationPicker(
        {}, [model = std::weak_ptr(m_model)](KavroRecordingOrientation o) {
            if (auto alive = model.lock())
                alive->startOrientationChange(o);
        },
        section);
    sectionColumn->addWidget(m_orientation);
    m_systemHelp = kavroLabel(QStringLiteral("System cameras include webcams. Select a Kavro camera device to use the "
                                             "camera and recording controls in Kavro Vrel on that device."),
                              KavroTextStyle::caption, KavroTextTone::secondary, false, section);
    m_systemHelp->setWordWrap(true);
    sectionColumn->addWidget(m_systemHelp);
    m_cameraBlock = new QWidget(section);
    m_cameraBlockLayout = new QVBoxLayout(m_cameraBlock);
    m_cameraBlockLayout->setContentsMargins(0, 0, 0, 0);
    m_cameraBlockLayout->setSpacing(12);
    sectionColumn->addWidget(m_cameraBlock);

    m_remoteLines = new QWidget(section);
    auto* remoteColumn = new QVBoxLayout(m_remoteLines);
    remoteColumn->setContentsMargins(0, 0, 0, 0);
    auto* remoteRow = new QHBoxLayout;
    m_remoteName = plainLine(KavroTextStyle::caption, KavroTextTone::secondary);
    QFont medium = m_remoteName->font();
    medium.setWeight(QFont::Medium);
    m_remoteName->setFont(medium);
    m_remoteFigures = kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary);
    remoteRow->addWidget(m_remoteName, 1);
    remoteRow->addWidget(m_remoteFigures);
    remoteColumn->addLayout(remoteRow);
    m_remoteDetail = plainLine(KavroTextStyle::caption, KavroTextTone::secondary);
    remoteColumn->addWidget(m_remoteDetail);
    sectionColumn->addWidget(m_remoteLines);

    auto* padRow = new QHBoxLayout;
    m_pad = borderedButton(QStringLiteral("Teleprompter pad"), QStringLiteral("hand.tap"), section);
    // The project identifier is read from the model at click time, not when the button is made.
    connect(m_pad, &QPushButton::clicked, this,
            [this] { m_model->collaborators().prompter->showPad(m_model->projectID()); });
    padRow->addWidget(m_pad, 0, Qt::AlignTop);
    padRow->addStretch(1);
    if (m_parts.wiredSetup)
        padRow->addWidget(m_parts.wiredSetup(), 0, Qt::AlignTop);
    sectionColumn->addLayout(padRow);
    m_appearance = new KavroDisclosure(QStringLiteral("Teleprompter appearance"), section);
    if (m_parts.prompterControls) {
        // The holder adds an 8-pixel gap above the controls inside the disclosure.
        auto* holder = new QWidget;
        auto* holderColumn = new QVBoxLayout(holder);
        holderColumn->setContentsMargins(0, 8, 0, 0);
        holderColumn->addWidget(m_parts.prompterControls());
        m_appearance->setContent(holder);
    }
    sectionColumn->addWidget(m_appearance);
    if (m_parts.prompterCanvas) {
        m_canvas = m_parts.prompterCanvas();
        m_canvas->setObjectName(QStringLiteral("prompterPreview"));
        // Fixed at 210 pixels tall. The RoundedCorners filter on the next line is owned by the
        // canvas, and so is deleted with it.
        m_canvas->setFixedHeight(210);
        new RoundedCorners(m_canvas, 12);
        sectionColumn->addWidget(m_canvas);
    }
    column->addWidget(section);

    // 5: the Sony original chooser
    m_sonyChooser = new QWidget(this);
    m_sonyChooserLayout = new QVBoxLayout(m_sonyChooser);
    m_sonyChooserLayout->setContentsMargins(0, 0, 0, 0);
    m_sonyChooserLayout->addWidget(
        kavroLabel(QStringLiteral("Choose the original for this recording"), KavroTextStyle::headline));
    column->addWidget(m_sonyChooser);

    // 6: the take panel
    m_takePanel = new KavroGlassSurface(18, std::nullopt, false, this);
    m_takePanel->setObjectName(QStringLiteral("takePanel"));
    auto* take = new QVBoxLayout(m_takePanel);
    take->setContentsMargins(14, 14, 14, 14);
    take->setSpacing(10);
    take->addWidget(kavroLabel(QStringLiteral("This take is stopped and retained."), KavroTextStyle::headline));
    QLabel* takeHelp = kavroLabel(QStringLiteral("Next uses this project's current original. Start Over keeps this take "
                                                 "and lets you record again."),
                                  KavroTextStyle::caption, KavroTextTone::secondary);
    takeHelp->setWordWrap(true);
    take->addWidget(takeHelp);
    auto* takeRow = new QHBoxLayout;
    m_startOver = borderedButton(QStringLiteral("Start Over"), QStringLiteral("arrow.counterclockwise"));
    connect(m_startOver, &QPushButton::clicked, this, [this] { m_model->startOver(); });
    m_next = new GuidedPrimaryButton({QStringLiteral("Next · edit this take"), QStringLiteral("arrow.right")},
                                     {guidedAccent()});
    connect(m_next, &QAbstractButton::clicked, this, [this] { m_model->next(); });
    takeRow->addWidget(m_startOver, 0, Qt::AlignVCenter);
    takeRow->addWidget(m_next, 1, Qt::AlignVCenter);
    take->addLayout(takeRow);
    column->addWidget(m_takePanel);

    // 7: the progress block
    m_progressBlock = new QWidget(this);
    auto* progressColumn = new QVBoxLayout(m_progressBlock);
    progressColumn->setContentsMargins(0, 0, 0, 0);
    m_progressPanel = new KavroOriginalCollectionProgressPanel(std::nullopt, KavroRecordingActionState::stopping,
                                                               m_progressBlock, m_parts.ticking);
    progressColumn->addWidget(m_progressPanel);
    m_waiting = new QWidget(m_progressBlock);
    auto* waitingRow = new QHBoxLayout(m_waiting);
    waitingRow->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(m_waiting);
    // A range of 0 to 0 turns the bar into an indeterminate busy indicator.
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(80);
    m_waitingLabel = kavroLabel(QString(), KavroTextStyle::subheadline, KavroTextTone::secondary);
    waitingRow->addWidget(spinner);
    waitingRow->addWidget(m_waitingLabel, 1);
    progressColumn->addWidget(m_waiting);
    column->addWidget(m_progressBlock);

    // 8 – 12
    m_error = plainLine(KavroTextStyle::subheadline, KavroTextTone::error);
    m_error->setObjectName(QStringLiteral("errorLine"));
    column->addWidget(m_error);
    m_retry = borderedButton(QStringLiteral("Retry video orientation"), QStringLiteral("arrow.clockwise"), this);
    connect(m_retry, &QPushButton::clicked, this, [this] { m_model->retryOrientation(); });
    column->addWidget(m_retry, 0, Qt::AlignLeft);
    m_status = plainLine(KavroTextStyle::caption, KavroTextTone::secondary);
    m_status->setObjectName(QStringLiteral("statusLine"));
    column->addWidget(m_status);
    // Starts with no label. refresh sets its title and icon from the derived action state.
    m_primary = new GuidedPrimaryButton({QString(), std::nullopt}, {guidedAccent()}, this);
    m_primary->setObjectName(QStringLiteral("recordButton"));
    connect(m_primary, &QAbstractButton::clicked, this, [this] { m_model->recordAction(); });
    column->addWidget(m_primary);
    column->addWidget(kavroLabel(
        QStringLiteral("Keep the camera and control device open until the original is received and verified."),
        KavroTextStyle::caption, KavroTextTone::secondary, false, this));
    column->addStretch(1);

    // Every later update comes from these two signals. The refresh after them sets each widget's
    // state before the view is first shown.
    connect(m_model.get(), &KavroCaptureScreenModel::changed, this, &KavroCaptureView::refresh);
    connect(m_model.get(), &KavroCaptureScreenModel::previewChanged, this, &KavroCaptureView::refreshPreview);
    refresh();
}

// Members are destroyed after this body, so m_model, and perhaps the model itself, is released
// only once no child widget remains. Deleting each direct child takes its whole subtree with it.
KavroCaptureView::~KavroCaptureView()
{
    // The parts refer to the model, which this view may be the last to hold:
    // they go first.
    qDeleteAll(findChildren<QWidget*>(Qt::FindDirectChildrenOnly));
}

void KavroCaptureView::setMaximumPreviewHeight(double height)
{
    // An unchanged height is ignored. Emptying m_blockIsSony makes refresh's comparison unequal
    // whichever way the derived flag points, so the camera block is rebuilt with the new height.
    if (height == m_maximumPreviewHeight)
        return;
    m_maximumPreviewHeight = height;
    m_blockIsSony.reset();
    refresh();
}

bool KavroCaptureView::backHidden() const
{
    return m_backHidden;
}

// Two fixed entries come first, "local" and "sony". Then come session peers that have a camera, as
// "peer:" plus id, and last any wired peer, as "usb:" plus id. For example, a peer with id a1
// named Desk gives ("peer:a1", label prefix + "Desk").
QList<std::pair<QString, QString>> KavroCaptureView::cameraOptions() const
{
    const KavroCapturePrompterPort& prompter = *m_model->collaborators().prompter;
    QList<std::pair<QString, QString>> options{
        {QStringLiteral("local"), QStringLiteral("System camera / webcam")},
        {QStringLiteral("sony"), QStringLiteral("Sony camera on this device")},
    };
    for (const KavroCapturePeer& peer : prompter.sessionPeers())
        if (peer.camera)
            options.append({QStringLiteral("peer:") + peer.id, QStringLiteral("Kavro camera · ") + peer.name});
    if (const auto wired = prompter.wiredPeer())
        options.append(
            {QStringLiteral("usb:") + wired->id, QStringLiteral("Kavro camera · ") + wired->name + QStringLiteral(" · USB")});
    return options;
}

void KavroCaptureView::showEvent(QShowEvent* event)
{
    // The base class handles the event first. Each non-spontaneous show then asks the model to
    // prepare and starts its preview loop, in that order.
    KavroPage::showEvent(event);
    // A window coming back from the task bar is not the screen being shown again.
    if (event->spontaneous())
        return;
    QCoro::Task<void> preparing = m_model->prepare();
    m_model->startSonyPreviewLoop();
}

void KavroCaptureView::hideEvent(QHideEvent* event)
{
    // Only a real hide, such as leaving the screen, tells the model; minimising sends a
    // spontaneous hide. The model is told before the base class handles the event.
    if (!event->spontaneous())
        m_model->screenHidden();
    KavroPage::hideEvent(event);
}

void KavroCaptureView::rebuildCameraBlock(bool sony)
{
    // Recording the kind here is what lets refresh skip the rebuild until the derived kind
    // changes.
    m_blockIsSony = sony;
    // takeAt(0) repeats until null, which empties the layout. Widgets are deleted later, because
    // this may run while one of them is handling a signal; the layout item is deleted now.
    while (QLayoutItem* item = m_cameraBlockLayout->takeAt(0)) {
        if (QWidget* widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    // Both pointers are cleared so nothing refers to widgets already queued for deletion. Each
    // branch below sets only one of them again.
    m_hud = nullptr;
    m_sonySettings = nullptr;
    if (!sony) {
        QWidget* preview = m_parts.preview ? m_parts.preview(*m_model) : nullptr;
        KavroRecordingCameraHUD::Operations operations;
        std::weak_ptr<KavroCaptureScreenModel> weak = m_model;
        // Every HUD operation locks the weak model when called. If the model is gone, the record
        // action does nothing.
        operations.recordAction = [weak] {
            if (auto model = weak.lock())
                model->recordAction();
        };
        auto* camera = m_model->collaborators().camera;
        auto* router = m_model->collaborators().router;
        // A command goes to the router when the current selection is remote. Otherwise, including
        // when the model is gone, it goes to this computer's camera. applyFormat below routes
        // formats the same way.
        operations.applyControl = [weak, camera, router](VrelV2CaptureControlCommand command) {
            auto model = weak.lock();
            if (model && isRemoteCameraSelection(model->selected()))
                return router->applyRemoteSetting(std::move(command));
            return camera->applyControl(std::move(command));
        };
        operations.applyFormat = [weak, camera, router](QString formatID) {
            auto model = weak.lock();
            if (model && isRemoteCameraSelection(model->selected()))
                return router->setRemoteFormat(std::move(formatID));
            return camera->selectFormat(std::move(formatID));
        };
        // The block then holds only the HUD, with the preview widget from the factory, which may
        // be null.
        m_hud = new KavroRecordingCameraHUD({}, std::move(operations), preview, m_cameraBlock, m_parts.ticking.sleeper);
        m_cameraBlockLayout->addWidget(m_hud);
        return;
    }
    // With the flag set and a remote selection, the block shows the router's remote preview at the
    // model's orientation, capped at the maximum preview height.
    if (isRemoteCameraSelection(m_model->selected())) {
        const auto view = m_model->collaborators().router->remoteView();
        m_cameraBlockLayout->addWidget(
            new KavroCameraImage(view.preview, m_model->previewOrientation(), m_maximumPreviewHeight, m_cameraBlock));
    } else if (m_parts.localCameraPanel) {
        m_cameraBlockLayout->addWidget(m_parts.localCameraPanel(m_maximumPreviewHeight));
    }
    m_sonySettings = borderedButton(QStringLiteral("Sony camera settings"), QStringLiteral("slider.horizontal.3"),
                                    m_cameraBlock);
    connect(m_sonySettings, &QPushButton::clicked, this, &KavroCaptureView::showSettings);
    m_cameraBlockLayout->addWidget(m_sonySettings, 0, Qt::AlignLeft);
}

void KavroCaptureView::refreshSonyChooser(bool shown)
{
    const QList<SonyCameraMovie> candidates = m_model->collaborators().camera->sonyCandidates();
    // Hidden when the caller says so, or when the camera offers no candidates, even if buttons
    // remain.
    m_sonyChooser->setVisible(shown && !candidates.isEmpty());
    // The buttons are made again only when the list changes: the camera
    // publishes its live view several times a second, and a button made anew
    // between press and release would lose the click (and the focus).
    if (candidates != m_sonyShown) {
        m_sonyShown = candidates;
        // Later, not now: this may run inside a button's own click.
        for (QPushButton* button : std::exchange(m_sonyButtons, {})) {
            m_sonyChooserLayout->removeWidget(button);
            // Hiding makes the old button vanish now, although its deletion waits for the event
            // loop.
            button->hide();
            button->deleteLater();
        }
        for (const SonyCameraMovie& movie : candidates) {
            // The camera's file name is outside text: one line, cut to a
            // width, whole in the tooltip and the accessible name.
            auto* button = new QPushButton(m_sonyChooser);
            button->setObjectName(QStringLiteral("sonyOriginalChoice"));
            // Elided to sonyNameWidth (240) pixels in the button's font. Each & is then doubled,
            // because a single & marks a shortcut: "A&B" would otherwise show as "AB" with B
            // underlined.
            button->setText(button->fontMetrics()
                                .elidedText(movie.fileName, Qt::ElideRight, sonyNameWidth)
                                .replace(QLatin1Char('&'), QStringLiteral("&&")));
            // Escaped because tooltips may render rich text, and the name must appear as written.
            button->setToolTip(movie.fileName.toHtmlEscaped());
            button->setAccessibleName(movie.fileName);
            // The movie is captured by value, so each button reports the candidate it was built
            // for, even after the list changes.
            connect(button, &QPushButton::clicked, this, [this, movie] { m_model->chooseSonyCandidate(movie); });
            m_sonyChooserLayout->addWidget(button, 0, Qt::AlignLeft);
            m_sonyButtons.append(button);
        }
    }
    // Enabled state is updated on every call, even when the buttons were kept.
    for (QPushButton* button : std::as_const(m_sonyButtons))
        button->setEnabled(!m_model->working());
}

void KavroCaptureView::showSettings()
{
    // The QPointer becomes null once the dialog deletes itself on close. While the dialog is open,
    // a second call only raises it.
    if (m_settingsDialog) {
        m_settingsDialog->raise();
        return;
    }
    auto* dialog = new QDialog(this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(QStringLiteral("Recording settings"));
    dialog->setMinimumSize(600, 650);
    auto* outer = new QVBoxLayout(dialog);
    auto* scroll = new QScrollArea(dialog);
    scroll->setWidgetResizable(true);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // No parent yet; setWidget hands the page to the scroll area.
    auto* page = new QWidget;
    auto* centre = new QHBoxLayout(page);
    auto* content = new QWidget(page);
    content->setMaximumWidth(720);
    auto* stack = new QVBoxLayout(content);
    stack->setContentsMargins(20, 20, 20, 20);
    stack->setSpacing(20);
    if (m_parts.cameraSettings)
        stack->addWidget(m_parts.cameraSettings(*m_model));
    auto* divider = new QFrame(content);
    divider->setFrameShape(QFrame::HLine);
    stack->addWidget(divider);
    if (m_parts.prompterControls)
        stack->addWidget(m_parts.prompterControls());
    stack->addStretch(1);
    centre->addStretch(1);
    // Stretches of 1, 100 and 1 keep the content centred, at most 720 pixels wide.
    centre->addWidget(content, 100);
    centre->addStretch(1);
    scroll->setWidget(page);
    outer->addWidget(scroll);
    auto* buttons = new QDialogButtonBox(dialog);
    buttons->addButton(QStringLiteral("Done"), QDialogButtonBox::AcceptRole);
    connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    outer->addWidget(buttons);
    m_settingsDialog = dialog;
    // open() shows the dialog window-modal and returns at once; the result arrives later.
    dialog->open();
}

void KavroCaptureView::refreshRemoteLines()
{
    // Without a remote selection the lines keep their last text; refresh hides them.
    if (!isRemoteCameraSelection(m_model->selected()))
        return;
    const auto view = m_model->collaborators().router->remoteView();
    m_remoteName->setText(view.name);
    QStringList figures;
    // Dimensions are shown only when both are known. For a width of 1920, a height of 1080 and
    // 29.97 fps, the line reads "1920 × 1080  30 fps", since %.0f rounds the rate.
    if (view.previewWidth && view.previewHeight)
        figures.append(QString::asprintf("%lld", qlonglong(*view.previewWidth)) + QStringLiteral(" × ")
                       + QString::asprintf("%lld", qlonglong(*view.previewHeight)));
    if (view.previewFPS)
        figures.append(QString::asprintf("%.0f", *view.previewFPS) + QStringLiteral(" fps"));
    m_remoteFigures->setText(figures.join(QStringLiteral("  ")));
    // Falls back to a fixed sentence when the remote view gives no detail.
    m_remoteDetail->setText(view.previewDetail.value_or(
        QStringLiteral("Live preview is separate from the original recorded on the camera device.")));
}

void KavroCaptureView::refreshPreview()
{
    refreshRemoteLines();
    if (m_hud) {
        // The overlay's shape follows the size the camera sends.
        const double aspectRatio = m_model->previewAspectRatio();
        // Set only on a change, since this runs for each preview frame.
        if (m_hud->inputs().aspectRatio != aspectRatio) {
            KavroRecordingCameraHUD::Inputs hud = m_hud->inputs();
            hud.aspectRatio = aspectRatio;
            m_hud->setInputs(hud);
        }
    }
}

void KavroCaptureView::refresh()
{
    const KavroCaptureScreenModel& model = *m_model;
    const KavroCaptureSnapshot snapshot = model.snapshot();
    const KavroCaptureDerived d = deriveCaptureScreen(snapshot);
    // The router's busy flag counts as working too; it disables Retry below.
    const bool busy = model.working() || snapshot.routerBusy;

    // The import button is hidden during a capture and while another project holds a recording.
    if (m_import)
        m_import->setVisible(!d.activeCapture && !d.anotherProject);
    m_otherProject->setVisible(d.anotherProject);

    // The picker, rebuilt when its options change.
    const auto options = cameraOptions();
    // Compares count, identifiers and labels in order. The picker is cleared and refilled only
    // when they differ, never on a plain refresh.
    bool same = m_picker->count() == options.size();
    for (int i = 0; same && i < options.size(); ++i)
        same = m_picker->itemData(i).toString() == options[i].first && m_picker->itemText(i) == options[i].second;
    if (!same) {
        // Blocking the signals keeps clear and addItem from emitting the picker's change signals.
        const QSignalBlocker blocker(m_picker);
        m_picker->clear();
        for (const auto& [id, label] : options)
            m_picker->addItem(label, id);
    }
    {
        // A camera that went away stays chosen; the picker then shows none.
        const QSignalBlocker blocker(m_picker);
        m_picker->setCurrentIndex(m_picker->findData(model.selected()));
    }
    m_picker->setEnabled(d.pickerEnabled);
    // Shown only for the "local" selection with no service source, when the camera reports that no
    // system camera exists.
    m_noCamera->setVisible(model.selected() == QStringLiteral("local") && !snapshot.serviceSonySource
                           && model.collaborators().camera->noSystemCamera());

    KavroRecordingOrientationPicker::Inputs orientation;
    orientation.orientation = model.desiredOrientation();
    orientation.sony = d.sonySelection;
    // This computer's camera (a webcam or the Sony) can record either way;
    // a remote camera offers what it reported.
    orientation.supported = d.remoteSelection
        ? model.collaborators().router->remoteView().supportedOrientations
        : QList<KavroRecordingOrientation>{KavroRecordingOrientation::portrait, KavroRecordingOrientation::landscape};
    orientation.enabled = d.orientationEnabled;
    m_orientation->setInputs(orientation);
    m_systemHelp->setVisible(!d.remoteSelection && !snapshot.serviceSonySource);

    // An empty m_blockIsSony never equals the derived flag, so the first refresh always builds the
    // block.
    if (m_blockIsSony != d.sonySelection)
        rebuildCameraBlock(d.sonySelection);
    if (m_hud) {
        // The inputs are built fresh on every refresh. The controls and capabilities come from the
        // router for a remote selection, and from the camera otherwise.
        KavroRecordingCameraHUD::Inputs hud;
        hud.sourceID = model.selected();
        hud.controls = d.remoteSelection ? model.collaborators().router->remoteView().controls
                                         : model.collaborators().camera->controls();
        hud.capabilities = d.remoteSelection ? model.collaborators().router->remoteView().capabilities
                                             : model.collaborators().camera->capabilities();
        hud.aspectRatio = model.previewAspectRatio();
        hud.maximumHeight = m_maximumPreviewHeight;
        hud.recording = d.activeCapture;
        hud.recordState = d.actionState;
        hud.controlsEnabled = d.cameraControlsEnabled;
        // Reconfiguring needs enabled controls and no active capture.
        hud.canReconfigure = d.cameraControlsEnabled && !d.activeCapture;
        hud.recordEnabled = d.recordActionEnabled;
        m_hud->setInputs(hud);
    }
    if (m_sonySettings)
        m_sonySettings->setEnabled(!d.anotherProject);

    m_remoteLines->setVisible(d.remoteSelection);
    refreshRemoteLines();
    m_pad->setEnabled(!d.anotherProject);
    m_appearance->setEnabled(!d.anotherProject);
    if (m_canvas)
        m_canvas->setVisible(!model.collaborators().prompter->selectedPrompterID());

    // 5: the Sony original chooser
    refreshSonyChooser(!d.remoteSelection && !d.anotherProject);

    // The take panel needs a stopped take and no other project's recording.
    m_takePanel->setVisible(!d.anotherProject && d.takeStopped);
    m_startOver->setEnabled(d.takeActionsEnabled);
    m_next->setEnabled(d.takeActionsEnabled);

    // Precedence is the progress figures, then a collecting action state with no figures, then the
    // model's waiting line, then nothing.
    if (d.collectionProgress) {
        m_progressPanel->setProgress(*d.collectionProgress);
        m_progressPanel->show();
        m_waiting->hide();
    } else if (isCollecting(d.actionState)) {
        m_progressPanel->setProgress(std::nullopt, d.actionState);
        m_progressPanel->show();
        m_waiting->hide();
    } else if (const auto waiting = model.waitingLine()) {
        m_progressPanel->hide();
        m_waitingLabel->setText(*waiting);
        m_waiting->show();
    } else {
        m_progressPanel->hide();
        m_waiting->hide();
    }
    // isVisibleTo checks against the block, so the answer is right even while the block itself is
    // hidden.
    m_progressBlock->setVisible(m_progressPanel->isVisibleTo(m_progressBlock) || m_waiting->isVisibleTo(m_progressBlock));

    const auto error = model.errorLine();
    m_error->setText(error.value_or(QString()));
    m_error->setVisible(error.has_value());
    // Retry shows only when no capture is active, the camera is neither preparing nor applying an
    // orientation, the orientation isn't ready and no other project's recording is in the way.
    m_retry->setVisible(!d.activeCapture && !model.preparingCamera() && !model.applyingOrientation()
                        && !model.orientationReady() && !d.anotherProject);
    m_retry->setEnabled(!busy);
    m_status->setText(model.statusLine());

    m_primary->setLabel({KavroCapturePresentationPolicy::title(d.actionState),
                         KavroCapturePresentationPolicy::icon(d.actionState)});
    m_primary->setEnabled(d.recordActionEnabled);
    // Shown when the selection flag is set, or during an active capture whose record action is
    // disabled.
    m_primary->setVisible(d.sonySelection || (d.activeCapture && !d.recordActionEnabled));

    // navigationChanged is emitted only when the back flag actually changes, not on every refresh.
    if (m_backHidden != d.backHidden) {
        m_backHidden = d.backHidden;
        emit navigationChanged();
    }
}

} // namespace kavro
