/*
 * Implements the desktop folder chooser as a self-deleting, window-modal directory dialog. open()
 * first takes down any earlier dialog, then connects the new dialog's accepted and rejected
 * signals to handlers that build a KavroFolderChoice and pass it to the caller's answer. close()
 * cuts both connections before rejecting, so a dialog taken down from here never answers. m_dialog
 * is a QPointer, so it also reads null once the dialog has deleted itself.
 */
#include "editor/ui/KavroFolderPicker.h"

#include "editor/KavroExportDestinationStore.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QUrl>
#include <QtWidgets/QFileDialog>

namespace kavro {

// Closing here means no dialog outlives the picker with handlers that still capture it.
KavroFileDialogFolderPicker::~KavroFileDialogFolderPicker()
{
    close();
}

void KavroFileDialogFolderPicker::open(QWidget* parent, const QString& startFolder, Answer answer)
{
    // Only one dialog at a time: the earlier one goes without answering.
    close();
    auto* dialog = new QFileDialog(parent, title());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly, true);
    dialog->setAcceptMode(QFileDialog::AcceptOpen);
    // Only folders on this machine: the store keeps a plain path.
    dialog->setSupportedSchemes({QStringLiteral("file")});
    // An empty start folder, or one that is no longer a directory, falls back to the home folder.
    dialog->setDirectory(!startFolder.isEmpty() && QFileInfo(startFolder).isDir() ? startFolder : QDir::homePath());
    dialog->setWindowModality(Qt::WindowModal);
    m_dialog = dialog;
    // With the dialog as context, the handlers are cut when the dialog is destroyed. m_dialog is
    // cleared before the answer runs, so isOpen() is false inside it; it is cleared only if it is
    // still this dialog.
    m_accepted = QObject::connect(dialog, &QFileDialog::accepted, dialog, [this, dialog, answer] {
        if (m_dialog == dialog)
            m_dialog = nullptr;
        KavroFolderChoice choice;
        for (const QUrl& url : dialog->selectedUrls()) {
            if (url.isLocalFile())
                choice.folders.append(QDir::cleanPath(url.toLocalFile()));
        }
        // A selection with no local folder, for example none at all, counts as a failure and
        // carries the store's chooseFolder sentence.
        if (choice.folders.isEmpty()) {
            choice.outcome = KavroFolderChoice::Outcome::failed;
            choice.failure = KavroExportDestinationStore::DestinationError::sentence(
                KavroExportDestinationStore::DestinationError::Kind::chooseFolder);
        } else {
            choice.outcome = KavroFolderChoice::Outcome::picked;
        }
        answer(choice);
    });
    m_rejected = QObject::connect(dialog, &QFileDialog::rejected, dialog, [this, dialog, answer] {
        if (m_dialog == dialog)
            m_dialog = nullptr;
        // A default choice is a cancellation with no folders.
        answer(KavroFolderChoice{});
    });
    dialog->open();
}

void KavroFileDialogFolderPicker::close()
{
    if (!m_dialog)
        return;
    QFileDialog* dialog = m_dialog;
    m_dialog = nullptr;
    // Without its handlers the dialog goes quietly.
    QObject::disconnect(m_accepted);
    QObject::disconnect(m_rejected);
    // done() deletes a dialog with WA_DeleteOnClose, so rejecting also frees it.
    dialog->reject();
}

bool KavroFileDialogFolderPicker::isOpen() const
{
    return m_dialog;
}

} // namespace kavro
