/*
 * Builds the editor screen and keeps it in step with the edit model. The blocks are a header, the
 * preview card, the pacing button, a status block, the review section or auto-edit settings, and
 * the export bar, all children of one canvas. arrange places these blocks into one of four forms:
 * wide or compact, each with or without sections. applyLayoutMeasures runs on every resize and
 * every model change; it reapplies the measures and rearranges only when the form changes. sync
 * also opens or closes the three sheets and the error alert to match the model's flags, and
 * dismissals flow back through sheetDismissed and dismissError. The destructor closes those
 * windows and deletes the content before the model goes.
 */
#include "editor/ui/KavroEditView.h"

#include "editor/KavroEditModel.h"
#include "editor/ui/KavroEditExportBar.h"
#include "editor/ui/KavroAutoEditSettingsPanel.h"
#include "editor/ui/KavroDesktopEditorWorkspace.h"
#include "editor/ui/KavroExportDestinationView.h"
#include "editor/ui/KavroEditPreviewCard.h"
#include "projects/ui/KavroVideoPlayer.h"
#include "editor/ui/KavroReviewSection.h"
#include "style/KavroAlert.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroSymbols.h"
#include "style/KavroTextStyles.h"
#include "editor/ui/KavroEditLayout.h"
#include "projects/ProjectStore.h"

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QResizeEvent>
#include <QtGui/QShowEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>

namespace kavro {

namespace {

// The sign that the wide form's left column goes on below what shows (it
// scrolls without indicators): its last lines fade into the window's colour.
class ColumnFade : public QWidget {
public:
    explicit ColumnFade(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("leftColumnFade"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        const QColor solid = palette().color(QPalette::Window);
        QColor clear = solid;
        clear.setAlpha(0);
        QLinearGradient gradient(0, 0, 0, height());
        gradient.setColorAt(0, clear);
        gradient.setColorAt(1, solid);
        painter.fillRect(rect(), gradient);
    }
};

} // namespace

KavroEditView::KavroEditView(std::unique_ptr<KavroEditModel> model, QWidget* parent)
    : KavroPage(parent)
    , m_model(std::move(model))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The screen takes whatever size the window offers and lays its forms out
    // for it; its content never makes the window larger.
    layout->setSizeConstraint(QLayout::SetNoConstraint);
    m_content = new KavroCanvasBackground;
    m_content->setObjectName(QStringLiteral("editorContent"));
    layout->addWidget(m_content);
    m_contentLayout = new QVBoxLayout(m_content);

    m_header = new QWidget;
    m_header->setObjectName(QStringLiteral("editorHeader"));
    auto* headerRow = new QHBoxLayout(m_header);
    headerRow->setContentsMargins(0, 0, 0, 0);
    headerRow->setSpacing(8);
    auto* headerStack = new QVBoxLayout;
    headerStack->setSpacing(3);
    m_headerTitle = kavroLabel(QString(), KavroTextStyle::title2, KavroTextTone::primary, true);
    m_headerTitle->setObjectName(QStringLiteral("editorHeaderTitle"));
    // The project's title is the user's own text.
    m_headerSubtitle = kavroLabel(QString(), KavroTextStyle::caption, KavroTextTone::secondary);
    m_headerSubtitle->setObjectName(QStringLiteral("editorHeaderSubtitle"));
    m_headerSubtitle->setTextFormat(Qt::PlainText);
    headerStack->addWidget(m_headerTitle);
    headerStack->addWidget(m_headerSubtitle);
    headerRow->addLayout(headerStack);
    headerRow->addStretch(1);
    m_header->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    m_card = new KavroEditPreviewCard(*m_model);

