/*
 * Keeps speech models in one store folder, each in a subfolder named by its manifest, and accepts
 * a model only when a JSON marker in that subfolder matches the manifest file by file. download
 * fetches each file over HTTPS into a fresh staging folder, hashing it as it arrives, writes the
 * marker, then renames the staging folder to the model's name. adoptPlacedModel does the same for
 * files a user put straight into the store folder: it hard-links or copies them into staging and
 * hashes them on a worker. installedModel is the read side: it checks the marker and the file
 * sizes without rehashing, and hands back the recorded SHA-256 of each file for the engine to
 * compare with what it reads. The set m_ownStaging ties newStaging, sweepStaging and StagingGuard
 * together, so leftover staging folders are removed while ones still in use are not.
 */
#include "transcription/LocalSpeechModelStore.h"

#include "base/Async.h"
#include "base/Crypto.h"
#include "base/DigestHasher.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/UuidText.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QLocale>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <qcoro/qcoronetworkreply.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace kavro {

// Takes the user-facing message from sentence(kind); `underlying` carries the lower-level detail
// separately.
LocalSpeechModelError::LocalSpeechModelError(Kind kind, QString underlying)
    : LocalSpeechModelError(kind, sentence(kind), std::move(underlying))
{
}

LocalSpeechModelError::LocalSpeechModelError(Kind kind, QString message, QString underlying)
    : Error(std::move(message), QStringLiteral("KavroVrel.LocalSpeechModel"), std::move(underlying))
    , m_kind(kind)
{
}

// Gives one fixed sentence per kind; a value outside the enum gets an empty message.
QString LocalSpeechModelError::sentence(Kind kind)
{
    switch (kind) {
    case Kind::invalidManifest:
        return QStringLiteral("The local speech model's description is not usable.");
    case Kind::transferFailed:
        return QStringLiteral("The local speech model could not be downloaded.");
    case Kind::wrongSize:
        return QStringLiteral("The downloaded local speech model does not have the expected size.");
    case Kind::wrongDigest:
        return QStringLiteral("The downloaded local speech model is not the expected file.");
    case Kind::placedWrongSize:
        return QStringLiteral("The speech model file placed by hand does not have the expected size.");
    case Kind::placedWrongDigest:
        return QStringLiteral("The speech model file placed by hand is not the expected file.");
    case Kind::placedNotAFile:
        return QStringLiteral("The speech model placed by hand is not a regular file.");
    case Kind::installedDamaged:
        return QStringLiteral("The local speech model on this computer is damaged.");
    }
    return {};
}

namespace {

// Stored in every marker; installedModel treats a marker with any other version as no model, so
// raising this makes every installed model count as absent.
constexpr qint64 markerVersion = 1;
// Upper bound handed to readSmallFile when a marker is read, so a huge file in the marker's place
// is not taken whole.
constexpr qint64 maximumMarkerBytes = 65536;

// Text stored in the marker's pinnedAlgorithm; installedModel compares against this same
// function's result, so writing and checking must both use it.
const char* algorithmText(SpeechModelFile::DigestAlgorithm algorithm)
{
    return algorithm == SpeechModelFile::DigestAlgorithm::sha1 ? "sha1" : "sha256";
}

// What the marker records of one verified file.
struct MarkerFile {
    QString name;
    qint64 byteCount = 0;
    QString pinnedAlgorithm;
    // Copied from the manifest, so after the pin changes, the recorded digest no longer matches
    // and the model counts as absent.
    QString pinnedDigest;
    // SHA-256 of the bytes that passed verification; installedModel hands it out in
    // InstalledSpeechModel::sha256.
    QString sha256;

    // The key names here and in toJson must stay identical, or a written marker no longer reads
    // back and the model counts as absent.
    static MarkerFile fromJson(const JsonReader& json)
    {
        return {json.read<QString>("name"), json.read<qint64>("byteCount"), json.read<QString>("pinnedAlgorithm"),
                json.read<QString>("pinnedDigest"), json.read<QString>("sha256")};
    }
    void toJson(JsonWriter& json) const
    {
        json.write("name", name);
        json.write("byteCount", byteCount);
        json.write("pinnedAlgorithm", pinnedAlgorithm);
        json.write("pinnedDigest", pinnedDigest);
        json.write("sha256", sha256);
    }
};

struct Marker {
    qint64 version = markerVersion;
    // Kept in manifest order; installedModel compares entries with the manifest by position, so a
    // reordered manifest does not match.
    QList<MarkerFile> files;

