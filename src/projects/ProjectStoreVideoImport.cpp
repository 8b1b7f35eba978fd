// Importing a movie the user already has as a project's original: the movie
// is checked, copied into the project folder under a staged name, and the copy
// is handed to the verified attachment. The chosen file is only ever read.

#include "projects/KavroVideoImportError.h"
#include "projects/ProjectStore.h"

#include "base/Async.h"
#include "base/Files.h"
#include "base/UserFolderCall.h"
#include "media/MediaProbe.h"
#include "projects/ProjectFiles.h"

#include <QtCore/QDir>
#include <QtCore/QPointer>

#include <exception>
#include <utility>

namespace kavro {

using Kind = ProjectStore::StoreError::Kind;

ProjectStore::VideoImportError::VideoImportError(Kind kind)
    : Error(text(kind))
    , m_kind(kind)
{
}

QString ProjectStore::VideoImportError::text(Kind kind)
{
    switch (kind) {
    case Kind::invalidVideo:
        break;
    }
    return QStringLiteral("Choose a playable video with a video track. The selected file has not been changed.");
}

QString videoImportNotAnsweringSentence(const QString& sourcePath)
{
    const QFileInfo source(sourcePath);
    QString folder = QFileInfo(source.absolutePath()).fileName();
    if (folder.isEmpty())
        folder = source.absolutePath();
    return QStringLiteral("The folder \u201C") + folder + QStringLiteral("\u201D holding \u201C") + source.fileName() +
           QStringLiteral("\u201D stopped answering, so the video was not imported. The selected file has not been "
                          "changed; try again once the folder answers.");
}

QString videoImportCopyExtension(const QString& sourcePath)
{
    const QString name = QFileInfo(sourcePath).fileName();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString extension = dot > 0 ? name.mid(dot + 1).toLower() : QString();
    if (extension == QLatin1String("mov") || extension == QLatin1String("mp4") || extension == QLatin1String("m4v"))
        return extension;
    return QStringLiteral("mov");
}

namespace {

// The folder the chosen movie is in: what its reads are calls into.
QString sourceFolder(const QString& source)
{
    return QFileInfo(source).absolutePath();
}

// Whether the movie is one a project can adopt: a finite positive duration, a
// video track and a first frame that decodes. Probe failures that say the
// movie is not one become `invalidVideo`; a file that could not be read
// keeps its own error. The probe reads the user's file: it is a call into
// the user's folder like the copy, given up only once its reading made no
// progress for the limit (or on Cancel), and then told as the folder that
// stopped answering.
QCoro::Task<void> checkPlayableMovie(QString path, CancellationToken cancellation,
                                     std::chrono::milliseconds stallLimit)
{
    try {
        QCoro::Task<void> probing =
            runInUserFolder(sourceFolder(path), [path]() { probePlayableMovieInUserFolder(path); }, cancellation, stallLimit);
        co_await std::move(probing);
    } catch (const MediaProbeError& error) {
        if (error.isUnplayableMovie() || error.kind() == MediaProbeError::Kind::notAMovie)
            throw ProjectStore::VideoImportError(ProjectStore::VideoImportError::Kind::invalidVideo);
        throw;
    }
}

} // namespace

QCoro::Task<void> ProjectStore::importVideo(QString source, QUuid projectID,
                                            std::optional<QString> expectedAccountID,
                                            CancellationToken cancellation)
{
    // Steps up to taking the key run without a suspension, so two imports can
    // never both pass the refusals.
    if (expectedAccountID && m_accountID != expectedAccountID)
        throw StoreError(Kind::accountChanged);
    {
        const qsizetype i = indexOf(projectID);
        if (!m_accountID || i < 0 || m_projects[i].originalFileName || m_projects[i].activeRecordingCaptureID
            || hasPendingOriginal(projectID) || !m_recordingAttachments.isEmpty() || !m_videoImports.isEmpty())
            throw StoreError(Kind::pendingRecordingExists);
    }
    if (source.isEmpty() || !QDir::isAbsolutePath(source))
        throw VideoImportError(VideoImportError::Kind::invalidVideo);

    const QString account = *m_accountID;
    const AttachmentKey key{account, projectID};
    const std::chrono::milliseconds stallLimit = m_userFolderStallLimit;
    beginVideoImport(key);

    QPointer<ProjectStore> self(this);
    // Known once the staged copy has a name; until then there is nothing to remove.
    QString copyPath;
    QString recordPath;
    // The account must be the one the import began under, and no recording
    // may have started for the project meanwhile (a vanished project is left
    // to the attachment, which refuses it).
    auto requireUnchanged = [&]() {
        if (!self || m_accountID != account)
            throw StoreError(Kind::accountChanged);
        const qsizetype i = indexOf(projectID);
        if (i >= 0 && m_projects[i].activeRecordingCaptureID)
            throw StoreError(Kind::accountChanged);
    };
    // Runs on every exit once the key is taken. The staged copy stays only
    // while a pending record names it as the source of a later retry.
    auto cleanUp = [&]() {
        if (!copyPath.isEmpty() && !pathExistsNoFollow(recordPath))
            removeFileIgnoringFailure(copyPath);
        if (self)
            endVideoImport(key);
    };

    try {
        // Each awaited task is built in a statement of its own: GCC 12 can
        // destroy temporaries of a co_await expression twice.
        QCoro::Task<void> checking = checkPlayableMovie(source, cancellation, stallLimit);
        co_await std::move(checking);
        cancellation.throwIfCancelled();
        requireUnchanged();

        // The attachment would refuse a project that vanished meanwhile;
        // refuse it before its folder is made again for nothing.
        if (indexOf(projectID) < 0)
            throw StoreError(Kind::recordingExists);
        const QString folder = projectFolder(projectID);
        // A project whose folder went missing can still import: the folder
        // is made again before the movie is staged in it.
        try {
            createFolders(folder);
        } catch (const FileError& e) {
            throw fileFailure(QStringLiteral("The video could not be copied into the project"), e);
        }
        copyPath = folder + QLatin1Char('/') + QLatin1String(kStagedImportPrefix) + uuidText(QUuid::createUuid())
            + QLatin1Char('.') + videoImportCopyExtension(source);
        recordPath = folder + QLatin1Char('/') + QLatin1String(kPendingOriginalFileName);

        // On a thread of its own: given up, it may still be writing the
        // staged copy after this import has ended, so it removes what it
        // wrote itself when it fails (as it does once it sees it was given up).
        QCoro::Task<void> copying = runInUserFolder(
            sourceFolder(source),
            [source, copyPath]() {
                try {
                    copyFileDurably(source, copyPath, namedForUser(QStringLiteral("The video"), source));
                } catch (...) {
                    removeFileIgnoringFailure(copyPath);
                    throw;
                }
            },
            cancellation, stallLimit);
        co_await std::move(copying);
        cancellation.throwIfCancelled();
        requireUnchanged();

        QCoro::Task<void> attaching = attachImportedOriginal(copyPath, projectID, cancellation);
        co_await std::move(attaching);
        removeFileIgnoringFailure(copyPath);
    } catch (const FolderNotAnsweringError&) {
        cleanUp();
        throw Error(videoImportNotAnsweringSentence(source));
    } catch (...) {
        cleanUp();
        throw;
    }
    cleanUp();
}

} // namespace kavro