    // "&&": a single "&" would mark a shortcut letter.
    m_pacingButton = new QPushButton(QStringLiteral("Pacing && rerun"));
    m_pacingButton->setObjectName(QStringLiteral("pacingAndRerun"));
    // The accessible name takes a single ampersand, because it is not parsed for shortcut letters.
    m_pacingButton->setAccessibleName(QStringLiteral("Pacing & rerun"));
    m_pacingButton->setIcon(kavroSymbol(QStringLiteral("wand.and.stars"),
                                        m_pacingButton->palette().color(QPalette::ButtonText)));
    m_pacingButton->setFont(kavroFont(KavroTextStyle::caption, m_pacingButton->font()));
    m_pacingButton->setMinimumHeight(44);
    m_pacingButton->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_pacingButton->setStyleSheet(QStringLiteral("QPushButton { text-align: left; padding: 0 12px; }"));
    // The button only raises the model's flag; the sync that follows opens the settings sheet.
    connect(m_pacingButton, &QPushButton::clicked, this, [this] { m_model->setAutoEditSettingsShown(true); });

    m_statusBlock = new QWidget;
    m_statusBlock->setObjectName(QStringLiteral("editorStatus"));
    auto* statusLayout = new QVBoxLayout(m_statusBlock);
    statusLayout->setContentsMargins(0, 0, 0, 0);
    statusLayout->setSpacing(8);
    m_statusProgress = new QWidget;
    auto* progressRow = new QHBoxLayout(m_statusProgress);
    progressRow->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar;
    spinner->setRange(0, 0);
    spinner->setTextVisible(false);
    spinner->setFixedWidth(60);
    m_statusText = kavroLabel(QString(), KavroTextStyle::caption);
    m_statusText->setObjectName(QStringLiteral("editorStatusText"));
    m_statusText->setWordWrap(true);
    progressRow->addWidget(spinner);
    progressRow->addWidget(m_statusText, 1);
    statusLayout->addWidget(m_statusProgress);
    m_failure = new KavroAnalysisFailureBlock(*m_model);
    statusLayout->addWidget(m_failure);

    m_review = new KavroReviewSection(*m_model);

    // This panel sits inline, in the settings scroll. The settings sheet builds a separate panel
    // on the same model.
    m_settingsPanel = new KavroAutoEditSettingsPanel(*m_model);
    m_settingsScroll = new QScrollArea;
    m_settingsScroll->setObjectName(QStringLiteral("settingsScroll"));
    m_settingsScroll->setWidgetResizable(true);
    m_settingsScroll->setFrameShape(QFrame::NoFrame);
    // The viewport does not fill, so the canvas background shows through.
    m_settingsScroll->viewport()->setAutoFillBackground(false);
    auto* settingsInner = new QWidget;
    m_settingsLayout = new QVBoxLayout(settingsInner);
    m_settingsLayout->setContentsMargins(0, 0, 0, 0);
    m_settingsLayout->setSpacing(8);
    m_settingsScroll->setWidget(settingsInner);
    // After setWidget, which turns the fill on: the canvas shows through.
    settingsInner->setAutoFillBackground(false);

