/*
 * Checks a camera original before it is counted as held. validatePlayableOriginal rejects an empty
 * regular file at once, then probes the file as a movie off the main thread and requires audio and
 * a positive duration. Only after that does it call measureOriginalFile, which takes the byte size
 * and SHA-256 on a worker thread. The two receipt helpers compare a receipt with such a
 * measurement and with the local capture's identity and movie path.
 */
#include "model/PlayableOriginal.h"

#include "base/Async.h"
#include "base/FileDigest.h"
#include "base/Files.h"
#include "media/MediaProbe.h"
#include "base/UuidText.h"
#include "model/KavroCameraError.h"
#include "protocol/VrelV2OriginalReceipt.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>

#include <QtCore/QFile>

#include <sys/stat.h>

#include <cerrno>

namespace kavro {

QString unplayableOriginalSentence()
{
    return QStringLiteral("The original must contain playable video and recorded audio.");
}

QString emptyOriginalSentence()
{
    return QStringLiteral("The camera original is empty.");
}

QCoro::Task<MeasuredOriginal> measureOriginalFile(QString path)
{
    return runOnWorker([path = std::move(path)]() {
        struct stat status {};
        // Only ENOENT maps to notFound; every other errno maps to failed, and the errno value is
        // kept in the error.
        if (::stat(QFile::encodeName(path).constData(), &status) != 0) {
            const int error = errno;
            throw FileError(error == ENOENT ? FileError::Kind::notFound : FileError::Kind::failed,
                            FileOperation::read, path, error);
        }
        // This size check is separate from the one in validatePlayableOriginal, so a direct call
        // also rejects an empty file.
        if (status.st_size < 1)
            throw KavroCameraError::message(emptyOriginalSentence());
        MeasuredOriginal measured;
        measured.bytes = static_cast<qint64>(status.st_size);
        measured.sha256 = fileSHA256Hex(path);
        return measured;
    });
}

QCoro::Task<MeasuredOriginal> validatePlayableOriginal(QString path)
{
    // An empty file is no movie either; say what is wrong with it rather
    // than that it does not play.
    struct stat status {};
    // This catches only a regular file of size 0. If stat fails, or the path is not a regular
    // file, the probe below decides which error is reported.
    if (::stat(QFile::encodeName(path).constData(), &status) == 0 && S_ISREG(status.st_mode) && status.st_size < 1)
        throw KavroCameraError::message(emptyOriginalSentence());
    MediaProbeResult probe;
    try {
        auto probing = probePlayableMovieOffMain(path);
        probe = co_await probing;
    } catch (const MediaProbeError& error) {
        if (error.isUnplayableMovie())
            throw KavroCameraError::message(unplayableOriginalSentence());
        // Probe errors other than an unplayable movie are rethrown unchanged, so a missing or
        // unreadable file keeps its own error.
        throw;
    }
    // Writing the test as !(duration > 0) also rejects a NaN duration, because every comparison
    // with NaN is false.
    if (!probe.hasAudio() || !(probe.duration > 0))
        throw KavroCameraError::message(unplayableOriginalSentence());
    auto measuring = measureOriginalFile(std::move(path));
    MeasuredOriginal measured = co_await measuring;
    co_return measured;
}

bool receiptMatchesFile(const VrelV2OriginalReceipt& receipt, const MeasuredOriginal& measured)
{
    return receipt.bytes == measured.bytes && receipt.sha256 == measured.sha256;
}

bool receiptNamesLocalCapture(const VrelV2OriginalReceipt& receipt, const QUuid& captureID, const QString& movie)
{
    // Both paths are made absolute and cleaned, so "/a/./b" and "/a/b" compare equal, and a
    // relative path is resolved against the current directory.
    const auto clean = [](const QString& path) { return QDir::cleanPath(QFileInfo(path).absoluteFilePath()); };
    // sourceObjectID must equal the upper-case text of the same UUID. A receipt without localURL
    // never names the capture.
    return receipt.captureID == captureID && receipt.sourceObjectID == uuidUpperString(captureID) && receipt.localURL
        && clean(*receipt.localURL) == clean(movie);
}

} // namespace kavro
