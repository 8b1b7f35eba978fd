#include "editor/ui/KavroEditView.h"

#include "editor/KavroEditModel.h"
#include "editor/ui/KavroAutoEditSettingsPanel.h"
#include "editor/ui/KavroDesktopEditorWorkspace.h"
#include "editor/ui/KavroExportDestinationView.h"
#include "editor/ui/KavroReviewSection.h"
#include "style/KavroAlert.h"
#include "style/KavroCanvasBackground.h"
#include "style/KavroTextStyles.h"
#include "editor/ui/KavroEditLayout.h"
#include "projects/ProjectStore.h"

#include <QtGui/QResizeEvent>
#include <QtGui/QShowEvent>
#include <QtWidgets/QLabel>
#include <QtWidgets/QDialog>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QVBoxLayout>

namespace kavro {

KavroEditView::KavroEditView(std::unique_ptr<KavroEditModel> model, QWidget* parent)
    : KavroPage(parent)
    , m_model(std::move(model))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    m_content = new KavroCanvasBackground;
    m_content->setObjectName(QStringLiteral("editorContent"));
    layout->addWidget(m_content);
    m_contentLayout = new QVBoxLayout(m_content);
    m_contentLayout->setAlignment(Qt::AlignTop | Qt::AlignLeft);

    auto* header = new QWidget;
    header->setObjectName(QStringLiteral("editorHeader"));
    auto* headerRow = new QHBoxLayout(header);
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
    m_contentLayout->addWidget(header);

    m_failure = new KavroAnalysisFailureBlock(*m_model);
    m_contentLayout->addWidget(m_failure);
    m_review = new KavroReviewSection(*m_model);
    m_contentLayout->addWidget(m_review, 1);
    connect(m_model.get(), &KavroEditModel::changed, this, &KavroEditView::sync);
    // A renamed project shows its new title.
    connect(&m_model->projects(), &ProjectStore::changed, this, &KavroEditView::syncHeader);
    applyLayoutMeasures();
    sync();
}

KavroEditView::~KavroEditView()
{
    // The sheets and the alert report their dismissal to the model: close
    // them while it still exists.
    for (QPointer<QDialog>* dialog : {&m_settingsSheet, &m_videoSheet, &m_destinationSheet}) {
        if (*dialog) {
            QDialog* open = *dialog;
            *dialog = nullptr;
            open->disconnect(this);
            delete open;
        }
    }
    if (m_alert) {
        KavroAlert* open = m_alert;
        m_alert = nullptr;
        open->disconnect(this);
        delete open;
    }
}

QString KavroEditView::navigationTitle() const
{
    return QStringLiteral("Edit & export");
}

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
    return nullptr;
}

void KavroEditView::showEvent(QShowEvent* event)
{
    KavroPage::showEvent(event);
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

void KavroEditView::resizeEvent(QResizeEvent* event)
{
    KavroPage::resizeEvent(event);
    applyLayoutMeasures();
}

void KavroEditView::applyLayoutMeasures()
{
    const double padding = KavroEditLayout::contentPadding(width());
    const int margin = static_cast<int>(padding);
    m_contentLayout->setContentsMargins(margin, margin, margin, margin);
    m_contentLayout->setSpacing(static_cast<int>(KavroEditLayout::contentSpacing(KavroEditLayout::isWide(width(), height()))));
}

void KavroEditView::syncHeader()
{
    const bool hasSections = m_model->timelineDocument() && !m_model->timelineDocument()->clips().isEmpty();
    m_headerTitle->setText(hasSections ? QStringLiteral("Review your video") : QStringLiteral("Auto edit your video"));
    const std::optional<KavroProject> project = m_model->projects().project(m_model->projectID());
    m_headerSubtitle->setText(project ? project->title : QStringLiteral("Project"));
}

void KavroEditView::sync()
{
    syncHeader();
    syncSheet(Sheet::autoEditSettings, m_model->showAutoEditSettings(), m_settingsSheet);
    syncSheet(Sheet::videoPreview, m_model->showVideoPreview(), m_videoSheet);
    syncSheet(Sheet::destination, m_model->showDestination(), m_destinationSheet);
    syncAlert();
}

void KavroEditView::syncAlert()
{
    const std::optional<QString>& error = m_model->error();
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
        QPointer<KavroAlert> box = m_alert;
        m_alert = nullptr;
        box->close();
    }
}

void KavroEditView::syncSheet(Sheet which, bool shown, QPointer<QDialog>& dialog)
{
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
            break;
        case Sheet::destination:
            sheet->setObjectName(QStringLiteral("destinationSheet"));
            fillDestinationSheet(sheet);
            break;
        }
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        connect(sheet, &QDialog::finished, this, [this, which] { sheetDismissed(which); });
        dialog = sheet;
        sheet->open();
    } else if (!shown && dialog) {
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
    connect(done, &QAbstractButton::clicked, this, [this] { m_model->setAutoEditSettingsShown(false); });
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto* inner = new QWidget;
    auto* innerLayout = new QVBoxLayout(inner);
    innerLayout->setContentsMargins(16, 16, 16, 16);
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
    const std::optional<KavroEditModel::DestinationAction> pending = m_model->destinationAction();
    KavroExportDestinationAction action = KavroExportDestinationAction::choose;
    if (pending == KavroEditModel::DestinationAction::export_)
        action = KavroExportDestinationAction::export_;
    else if (pending == KavroEditModel::DestinationAction::delivery)
        action = KavroExportDestinationAction::saveExisting;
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

void KavroEditView::sheetDismissed(Sheet which)
{
    switch (which) {
    case Sheet::autoEditSettings:
        m_settingsSheet = nullptr;
        m_model->setShowAutoEditSettings(false);
        break;
    case Sheet::videoPreview:
        // Hiding the expanded video pauses the cut playback (the model does).
        m_videoSheet = nullptr;
        m_model->setShowVideoPreview(false);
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