    // The wide form: a row of the left column (scrolling, no indicators) and
    // the right one.
    m_row = new QWidget;
    m_row->setObjectName(QStringLiteral("editorColumns"));
    auto* row = new QHBoxLayout(m_row);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(static_cast<int>(KavroEditLayout::columnSpacing));
    m_leftColumn = new QScrollArea;
    m_leftColumn->setObjectName(QStringLiteral("editorLeftColumn"));
    m_leftColumn->setWidgetResizable(true);
    m_leftColumn->setFrameShape(QFrame::NoFrame);
    m_leftColumn->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_leftColumn->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_leftColumn->viewport()->setAutoFillBackground(false);
    auto* leftInner = new QWidget;
    m_leftLayout = new QVBoxLayout(leftInner);
    m_leftLayout->setContentsMargins(0, 0, 0, 0);
    m_leftLayout->setSpacing(12);
    m_leftColumn->setWidget(leftInner);
    leftInner->setAutoFillBackground(false);
    // The fade is a child of the scroll area itself, not of its content, so it stays at the
    // visible bottom while the content scrolls.
    m_leftFade = new ColumnFade(m_leftColumn);
    m_leftFade->hide();
    // The column's resizes and layout requests, together with its scroll bar's range and value
    // changes, all re-place the fade and decide whether it shows.
    m_leftColumn->installEventFilter(this);
    connect(m_leftColumn->verticalScrollBar(), &QScrollBar::rangeChanged, this, &KavroEditView::syncLeftFade);
    connect(m_leftColumn->verticalScrollBar(), &QScrollBar::valueChanged, this, &KavroEditView::syncLeftFade);
    m_rightColumn = new QWidget;
    m_rightColumn->setObjectName(QStringLiteral("editorRightColumn"));
    m_rightLayout = new QVBoxLayout(m_rightColumn);
    m_rightLayout->setContentsMargins(0, 0, 0, 0);
    m_rightLayout->setSpacing(12);
    // Stretch 0 and 1: the left column keeps the width applyLayoutMeasures fixes, and the right
    // column takes the rest.
    row->addWidget(m_leftColumn, 0);
    row->addWidget(m_rightColumn, 1);

    // The save and export bar is built into this place by its own widget.
    m_barPlace = new QWidget;
    m_barPlace->setObjectName(QStringLiteral("editorBarPlace"));
    auto* barLayout = new QVBoxLayout(m_barPlace);
    barLayout->setContentsMargins(0, 0, 0, 0);
    barLayout->setSpacing(4);
    m_barPlace->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    m_exportBar = new KavroEditExportBar(*m_model, m_barPlace);
    barLayout->addWidget(m_exportBar);

    // Every block belongs to the content whether or not its form shows it.
    for (QWidget* block : {m_header, static_cast<QWidget*>(m_card), static_cast<QWidget*>(m_pacingButton),
                           m_statusBlock, static_cast<QWidget*>(m_review), static_cast<QWidget*>(m_settingsScroll),
                           m_row, m_barPlace})
        block->setParent(m_content);
    connect(m_model.get(), &KavroEditModel::changed, this, &KavroEditView::sync);
    // A renamed project shows its new title.
    connect(&m_model->projects(), &ProjectStore::changed, this, &KavroEditView::syncHeader);
    // Measures first, then sync, so the form and every text are in place before the view first
    // shows.
    applyLayoutMeasures();
    sync();
}

KavroEditView::~KavroEditView()
{
    // The sheets and the alert report their dismissal to the model: close
    // them while it still exists.
    for (QPointer<QDialog>* dialog : {&m_settingsSheet, &m_videoSheet, &m_destinationSheet}) {
        // Each pointer is cleared and the dialog disconnected from this view before it is deleted.
        // Its finished signal then cannot reach sheetDismissed and the model during teardown.
        if (*dialog) {
            QDialog* open = *dialog;
            *dialog = nullptr;
            open->disconnect(this);
            delete open;
        }
    }
    // The alert is handled the same way, so its finished signal cannot reach dismissError.
    if (m_alert) {
        KavroAlert* open = m_alert;
        m_alert = nullptr;
        open->disconnect(this);
        delete open;
    }
    // The content's blocks follow the model: they go first.
    delete m_content;
    m_content = nullptr;
}

QString KavroEditView::navigationTitle() const
{
    return QStringLiteral("Edit & export");
}

// Returns the open sheet of that kind, or null when none is open; the QPointer also reads null
// once a sheet has been deleted.
QDialog* KavroEditView::sheet(Sheet which) const
{
    switch (which) {
    case Sheet::autoEditSettings:
        return m_settingsSheet;
    case Sheet::videoPreview:
        return m_videoSheet;
    case Sheet::destination:
        return m_destinationSheet;
    }
    // Reached only for a value outside the enum.
    return nullptr;
}

void KavroEditView::showEvent(QShowEvent* event)
{
    KavroPage::showEvent(event);
    // Only shows and hides the application makes count here. A spontaneous one from the window
    // system does not tell the model the page appeared or disappeared.
    if (!event->spontaneous()) {
        m_model->appeared();
        KavroDesktopEditorWorkspace::schedule(*this, m_model->settings());
    }
}

void KavroEditView::hideEvent(QHideEvent* event)
{
    KavroPage::hideEvent(event);
    if (!event->spontaneous())
        m_model->disappeared();
}

bool KavroEditView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == m_leftColumn && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        syncLeftFade();
    return KavroPage::eventFilter(watched, event);
}

