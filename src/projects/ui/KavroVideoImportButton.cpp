#include "projects/ui/KavroVideoImportButton.h"

#include "style/KavroSymbols.h"

#include <QtCore/QMimeDatabase>
#include <QtCore/QStandardPaths>
#include <QtGui/QHideEvent>
#include <QtWidgets/QApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtWidgets/QFileDialog>
#include <QtWidgets/QHBoxLayout>
#include <QtWidgets/QHeaderView>
#include <QtWidgets/QLabel>
#include <QtWidgets/QProgressBar>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeView>
#include <QtWidgets/QVBoxLayout>

#include <algorithm>
#include <utility>

namespace kavro {

namespace {

QFont captionFont(const QFont& base)
{
    QFont font = base;
    font.setPointSizeF(std::max(1.0, base.pointSizeF() * 0.85));
    return font;
}

} // namespace

KavroVideoImportButton::KavroVideoImportButton(QUuid projectID, ActivityAction onActivityChange, ProjectStore* store,
                                               KavroCaptureProjectSource* camera, KavroCaptureProjectSource* router,
                                               QWidget* parent)
    : QWidget(parent)
    , m_model(new KavroVideoImportModel(projectID, std::move(onActivityChange), store, camera, router, this))
{
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(8);
    // No alignment for the layout as a whole: an aligned layout gets only its
    // preferred size, which cut a wrapped error after its first lines. The
    // button alone keeps to the leading edge.

    m_button = new QPushButton(tr("Import an existing video"), this);
    m_button->setIcon(kavroSymbol(QStringLiteral("square.and.arrow.down"), palette().color(QPalette::ButtonText)));
    m_button->setSizePolicy(QSizePolicy::Maximum, QSizePolicy::Fixed);
    layout->addWidget(m_button, 0, Qt::AlignLeft);

    m_progress = new QWidget(this);
    auto* progressLayout = new QHBoxLayout(m_progress);
    progressLayout->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(m_progress);
    spinner->setRange(0, 0); // no figures: the import publishes none of its own
    spinner->setTextVisible(false);
    spinner->setMaximumWidth(80);
    auto* progressLabel = new QLabel(tr("Importing original video…"), m_progress);
    progressLabel->setTextFormat(Qt::PlainText);
    progressLayout->addWidget(spinner);
    progressLayout->addWidget(progressLabel);
    // A movie on a share that stopped answering would otherwise hold the
    // project until the import's limit.
    m_cancel = new QPushButton(tr("Cancel"), m_progress);
    m_cancel->setObjectName(QStringLiteral("cancelImport"));
    m_cancel->setAutoDefault(false);
    progressLayout->addWidget(m_cancel);
    progressLayout->addStretch();
    layout->addWidget(m_progress);

    m_caption = new QLabel(tr("Edit a video you already recorded. Its original quality is preserved."), this);
    m_caption->setTextFormat(Qt::PlainText);
    m_caption->setWordWrap(true);
    m_caption->setFont(captionFont(font()));
    m_caption->setForegroundRole(QPalette::PlaceholderText);
    layout->addWidget(m_caption);

    m_message = new QLabel(this);
    m_message->setTextFormat(Qt::PlainText); // error texts may carry file names
    m_message->setWordWrap(true);
    m_message->setFont(captionFont(font()));
    QPalette red = m_message->palette();
    red.setColor(QPalette::WindowText, QColor(0xff, 0x3b, 0x30));
    m_message->setPalette(red);
    layout->addWidget(m_message);

    connect(m_button, &QPushButton::clicked, m_model, &KavroVideoImportModel::chooseFile);
    connect(m_cancel, &QPushButton::clicked, m_model, &KavroVideoImportModel::cancelImport);
    connect(m_model, &KavroVideoImportModel::changed, this, &KavroVideoImportButton::refresh);
    refresh();
}

KavroVideoImportButton::~KavroVideoImportButton()
{
    closeDialog();
}

void KavroVideoImportButton::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // A minimised window is still showing the control.
    if (!event->spontaneous())
        m_model->disappeared();
}