    static Marker fromJson(const JsonReader& json)
    {
        return {json.read<qint64>("version"), json.read<QList<MarkerFile>>("files")};
    }
    void toJson(JsonWriter& json) const
    {
        json.write("version", version);
        json.write("files", files);
    }
};

// Requires the exact length and only 0-9 and a-f, so uppercase hex is rejected; a SHA-1 digest,
// for example, must be exactly 40 such characters.
bool isLowercaseHex(const QString& text, qsizetype length)
{
    if (text.size() != length)
        return false;
    for (const QChar c : text) {
        if (!((c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f')))
            return false;
    }
    return true;
}

qsizetype digestLength(SpeechModelFile::DigestAlgorithm algorithm)
{
    // Hex length of each digest: 20 bytes for SHA-1, 32 for SHA-256, two characters per byte.
    return algorithm == SpeechModelFile::DigestAlgorithm::sha1 ? 40 : 64;
}

// The item at `path` itself (a link is not followed).
std::optional<struct stat> itemStatus(const QString& path)
{
    // lstat reports a symbolic link as itself, so S_ISDIR and S_ISREG are false for a link even
    // when its target would pass; any failure, such as a missing item, gives nullopt.
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return status;
}

[[noreturn]] void invalidManifest(const QString& what)
{
    // `what` names the part of the manifest that failed and becomes the error's underlying detail.
    throw LocalSpeechModelError(LocalSpeechModelError::Kind::invalidManifest, what);
}

QString algorithmName(SpeechModelFile::DigestAlgorithm algorithm)
{
    return algorithm == SpeechModelFile::DigestAlgorithm::sha1 ? QStringLiteral("SHA-1") : QStringLiteral("SHA-256");
}

QString byteCountText(qint64 bytes)
{
    // Uses English digit grouping whatever the user's locale, so 1234567 becomes 1,234,567.
    return QLocale(QLocale::English).toString(bytes);
}

// Why a transfer failed, in words a user can act on.
QString transferReason(const QNetworkReply& reply)
{
    const QString host = reply.url().host();
    // This is zero when the reply carries no HTTP status.
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Connection failures name the host. NoError and the default branch fall through to the HTTP
    // sentence when a status arrived, so a 404 gives "<host> refused the download (HTTP 404)".
    switch (reply.error()) {
    case QNetworkReply::NoError:
        break;
    case QNetworkReply::ConnectionRefusedError:
        return host + QStringLiteral(" refused the connection");
    case QNetworkReply::RemoteHostClosedError:
        return host + QStringLiteral(" closed the connection");
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::TimeoutError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
    case QNetworkReply::ProxyConnectionRefusedError:
    case QNetworkReply::ProxyConnectionClosedError:
    case QNetworkReply::ProxyNotFoundError:
    case QNetworkReply::ProxyTimeoutError:
    case QNetworkReply::ProxyAuthenticationRequiredError:
    case QNetworkReply::UnknownProxyError:
        return QStringLiteral("no connection to ") + host;
    case QNetworkReply::SslHandshakeFailedError:
        return QStringLiteral("the secure connection to ") + host + QStringLiteral(" could not be verified");
    case QNetworkReply::InsecureRedirectError:
        return QStringLiteral("the download was redirected to an address that is not secure");
    case QNetworkReply::TooManyRedirectsError:
        return QStringLiteral("the download was redirected too many times");
    default:
        if (status > 0)
            break;
        return QStringLiteral("the transfer from ") + host + QStringLiteral(" failed");
    }
    return host + QStringLiteral(" refused the download (HTTP %1)").arg(status);
}

// Openings of every download failure and placement refusal message; the reason and the advice
// follow.
const QString downloadFailedStart = QStringLiteral("The local speech model could not be downloaded: ");
const QString placedRefusedStart = QStringLiteral("The speech model file placed by hand was not used: ");

// What one file hashed to.
struct HashedFile {
    qint64 byteCount = 0;
    QString pinnedDigest;
    QString sha256;
};

// Reads a whole file in pieces, hashing it with the pinned algorithm and
// SHA-256, and flushes it to disk. Blocking.
HashedFile hashFile(const QString& path, SpeechModelFile::DigestAlgorithm algorithm,
                    const CancellationToken& cancellation)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw FileError(FileError::Kind::failed, FileOperation::read, path);
    DigestHasher pinned(algorithm == SpeechModelFile::DigestAlgorithm::sha1 ? DigestAlgorithm::sha1
                                                                            : DigestAlgorithm::sha256);
    DigestHasher sha256(DigestAlgorithm::sha256);
    // One 1 MiB buffer is reused for every read, so memory stays flat however large the model.
    QByteArray piece(1 << 20, Qt::Uninitialized);
    HashedFile hashed;
    for (;;) {
        // Checked before each piece, so a cancellation stops hashing within one more megabyte.
        cancellation.throwIfCancelled();
        const qint64 read = file.read(piece.data(), piece.size());
        if (read < 0)
            throw FileError(FileError::Kind::failed, FileOperation::read, path);
        if (read == 0)
            break;
        pinned.update(piece.constData(), read);
        sha256.update(piece.constData(), read);
        // Counts what was actually read; the caller compares this with the pinned size, because
        // the file may change after its size was first checked.
        hashed.byteCount += read;
    }
    // Syncs the staged file to disk before its digests are trusted; a failure throws with errno.
    if (::fsync(file.handle()) != 0)
        throw FileError(FileError::Kind::failed, FileOperation::sync, path, errno);
    hashed.pinnedDigest = lowercaseHex(pinned.finalize());
    hashed.sha256 = lowercaseHex(sha256.finalize());
    return hashed;
}

} // namespace

// The folder path is normalised once, so every path built as m_folder + '/' + name has one form;
// m_ownStaging and sweepStaging compare such paths as text.
LocalSpeechModelStore::LocalSpeechModelStore(QString folder, QSslConfiguration tls)
    : m_folder(QDir::cleanPath(std::move(folder)))
    , m_tls(std::move(tls))
{
}

LocalSpeechModelStore::~LocalSpeechModelStore() = default;

// Throws invalidManifest at the first problem found. installedModel, discardInstalled, download
// and adoptPlacedModel call it before touching the disk.
void LocalSpeechModelStore::checkManifest(const SpeechModelManifest& manifest)
{
    // The folder name must be one accepted path component that does not start with a dot, so it
    // stays a visible direct child of the store.
    if (!isSafePathComponent(manifest.folderName) || manifest.folderName.startsWith(u'.'))
        invalidManifest(QStringLiteral("folder name"));
    QSet<QString> names;
    for (const SpeechModelFile& file : manifest.files) {
        // A file may not take the marker's name or repeat another file's name, because either
        // would collide with another file in staging.
        if (!isSafePathComponent(file.name) || file.name == QLatin1String(speechModelMarkerName)
            || names.contains(file.name))
            invalidManifest(QStringLiteral("file name"));
        names.insert(file.name);
        // A zero or negative size is refused; downloadFile uses the size as the cap on the body.
        if (file.byteCount <= 0)
            invalidManifest(QStringLiteral("size of %1").arg(file.name));
        if (!isLowercaseHex(file.digest, digestLength(file.algorithm)))
            invalidManifest(QStringLiteral("digest of %1").arg(file.name));
        // Only https addresses with a host pass; downloadFile checks again that the last redirect
        // still ended on https.
        if (!file.url.isValid() || file.url.scheme() != QLatin1String("https") || file.url.host().isEmpty())
            invalidManifest(QStringLiteral("address of %1").arg(file.name));
    }
}

// Answers nullopt, never an error, for any model that is absent or does not match; only a bad
// manifest or a cancellation throws. Files are not rehashed: their sizes and the marker are
// checked, and the recorded SHA-256 is passed on.
std::optional<InstalledSpeechModel> LocalSpeechModelStore::installedModel(const SpeechModelManifest& manifest,
                                                                          const CancellationToken& cancellation) const
{
    checkManifest(manifest);
    cancellation.throwIfCancelled();
    const QString folder = m_folder + u'/' + manifest.folderName;
    const auto folderStatus = itemStatus(folder);
    // A link bearing the model folder's name is not a directory to lstat, so it counts as no
    // model.
    if (!folderStatus || !S_ISDIR(folderStatus->st_mode))
        return std::nullopt;

    Marker marker;
    try {
        // A missing, oversized or unreadable marker, or one that does not decode, throws an Error
        // and counts as no model.
        marker = JsonReader::decode<Marker>(
            readSmallFile(folder + u'/' + QLatin1String(speechModelMarkerName), maximumMarkerBytes));
    } catch (const Error&) {
        return std::nullopt;
    }
    if (marker.version != markerVersion || marker.files.size() != manifest.files.size())
        return std::nullopt;

    InstalledSpeechModel installed{folder, {}};
    for (qsizetype i = 0; i < manifest.files.size(); ++i) {
        cancellation.throwIfCancelled();
        const SpeechModelFile& pinned = manifest.files[i];
        const MarkerFile& recorded = marker.files[i];
        // Every field must equal the manifest entry at the same index, and the recorded SHA-256
        // must be well-formed; a marker written for a different pinned digest, for example, is
        // rejected.
        if (recorded.name != pinned.name || recorded.byteCount != pinned.byteCount
            || recorded.pinnedAlgorithm != QLatin1String(algorithmText(pinned.algorithm))
            || recorded.pinnedDigest != pinned.digest || !isLowercaseSHA256Hex(recorded.sha256))
            return std::nullopt;
        const auto status = itemStatus(folder + u'/' + pinned.name);
        // The file itself must be a regular file of the pinned size; a link or a truncated file
        // makes the model absent.
        if (!status || !S_ISREG(status->st_mode) || status->st_size != pinned.byteCount)
            return std::nullopt;
        installed.sha256.insert(pinned.name, recorded.sha256);
    }
    return installed;
}

// Removes staging folders left by earlier runs; download and adoptPlacedModel call it before
// making their own.
void LocalSpeechModelStore::sweepStaging()
{
    const QStringList names = QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                       | QDir::NoDotAndDotDot);
    const QString prefix = QLatin1String(speechModelStagingPrefix);
    for (const QString& name : names) {
        const QString path = m_folder + u'/' + name;
        // Only the prefix plus a 36-character UUID text, not held by this store, is a candidate;
        // anything else in the store folder, such as a placed model file, is left alone.
        if (!name.startsWith(prefix) || name.size() != prefix.size() + 36 || !isUuidText(name.mid(prefix.size()))
            || m_ownStaging.contains(path))
            continue;
        const auto status = itemStatus(path);
        // Only real folders are removed; a link with a staging-style name is skipped.
        if (!status || !S_ISDIR(status->st_mode))
            continue;
        try {
            removeTree(path);
        } catch (const Error&) {
            // A leftover only wastes space; the next download tries again.
        }
    }
}

// Streams one file into staging, hashing it with the pinned algorithm and SHA-256 as it arrives.
// Returns the SHA-256 once size, status, scheme and pinned digest all check out; `received` gets
// the running byte count and finally -1.
QCoro::Task<QString> LocalSpeechModelStore::downloadFile(SpeechModelFile file, QString staging, QString advice,
                                                      std::function<void(qint64)> received,
                                                      CancellationToken cancellation)
{
    QFile output(staging + u'/' + file.name);
    // NewOnly makes open fail if the name already exists, so an existing file is never appended to
    // or reused.
    if (!output.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw FileError(FileError::Kind::failed, FileOperation::write, output.fileName());

    // Created on first use and kept for later downloads by this store.
    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(file.url);
    request.setSslConfiguration(m_tls);
    // Redirects may not step down from https, and their number is capped by
    // speechModelMaximumRedirects.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(speechModelMaximumRedirects);
    // AlwaysNetwork bypasses any cached copy, so the bytes hashed are the server's.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    // Uses deleteLater rather than delete because the reply may still be delivering signals when
    // this frame ends; the deleter runs on every exit, throws included.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(m_network->get(request),
                                                                     [](QNetworkReply* r) { r->deleteLater(); });

    DigestHasher pinnedHasher(file.algorithm == SpeechModelFile::DigestAlgorithm::sha1 ? DigestAlgorithm::sha1
                                                                                        : DigestAlgorithm::sha256);
    DigestHasher sha256Hasher(DigestAlgorithm::sha256);
    qint64 written = 0;
    // consume sets `failure` when the body exceeds the pinned size and `writeFailed` when writing
    // to disk fails; either one makes later calls abort.
    std::optional<LocalSpeechModelError::Kind> failure;
    bool writeFailed = false;
    QNetworkReply* const replyPointer = reply.get();

    // Reads what arrived; a body longer than the pinned size is cut off at once,
    // so a hostile server cannot fill the disk.
    const auto consume = [&] {
        // Aborts rather than reads once anything has gone wrong, so no byte is written after a
        // failure or cancellation.
        if (failure || writeFailed || cancellation.isCancelled()) {
            replyPointer->abort();
            return;
        }
        const QByteArray data = replyPointer->readAll();
        if (data.isEmpty())
            return;
        // For example, with a pinned size of 1,000 bytes, 900 already written and 200 arriving,
        // 1,100 exceeds the pin and the transfer is aborted.
        if (written + data.size() > file.byteCount) {
            failure = LocalSpeechModelError::Kind::wrongSize;
            replyPointer->abort();
            return;
        }
        // A nonzero answer from FileSystemFaults::check is treated like a short write.
        if (FileSystemFaults::check(FileOperation::write, output.fileName()) != 0
            || output.write(data) != data.size()) {
            writeFailed = true;
            replyPointer->abort();
            return;
        }
        pinnedHasher.update(data);
        sha256Hasher.update(data);
        written += data.size();
        // Reports the running total for this file only; download adds the files already finished.
        received(written);
    };
    // The reply is the context object, so the connection goes away with the reply.
    QObject::connect(replyPointer, &QNetworkReply::readyRead, replyPointer, consume);
    // A stalled connection still notices a cancellation.
    QTimer cancelPoll;
    QObject::connect(&cancelPoll, &QTimer::timeout, replyPointer, [&] {
        if (cancellation.isCancelled())
            replyPointer->abort();
    });
    // Polls every 50 ms while waiting, because readyRead never fires on a stalled transfer.
    cancelPoll.start(50);

    // A reply that has already finished is not awaited.
    if (!replyPointer->isFinished()) {
        auto finishing = qCoro(replyPointer).waitForFinished();
        co_await finishing;
    }
    cancelPoll.stop();
    // No more readyRead calls after this; the final consume below drains whatever was buffered
    // when the reply finished.
    QObject::disconnect(replyPointer, nullptr, nullptr, nullptr);
    // Drains only after a clean finish, so a failed transfer never adds bytes.
    if (!failure && !writeFailed && !cancellation.isCancelled() && replyPointer->error() == QNetworkReply::NoError)
        consume();

    // Checks run in a fixed order: cancellation, disk write, oversized body, network error, HTTP
    // status and scheme, short body, digest; the first one found is reported.
    cancellation.throwIfCancelled();
    if (writeFailed)
        throw FileError(FileError::Kind::failed, FileOperation::write, output.fileName(), EIO);
    // Every failure says why, and how to do without the download.
    const auto fail = [&](LocalSpeechModelError::Kind kind, const QString& reason, const QString& underlying) {
        return LocalSpeechModelError(kind, downloadFailedStart + reason + QStringLiteral(". ") + advice, underlying);
    };
    const QString host = file.url.host();
    const auto wrongSize = [&] {
        return fail(LocalSpeechModelError::Kind::wrongSize,
                    QStringLiteral("the file received from ") + host + QStringLiteral(" does not have the expected size"),
                    {});
    };
    if (failure)
        throw wrongSize();
    if (replyPointer->error() != QNetworkReply::NoError)
        throw fail(LocalSpeechModelError::Kind::transferFailed, transferReason(*replyPointer),
                   replyPointer->errorString());
    const int status = replyPointer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Only status 200 is accepted, so 206 partial content, for example, is refused; the final
    // address after redirects must still be https.
    if (status != 200 || replyPointer->url().scheme() != QLatin1String("https"))
        throw fail(LocalSpeechModelError::Kind::transferFailed,
                   host + QStringLiteral(" refused the download (HTTP %1)").arg(status),
                   QStringLiteral("HTTP status %1").arg(status));
    // A body shorter than the pin, such as one the server cut off, ends here.
    if (written != file.byteCount)
        throw wrongSize();
    // The pinned digest decides acceptance; the SHA-256 only goes to the marker.
    if (lowercaseHex(pinnedHasher.finalize()) != file.digest)
        throw fail(LocalSpeechModelError::Kind::wrongDigest,
                   QStringLiteral("the file received from ") + host + QStringLiteral(" does not match its ")
                       + algorithmName(file.algorithm) + QStringLiteral(" checksum"),
                   {});

    // Data reaches the disk before the marker is written and the folder renamed.
    if (!output.flush() || ::fsync(output.handle()) != 0)
        throw FileError(FileError::Kind::failed, FileOperation::sync, output.fileName(), errno);
    output.close();
    if (stepHook)
        stepHook("file");
    // Tells download the file is complete, so its full pinned size is added to the finished total.
    received(-1);
    // The SHA-256 of what was verified goes to the marker.
    QString sha256 = lowercaseHex(sha256Hasher.finalize());
    co_return sha256;
}

// Rounds for messages. 487,000,000 bytes is 487 MB, at least 100, so round(48.7) * 10 gives "about
// 490 MB". 1,234,567,890 bytes is 1.23 GB, below 10, so it gives "about 1.2 GB". 3,000 bytes gives
// 3.0, shown as "about 3 kB". Below 1,000 the exact count is written, such as "999 bytes".
QString LocalSpeechModelStore::approximateSize(qint64 bytes)
{
    // Negative counts are treated as zero when the unit is chosen.
    const double value = double(std::max<qint64>(bytes, 0));
    const auto rounded = [](double amount) {
        // Two significant digits from 10 on, one decimal below.
        if (amount >= 100)
            return QString::number(std::round(amount / 10) * 10, 'f', 0);
        if (amount >= 10)
            return QString::number(std::round(amount), 'f', 0);
        return QString::number(std::round(amount * 10) / 10, 'f', 1).remove(QStringLiteral(".0"));
    };
    if (value >= 1e9)
        return QStringLiteral("about ") + rounded(value / 1e9) + QStringLiteral(" GB");
    if (value >= 1e6)
        return QStringLiteral("about ") + rounded(value / 1e6) + QStringLiteral(" MB");
    if (value >= 1e3)
        return QStringLiteral("about ") + rounded(value / 1e3) + QStringLiteral(" kB");
    return byteCountText(bytes) + (bytes == 1 ? QStringLiteral(" byte") : QStringLiteral(" bytes"));
}

// checkManifest runs first, so the removed path is always one checked component below the store
// folder.
void LocalSpeechModelStore::discardInstalled(const SpeechModelManifest& manifest) const
{
    checkManifest(manifest);
    removeTree(m_folder + u'/' + manifest.folderName);
}

// Lists sizes and addresses for installing by hand; download appends this to every failure reason.
// One file reads "The model is about 490 MB. To install it by hand, download NAME from ADDRESS and
// put it in" the store folder.
QString LocalSpeechModelStore::placementAdvice(const SpeechModelManifest& manifest) const
{
    qint64 total = 0;
    QStringList sources;
    for (const SpeechModelFile& file : manifest.files) {
        total += file.byteCount;
        sources.append(file.name + QStringLiteral(" from ") + file.url.toString(QUrl::FullyEncoded));
    }
    const bool one = manifest.files.size() == 1;
    return QStringLiteral("The model is ") + approximateSize(total) + QStringLiteral(". To install it by hand, download ")
           + (one ? sources.constFirst() : QStringLiteral("its files (") + sources.join(QStringLiteral(", ")) + u')')
           + (one ? QStringLiteral(" and put it in ") : QStringLiteral(" and put them in ")) + m_folder
           + u'.';
}

// The UUID makes the name unique, and mkdir fails rather than reuse an existing folder. The path
// goes into m_ownStaging, so sweepStaging leaves it alone while it is in use.
QString LocalSpeechModelStore::newStaging()
{
    const QString staging = m_folder + u'/' + QLatin1String(speechModelStagingPrefix)
                            + uuidUpperString(QUuid::createUuid());
    if (!QDir().mkdir(staging))
        throw FileError(FileError::Kind::failed, FileOperation::createFolder, staging);
    m_ownStaging.insert(staging);
    return staging;
}

// Moves a complete staging folder into place under the model's name, then reads it back through
// installedModel.
InstalledSpeechModel LocalSpeechModelStore::installStaging(const QString& staging,
                                                           const SpeechModelManifest& manifest,
                                                           const CancellationToken& cancellation)
{
    const QString target = m_folder + u'/' + manifest.folderName;
    try {
        renameNoReplace(staging, target);
    } catch (const FileError& error) {
        if (error.kind() != FileError::Kind::alreadyExists)
            throw;
        // Something else holds the exact name: a model installed meanwhile is
        // used; anything else (a link, a broken folder) is moved out of the way.
        if (auto installed = installedModel(manifest, cancellation))
            return *installed;
        // A leftover that fails installedModel is removed and the rename is tried once more; a
        // second failure throws.
        removeTree(target);
        renameNoReplace(staging, target);
    }
    if (stepHook)
        stepHook("installed");
    // Reads back the marker just written, so the answer matches what installedModel will report
    // later.
    auto installed = installedModel(manifest, cancellation);
    if (!installed)
        throw LocalSpeechModelError(LocalSpeechModelError::Kind::wrongSize);
    return *installed;
}

namespace {

// Whatever way an installation ends, nothing of its staging folder stays.
struct StagingGuard {
    QString path;
    QSet<QString>& owned;
    // Runs on every exit of download and adoptPlacedModel, including throws and cancellation.
    // After a successful rename the staging path no longer exists, and any error during removal is
    // swallowed.
    ~StagingGuard()
    {
        try {
            removeTree(path);
        } catch (const Error&) {
        }
        // Dropped from the owned set even when removal failed, so a later sweep can clean the
        // folder up.
        owned.remove(path);
    }
};

} // namespace

// Progress runs from 0 to 1 over the summed pinned sizes of all files.
QCoro::Task<InstalledSpeechModel> LocalSpeechModelStore::download(SpeechModelManifest manifest,
                                                                 std::function<void(double)> progress,
                                                                 CancellationToken cancellation)
{
    checkManifest(manifest);
    cancellation.throwIfCancelled();
    createFolder(m_folder);
    // Clears staging left by earlier runs before this run makes its own.
    sweepStaging();

    const QString staging = newStaging();
    StagingGuard guard{staging, m_ownStaging};
    // Built once and appended to every download failure message.
    const QString advice = placementAdvice(manifest);

    qint64 total = 0;
    for (const SpeechModelFile& file : manifest.files)
        total += file.byteCount;
    qint64 done = 0;
    Marker marker;
    for (const SpeechModelFile& file : manifest.files) {
        // For files of 100 and 300 bytes, done is 100 after the first; 150 bytes into the second,
        // progress is (100 + 150) / 400 = 0.625. Nothing is reported when the total is zero.
        const auto received = [&, fileBytes = file.byteCount](qint64 bytes) {
            if (bytes < 0) {
                done += fileBytes;
                return;
            }
            if (progress && total > 0)
                progress(double(done + bytes) / double(total));
        };
        // Files are fetched one after another in manifest order, which also becomes the marker's
        // order.
        auto fetching = downloadFile(file, staging, advice, received, cancellation);
        const QString recordedSha256 = co_await fetching;
        marker.files.append({file.name, file.byteCount, QLatin1String(algorithmText(file.algorithm)), file.digest,
                             recordedSha256});
    }
    if (stepHook)
        stepHook("files");
    cancellation.throwIfCancelled();
    // The marker is written only after every file is verified, and the folder takes its final name
    // only after that, so a folder under the model's name always comes with its marker.
    writeFileAtomically(staging + u'/' + QLatin1String(speechModelMarkerName), JsonWriter::encode(marker));
    if (stepHook)
        stepHook("marker");
    InstalledSpeechModel installed = installStaging(staging, manifest, cancellation);
    co_return installed;
}

// Adopts model files a user put directly into the store folder. Returns nullopt when the manifest
// has no files or any file is absent, so a partial placement is ignored; a file that is present
// but unusable throws a placed* error with advice.
QCoro::Task<std::optional<InstalledSpeechModel>> LocalSpeechModelStore::adoptPlacedModel(
    SpeechModelManifest manifest, CancellationToken cancellation)
{
    checkManifest(manifest);
    cancellation.throwIfCancelled();
    if (manifest.files.isEmpty())
        co_return std::nullopt;
    // Only a whole model counts as placed.
    for (const SpeechModelFile& file : manifest.files) {
        // Any item of that name counts as present here, a link included; the checks below then
        // refuse it.
        if (!itemStatus(m_folder + u'/' + file.name))
            co_return std::nullopt;
    }

    qint64 total = 0;
    for (const SpeechModelFile& file : manifest.files)
        total += file.byteCount;
    const auto refuse = [&](LocalSpeechModelError::Kind kind, const SpeechModelFile& file, const QString& what) {
        return LocalSpeechModelError(kind,
                                     placedRefusedStart + m_folder + u'/' + file.name + u' ' + what
                                         + QStringLiteral(". Replace it with ") + file.name + QStringLiteral(" from ")
                                         + file.url.toString(QUrl::FullyEncoded)
                                         + QStringLiteral(", or remove it to download the model (")
                                         + approximateSize(total) + QStringLiteral(")."),
                                     {});
    };
    const auto sizeMismatch = [&](const SpeechModelFile& file, qint64 size) {
        return refuse(LocalSpeechModelError::Kind::placedWrongSize, file,
                      QStringLiteral("has ") + byteCountText(size) + QStringLiteral(" bytes, but the model file has ")
                          + byteCountText(file.byteCount));
    };
    // Links are never followed: the model is what lies in this folder.
    for (const SpeechModelFile& file : manifest.files) {
        const auto status = itemStatus(m_folder + u'/' + file.name);
        if (!status || !S_ISREG(status->st_mode))
            throw refuse(LocalSpeechModelError::Kind::placedNotAFile, file,
                         QStringLiteral("is not a regular file (a link or a folder is not used)"));
        // The cheap size check runs before anything is linked or hashed.
        if (status->st_size != file.byteCount)
            throw sizeMismatch(file, status->st_size);
    }

    sweepStaging();
    const QString staging = newStaging();
    StagingGuard guard{staging, m_ownStaging};
    // The files are hashed under names only this store uses, so what is
    // verified is what gets installed; the placed names stay until the model
    // is installed, so a crash loses nothing the user put there.
    QList<ino_t> linked;
    for (const SpeechModelFile& file : manifest.files) {
        const QString placed = m_folder + u'/' + file.name;
        const QString staged = staging + u'/' + file.name;
        // A hard link gives staging the same file under a name only this store uses, so replacing
        // the placed name later does not change the staged bytes that get hashed.
        if (::link(QFile::encodeName(placed).constData(), QFile::encodeName(staged).constData()) != 0) {
            // A file system without hard links gets a copy.
            if (!QFile::copy(placed, staged))
                throw FileError(FileError::Kind::failed, FileOperation::write, staged);
        }
        const auto status = itemStatus(staged);
        // Records the staged name's inode, used after installation to tell whether the placed name
        // is still that file. A copy has its own inode, so its placed original is never removed; 0
        // when lstat failed.
        linked.append(status ? status->st_ino : 0);
    }
    if (stepHook)
        stepHook("placed");

    const QList<SpeechModelFile> files = manifest.files;
    // Captures copies of staging, files and cancellation, so the worker touches none of the
    // coroutine's locals.
    auto hashing = runOnWorker([staging, files, cancellation] {
        QList<HashedFile> hashed;
        for (const SpeechModelFile& file : files)
            hashed.append(hashFile(staging + u'/' + file.name, file.algorithm, cancellation));
        return hashed;
    });
    const QList<HashedFile> hashed = co_await hashing;
    // A cancellation during hashing is honoured before anything is recorded.
    cancellation.throwIfCancelled();

    Marker marker;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const SpeechModelFile& file = files[i];
        // Checks the hashed length again, since the file may have changed after the size check
        // above.
        if (hashed[i].byteCount != file.byteCount)
            throw sizeMismatch(file, hashed[i].byteCount);
        if (hashed[i].pinnedDigest != file.digest)
            throw refuse(LocalSpeechModelError::Kind::placedWrongDigest, file,
                         QStringLiteral("does not match the model file's ") + algorithmName(file.algorithm)
                             + QStringLiteral(" checksum"));
        // Records the SHA-256 taken in the same read that matched the pinned digest.
        marker.files.append({file.name, file.byteCount, QLatin1String(algorithmText(file.algorithm)), file.digest,
                             hashed[i].sha256});
    }
    writeFileAtomically(staging + u'/' + QLatin1String(speechModelMarkerName), JsonWriter::encode(marker));
    if (stepHook)
        stepHook("marker");
    // Installation happens before any placed name is removed, so a crash up to here leaves the
    // user's files where they were.
    InstalledSpeechModel installed = installStaging(staging, manifest, cancellation);

    // The placed names go once the model is installed, but only where they
    // still name the file that was verified.
    for (qsizetype i = 0; i < files.size(); ++i) {
        const QString placed = m_folder + u'/' + files[i].name;
        const auto status = itemStatus(placed);
        // Only a regular file with the inode recorded at linking is removed, so a different file
        // the user put back under the same name in the meantime is kept.
        if (status && S_ISREG(status->st_mode) && status->st_ino == linked[i]) {
            try {
                removeFile(placed);
            } catch (const Error&) {
                // Only a second name of the installed file stays.
            }
        }
    }
    if (stepHook)
        stepHook("adopted");
    co_return std::optional<InstalledSpeechModel>(installed);
}

} // namespace kavro