void KavroEditView::syncLeftFade()
{
    const QScrollBar* bar = m_leftColumn->verticalScrollBar();
    const QRect shown = m_leftColumn->viewport()->geometry();
    // The fade is at most fadeHeight tall and never taller than the visible area, and it is pinned
    // to the viewport's bottom edge. When the viewport is shorter than fadeHeight, the fade covers
    // all of it.
    const int height = std::min(fadeHeight, shown.height());
    m_leftFade->setGeometry(shown.left(), shown.bottom() + 1 - height, shown.width(), height);
    // The fade shows only while content remains below. At the end of the scroll, or when nothing
    // scrolls and the maximum is 0, it hides.
    m_leftFade->setVisible(bar->value() < bar->maximum());
    // Raised to stay above the viewport, which is also a child of the scroll area.
    m_leftFade->raise();
}

void KavroEditView::resizeEvent(QResizeEvent* event)
{
    KavroPage::resizeEvent(event);
    applyLayoutMeasures();
}

bool KavroEditView::hasSections() const
{
    // Sections means a timeline document exists and holds at least one clip; a null document
    // counts as none.
    return m_model->timelineDocument() && !m_model->timelineDocument()->clips().isEmpty();
}

void KavroEditView::applyLayoutMeasures()
{
    const bool wide = KavroEditLayout::isWide(width(), height());
    const bool sections = hasSections();
    const int margin = static_cast<int>(KavroEditLayout::contentPadding(width()));
    m_contentLayout->setContentsMargins(margin, margin, margin, margin);
    const int spacing = static_cast<int>(KavroEditLayout::contentSpacing(wide));
    // Set only on a change, so a resize within the same form leaves the spacing alone.
    if (m_contentLayout->spacing() != spacing)
        m_contentLayout->setSpacing(spacing);
    m_card->setVideoHeight(static_cast<int>(KavroEditLayout::videoHeight(width(), height(), sections)));
    m_leftColumn->setFixedWidth(static_cast<int>(KavroEditLayout::leftColumnWidth(width())));
    // Rearranging pulls widgets out of their layouts and puts them back, so it runs only when the
    // wide and sections pair differs from the one last arranged. Example: widening an 800 × 600
    // window to 900 switches to wide and rearranges, while later width changes only reapply the
    // measures.
    if (m_form != std::pair(wide, sections))
        arrange(wide, sections);
}