void KavroVideoImportButton::refresh()
{
    m_button->setEnabled(m_model->canImport());
    const bool busy = m_model->isBusy();
    m_progress->setVisible(busy);
    m_cancel->setVisible(m_model->loadingFile());
    m_caption->setVisible(!busy);
    m_message->setVisible(m_model->message().has_value());
    m_message->setText(m_model->message().value_or(QString()));
    if (m_model->choosingFile())
        openDialog();
    else
        closeDialog();
}

QString KavroVideoImportButton::movieNameFilter()
{
    QStringList patterns;
    const QList<QMimeType> types = QMimeDatabase().allMimeTypes();
    for (const QMimeType& type : types) {
        if (!type.name().startsWith(QLatin1String("video/")))
            continue;
        for (const QString& pattern : type.globPatterns()) {
            if (!patterns.contains(pattern))
                patterns.append(pattern);
        }
    }
    for (const char* pattern : {"*.mov", "*.mp4", "*.m4v"}) {
        if (!patterns.contains(QLatin1String(pattern)))
            patterns.append(QLatin1String(pattern));
    }
    std::sort(patterns.begin(), patterns.end());
    return tr("Videos") + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
}

QString& KavroVideoImportButton::lastFolder()
{
    static QString folder;
    return folder;
}

QString KavroVideoImportButton::startFolder()
{
    // A folder that does not exist would leave the dialog in the process's
    // working folder, which means nothing to the user.
    QStringList candidates{lastFolder()};
    candidates += QStandardPaths::standardLocations(QStandardPaths::MoviesLocation);
    for (const QString& folder : std::as_const(candidates)) {
        if (!folder.isEmpty() && QFileInfo(folder).isDir())
            return folder;
    }
    return QDir::homePath();
}

void KavroVideoImportButton::openDialog()
{
    if (m_dialog)
        return;
    auto* dialog = new QFileDialog(window(), tr("Import an existing video"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    dialog->setNameFilter(movieNameFilter());
    dialog->setDirectory(startFolder());
    // Wide enough for the name, size, type and date columns side by side.
    dialog->setViewMode(QFileDialog::Detail);
    dialog->resize(dialog->sizeHint().expandedTo(QSize(900, 560)));
    // The dialog's own column widths are guesses ("MPEG-4 video" came out as
    // "MP…eo", with an empty band to the right): the size, type and date
    // columns fit what they hold and the name takes the rest of the width.
    if (auto* files = dialog->findChild<QTreeView*>()) {
        QHeaderView* header = files->header();
        header->setStretchLastSection(false);
        header->setSectionResizeMode(0, QHeaderView::Stretch);
        for (int column = 1; column < header->count(); ++column)
            header->setSectionResizeMode(column, QHeaderView::ResizeToContents);
    }
    m_dialog = dialog;
    // The handlers read the request the control shows at the time they run:
    // after the account changed, that is none, and they change nothing.
    connect(dialog, &QFileDialog::accepted, this, [this, dialog]() {
        if (m_dialog == dialog)
            m_dialog = nullptr;
        if (!dialog->selectedFiles().isEmpty())
            lastFolder() = QFileInfo(dialog->selectedFiles().constFirst()).absolutePath();
        m_model->handleImporterResult(dialog->selectedFiles(), m_model->presentation().requestID);
    });
    connect(dialog, &QFileDialog::rejected, this, [this, dialog]() {
        if (m_dialog == dialog)
            m_dialog = nullptr;
        m_model->cancelPresentation(m_model->presentation().requestID);
    });
    dialog->open();
}

void KavroVideoImportButton::closeDialog()
{
    if (!m_dialog)
        return;
    QFileDialog* dialog = m_dialog;
    m_dialog = nullptr;
    dialog->disconnect(this);
    dialog->reject();
}

} // namespace kavro