void KavroEditView::arrange(bool wide, bool sections)
{
    m_form = std::pair(wide, sections);
    // Empties the containers; the widgets stay and are placed again below.
    for (QLayout* layout : {static_cast<QLayout*>(m_contentLayout), static_cast<QLayout*>(m_leftLayout),
                            static_cast<QLayout*>(m_rightLayout), static_cast<QLayout*>(m_settingsLayout)}) {
        while (QLayoutItem* item = layout->takeAt(0))
            delete item;
    }
    m_settingsLayout->addWidget(m_settingsPanel);
    // Without sections the run's progress and failure stand right under "Run
    // auto edit", so the failure's way forward and the silence-only fallback
    // show where the run was started, not below the rest of the settings.
    QLayout* followUp = m_settingsPanel->runFollowUp()->layout();
    while (QLayoutItem* item = followUp->takeAt(0))
        delete item;
    if (!sections)
        followUp->addWidget(m_statusBlock);
    if (wide) {
        m_leftLayout->addWidget(m_card);
        m_leftLayout->addWidget(m_pacingButton);
        if (sections)
            m_leftLayout->addWidget(m_statusBlock);
        m_leftLayout->addStretch(1);
        m_rightLayout->addWidget(m_header);
        m_rightLayout->addWidget(sections ? static_cast<QWidget*>(m_review) : m_settingsScroll, 1);
        m_contentLayout->addWidget(m_row, 1);
    } else {
        m_contentLayout->addWidget(m_header);
        m_contentLayout->addWidget(m_card);
        if (sections) {
            m_contentLayout->addWidget(m_pacingButton);
            m_contentLayout->addWidget(m_statusBlock);
            m_contentLayout->addWidget(m_review, 1);
        } else {
            m_contentLayout->addWidget(m_settingsScroll, 1);
        }
    }
    m_settingsLayout->addStretch(1);
    // The bar's place always goes last, under every form.
    m_contentLayout->addWidget(m_barPlace);

    // Blocks the form leaves out are hidden here; with no layout they would still show at their
    // old positions inside the content.
    m_row->setVisible(wide);
    m_pacingButton->setVisible(sections);
    m_review->setVisible(sections);
    m_settingsScroll->setVisible(!sections);
    m_barPlace->setVisible(sections);
    m_header->show();
    m_card->show();
    // Run again because the status block's parent may have just changed, and the follow-up's
    // visibility depends on that parent.
    syncStatus();
}

void KavroEditView::syncStatus()
{
    const bool busy = m_model->isBusy();
    m_statusProgress->setVisible(busy);
    m_statusText->setText(m_model->status());
    // The block shows while the model is busy or after an analysis failure. The spinner row shows
    // only while busy, so a failure shows alone.
    const bool shown = busy || m_model->analysisFailure().has_value();
    m_statusBlock->setVisible(shown);
    QWidget* followUp = m_settingsPanel->runFollowUp();
    // The follow-up place shows only when the block is actually inside it, which arrange does only
    // without sections. With sections it stays hidden.
    followUp->setVisible(shown && m_statusBlock->parentWidget() == followUp);
    m_pacingButton->setEnabled(!busy);
}

void KavroEditView::syncHeader()
{
    m_headerTitle->setText(hasSections() ? QStringLiteral("Review your video") : QStringLiteral("Auto edit your video"));
    const std::optional<KavroProject> project = m_model->projects().project(m_model->projectID());
    // A project missing from the store shows "Project".
    m_headerSubtitle->setText(project ? project->title : QStringLiteral("Project"));
}

void KavroEditView::sync()
{
    syncHeader();
    syncStatus();
    // Measures run here too, so a change in whether there are sections switches the form without
    // any resize.
    applyLayoutMeasures();
    syncVideoSheetTitle();
    syncSheet(Sheet::autoEditSettings, m_model->showAutoEditSettings(), m_settingsSheet);
    syncSheet(Sheet::videoPreview, m_model->showVideoPreview(), m_videoSheet);
    syncSheet(Sheet::destination, m_model->showDestination(), m_destinationSheet);
    syncAlert();
}

void KavroEditView::syncAlert()
{
    const std::optional<QString>& error = m_model->error();
    // A new error opens one alert, a changed error updates the open alert's message, and a cleared
    // error closes the alert.
    if (error && !m_alert) {
        auto* box = new KavroAlert(QStringLiteral("Editing"), *error, this);
        box->setObjectName(QStringLiteral("editingAlert"));
        box->addButton(QStringLiteral("OK"), QDialogButtonBox::AcceptRole);
        box->setAttribute(Qt::WA_DeleteOnClose);
        // "OK" and every other way of dismissing clear the error.
        connect(box, &QDialog::finished, this, [this] { m_model->dismissError(); });
        m_alert = box;
        box->open();
    } else if (error && m_alert) {
        m_alert->setMessage(*error);
    } else if (!error && m_alert) {
        // m_alert is cleared before close, which emits finished and so calls dismissError. The
        // sync that follows then finds no alert to close again, and WA_DeleteOnClose frees the
        // box.
        QPointer<KavroAlert> box = m_alert;
        m_alert = nullptr;
        box->close();
    }
}

void KavroEditView::syncSheet(Sheet which, bool shown, QPointer<QDialog>& dialog)
{
    // A sheet opens when the model asks for it and none is open, and closes when the model no
    // longer asks.
    if (shown && !dialog) {
        auto* sheet = new QDialog(this);
        switch (which) {
        case Sheet::autoEditSettings:
            sheet->setObjectName(QStringLiteral("autoEditSettingsSheet"));
            sheet->setWindowTitle(QStringLiteral("Pacing & rerun"));
            fillSettingsSheet(sheet);
            break;
        case Sheet::videoPreview:
            sheet->setObjectName(QStringLiteral("videoPreviewSheet"));
            fillVideoSheet(sheet);
            break;
        case Sheet::destination:
            sheet->setObjectName(QStringLiteral("destinationSheet"));
            fillDestinationSheet(sheet);
            break;
        }
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        // finished fires for accept, reject and close alike, so sheetDismissed runs however the
        // sheet ends.
        connect(sheet, &QDialog::finished, this, [this, which] { sheetDismissed(which); });
        dialog = sheet;
        // open() shows the sheet window-modal and returns at once.
        sheet->open();
    } else if (!shown && dialog) {
        // The pointer is cleared before close, so the finished, sheetDismissed, model change and
        // sync chain sees the sheet as gone and does not close it a second time.
        QPointer<QDialog> open = dialog;
        dialog = nullptr;
        open->close();
    }
}

void KavroEditView::fillSettingsSheet(QDialog* sheet)
{
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* buttons = new QDialogButtonBox;
    QPushButton* done = buttons->addButton(QStringLiteral("Done"), QDialogButtonBox::AcceptRole);
    done->setObjectName(QStringLiteral("settingsDone"));
    // Done only clears the model's flag; the following sync closes the sheet.
    connect(done, &QAbstractButton::clicked, this, [this] { m_model->setAutoEditSettingsShown(false); });
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* inner = new QWidget;
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(16, 16, 16, 16);
    // A second settings panel on the same model, separate from the inline one that arrange places.
    innerLayout->addWidget(new KavroAutoEditSettingsPanel(*m_model));
    innerLayout->addStretch(1);
    scroll->setWidget(inner);
    layout->addWidget(scroll, 1);
    auto* bar = new QWidget;
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(16, 8, 16, 12);
    barLayout->addWidget(buttons);
    layout->addWidget(bar);
    sheet->resize(460, 620);
}

void KavroEditView::fillDestinationSheet(QDialog* sheet)
{
    sheet->setWindowTitle(KavroExportDestinationView::titleText);
    sheet->setMinimumSize(460, 420);
    sheet->resize(560, 600);
    // Window-modal: the editor stays in view and an account change can still
    // reach the sheet, which then closes itself.
    sheet->setWindowModality(Qt::WindowModal);
    // The model's pending action picks the view's action: export stays export, delivery becomes
    // save existing, and no pending action means choose.
    const std::optional<KavroEditModel::DestinationAction> pending = m_model->destinationAction();
    KavroExportDestinationAction action = KavroExportDestinationAction::choose;
    if (pending == KavroEditModel::DestinationAction::export_)
        action = KavroExportDestinationAction::export_;
    else if (pending == KavroEditModel::DestinationAction::delivery)
        action = KavroExportDestinationAction::saveExisting;
    // The guard lets the close callback outlive the sheet; once the sheet is gone, the callback
    // does nothing.
    const QPointer<QDialog> guard(sheet);
    auto* view = new KavroExportDestinationView(
        m_model->destination(), action, [this] { m_model->setDestinationChoiceConfirmed(true); },
        // Every way of closing ends in the sheet's finished signal, which runs
        // the dismissal handling once.
        [guard] {
            if (guard)
                guard->reject();
        },
        m_folderPicker ? m_folderPicker() : nullptr);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view);
    // Connected before the dismissal handling: the sheet's chooser goes and
    // its late answers are dropped first.
    connect(sheet, &QDialog::finished, view, &KavroExportDestinationView::sheetClosed);
}

void KavroEditView::fillVideoSheet(QDialog* sheet)
{
    // The same player as the card's, now with its controls, on black.
    sheet->setMinimumSize(640, 480);
    sheet->setAutoFillBackground(true);
    QPalette black = sheet->palette();
    black.setColor(QPalette::Window, Qt::black);
    black.setColor(QPalette::WindowText, Qt::white);
    sheet->setPalette(black);
    auto* layout = new QVBoxLayout(sheet);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* bar = new QWidget;
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(16, 10, 16, 10);
    m_videoSheetTitle = kavroLabel(QString(), KavroTextStyle::headline, KavroTextTone::primary, true);
    m_videoSheetTitle->setObjectName(QStringLiteral("videoSheetTitle"));
    QPalette white = m_videoSheetTitle->palette();
    white.setColor(QPalette::WindowText, Qt::white);
    m_videoSheetTitle->setPalette(white);
    auto* back = new QPushButton(QStringLiteral("Back to editing"));
    back->setObjectName(QStringLiteral("backToEditing"));
    back->setDefault(true);
    connect(back, &QPushButton::clicked, this, [this] { m_model->setVideoPreviewShown(false); });
    barLayout->addWidget(m_videoSheetTitle, 1);
    barLayout->addWidget(back);
    layout->addWidget(bar);
    // A second player view on the playback's player, this one with controls. On dismissal the card
    // takes the picture back through reattachPlayer.
    auto* video = new KavroVideoPlayer(m_model->playback().player(), true);
    // The player's stock icons are dark: on black they sit on light chips,
    // and its time readout is white.
    video->setStyleSheet(QStringLiteral("QToolButton { background-color: rgba(255, 255, 255, 0.85); border: none;"
                                        " border-radius: 6px; padding: 2px; } QLabel { color: white; }"));
    // The controls run the player's full width: its margins keep the play and
    // full-screen chips off the window's edges.
    auto* stage = new QVBoxLayout;
    stage->setContentsMargins(16, 0, 16, 12);
    stage->addWidget(video);
    layout->addLayout(stage, 1);
    // Sets the title now; sync keeps it current afterwards.
    syncVideoSheetTitle();
    sheet->resize(960, 640);
}

void KavroEditView::syncVideoSheetTitle()
{
    // Does nothing until a video sheet has built its title label.
    if (!m_videoSheetTitle)
        return;
    const QString title = m_model->showsSelectedCut() ? QStringLiteral("Selected cut") : QStringLiteral("Original video");
    m_videoSheetTitle->setText(title);
    m_videoSheetTitle->window()->setWindowTitle(title);
}

void KavroEditView::sheetDismissed(Sheet which)
{
    switch (which) {
    case Sheet::autoEditSettings:
        // Each case clears its pointer before telling the model. The sync that the model's change
        // starts then finds the sheet closed and does not try to close it again.
        m_settingsSheet = nullptr;
        m_model->setShowAutoEditSettings(false);
        break;
    case Sheet::videoPreview:
        // Hiding the expanded video pauses the cut playback (the model
        // does); the picture comes back to the card.
        m_videoSheet = nullptr;
        m_model->setShowVideoPreview(false);
        m_card->reattachPlayer();
        break;
    case Sheet::destination:
        // Closes the sheet and starts the action it was opened for when the
        // choice was confirmed.
        m_destinationSheet = nullptr;
        m_model->destinationSheetClosed();
        break;
    }
}

} // namespace kavro
