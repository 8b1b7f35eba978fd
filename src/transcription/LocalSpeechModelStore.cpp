#include "transcription/LocalSpeechModelStore.h"

#include "base/Crypto.h"
#include "base/DigestHasher.h"
#include "base/Files.h"
#include "base/Json.h"
#include "base/UuidText.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>
#include <qcoro/qcoronetworkreply.h>

#include <sys/stat.h>
#include <unistd.h>

namespace kavro {

LocalSpeechModelError::LocalSpeechModelError(Kind kind, QString underlying)
    : Error(sentence(kind), QStringLiteral("KavroVrel.LocalSpeechModel"), std::move(underlying))
    , m_kind(kind)
{
}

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
    }
    return {};
}

namespace {

constexpr qint64 markerVersion = 1;
constexpr qint64 maximumMarkerBytes = 65536;

const char* algorithmText(SpeechModelFile::DigestAlgorithm algorithm)
{
    return algorithm == SpeechModelFile::DigestAlgorithm::sha1 ? "sha1" : "sha256";
}

// What the marker records of one verified file.
struct MarkerFile {
    QString name;
    qint64 byteCount = 0;
    QString pinnedAlgorithm;
    QString pinnedDigest;
    QString sha256;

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
    return algorithm == SpeechModelFile::DigestAlgorithm::sha1 ? 40 : 64;
}

// The item at `path` itself (a link is not followed).
std::optional<struct stat> itemStatus(const QString& path)
{
    struct stat status {};
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0)
        return std::nullopt;
    return status;
}

[[noreturn]] void invalidManifest(const QString& what)
{
    throw LocalSpeechModelError(LocalSpeechModelError::Kind::invalidManifest, what);
}

} // namespace

LocalSpeechModelStore::LocalSpeechModelStore(QString folder, QSslConfiguration tls)
    : m_folder(QDir::cleanPath(std::move(folder)))
    , m_tls(std::move(tls))
{
}

LocalSpeechModelStore::~LocalSpeechModelStore() = default;

void LocalSpeechModelStore::checkManifest(const SpeechModelManifest& manifest)
{
    if (!isSafePathComponent(manifest.folderName) || manifest.folderName.startsWith(u'.'))
        invalidManifest(QStringLiteral("folder name"));
    QSet<QString> names;
    for (const SpeechModelFile& file : manifest.files) {
        if (!isSafePathComponent(file.name) || file.name == QLatin1String(speechModelMarkerName)
            || names.contains(file.name))
            invalidManifest(QStringLiteral("file name"));
        names.insert(file.name);
        if (file.byteCount <= 0)
            invalidManifest(QStringLiteral("size of %1").arg(file.name));
        if (!isLowercaseHex(file.digest, digestLength(file.algorithm)))
            invalidManifest(QStringLiteral("digest of %1").arg(file.name));
        if (!file.url.isValid() || file.url.scheme() != QLatin1String("https") || file.url.host().isEmpty())
            invalidManifest(QStringLiteral("address of %1").arg(file.name));
    }
}

std::optional<InstalledSpeechModel> LocalSpeechModelStore::installedModel(const SpeechModelManifest& manifest,
                                                                          const CancellationToken& cancellation) const
{
    checkManifest(manifest);
    cancellation.throwIfCancelled();
    const QString folder = m_folder + u'/' + manifest.folderName;
    const auto folderStatus = itemStatus(folder);
    if (!folderStatus || !S_ISDIR(folderStatus->st_mode))
        return std::nullopt;

    Marker marker;
    try {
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
        if (recorded.name != pinned.name || recorded.byteCount != pinned.byteCount
            || recorded.pinnedAlgorithm != QLatin1String(algorithmText(pinned.algorithm))
            || recorded.pinnedDigest != pinned.digest || !isLowercaseSHA256Hex(recorded.sha256))
            return std::nullopt;
        const auto status = itemStatus(folder + u'/' + pinned.name);
        if (!status || !S_ISREG(status->st_mode) || status->st_size != pinned.byteCount)
            return std::nullopt;
        installed.sha256.insert(pinned.name, recorded.sha256);
    }
    return installed;
}

void LocalSpeechModelStore::sweepStaging()
{
    const QStringList names = QDir(m_folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                       | QDir::NoDotAndDotDot);
    const QString prefix = QLatin1String(speechModelStagingPrefix);
    for (const QString& name : names) {
        const QString path = m_folder + u'/' + name;
        if (!name.startsWith(prefix) || name.size() != prefix.size() + 36 || !isUuidText(name.mid(prefix.size()))
            || m_ownStaging.contains(path))
            continue;
        const auto status = itemStatus(path);
        if (!status || !S_ISDIR(status->st_mode))
            continue;
        try {
            removeTree(path);
        } catch (const Error&) {
            // A leftover only wastes space; the next download tries again.
        }
    }
}

QCoro::Task<QString> LocalSpeechModelStore::downloadFile(SpeechModelFile file, QString staging,
                                                      std::function<void(qint64)> received,
                                                      CancellationToken cancellation)
{
    QFile output(staging + u'/' + file.name);
    if (!output.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        throw FileError(FileError::Kind::failed, FileOperation::write, output.fileName());

    if (!m_network)
        m_network = std::make_unique<QNetworkAccessManager>();
    QNetworkRequest request(file.url);
    request.setSslConfiguration(m_tls);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setMaximumRedirectsAllowed(speechModelMaximumRedirects);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply*)> reply(m_network->get(request),
                                                                     [](QNetworkReply* r) { r->deleteLater(); });

    DigestHasher pinnedHasher(file.algorithm == SpeechModelFile::DigestAlgorithm::sha1 ? DigestAlgorithm::sha1
                                                                                        : DigestAlgorithm::sha256);
    DigestHasher sha256Hasher(DigestAlgorithm::sha256);
    qint64 written = 0;
    std::optional<LocalSpeechModelError::Kind> failure;
    bool writeFailed = false;
    QNetworkReply* const replyPointer = reply.get();

    // Reads what arrived; a body longer than the pinned size is cut off at once,
    // so a hostile server cannot fill the disk.
    const auto consume = [&] {
        if (failure || writeFailed || cancellation.isCancelled()) {
            replyPointer->abort();
            return;
        }
        const QByteArray data = replyPointer->readAll();
        if (data.isEmpty())
            return;
        if (written + data.size() > file.byteCount) {
            failure = LocalSpeechModelError::Kind::wrongSize;
            replyPointer->abort();
            return;
        }
        if (FileSystemFaults::check(FileOperation::write, output.fileName()) != 0
            || output.write(data) != data.size()) {
            writeFailed = true;
            replyPointer->abort();
            return;
        }
        pinnedHasher.update(data);
        sha256Hasher.update(data);
        written += data.size();
        received(written);
    };
    QObject::connect(replyPointer, &QNetworkReply::readyRead, replyPointer, consume);
    // A stalled connection still notices a cancellation.
    QTimer cancelPoll;
    QObject::connect(&cancelPoll, &QTimer::timeout, replyPointer, [&] {
        if (cancellation.isCancelled())
            replyPointer->abort();
    });
    cancelPoll.start(50);

    if (!replyPointer->isFinished()) {
        auto finishing = qCoro(replyPointer).waitForFinished();
        co_await finishing;
    }
    cancelPoll.stop();
    QObject::disconnect(replyPointer, nullptr, nullptr, nullptr);
    if (!failure && !writeFailed && !cancellation.isCancelled() && replyPointer->error() == QNetworkReply::NoError)
        consume();

    cancellation.throwIfCancelled();
    if (writeFailed)
        throw FileError(FileError::Kind::failed, FileOperation::write, output.fileName(), EIO);
    if (failure)
        throw LocalSpeechModelError(*failure);
    if (replyPointer->error() != QNetworkReply::NoError)
        throw LocalSpeechModelError(LocalSpeechModelError::Kind::transferFailed, replyPointer->errorString());
    const int status = replyPointer->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (status != 200 || replyPointer->url().scheme() != QLatin1String("https"))
        throw LocalSpeechModelError(LocalSpeechModelError::Kind::transferFailed,
                                    QStringLiteral("HTTP status %1").arg(status));
    if (written != file.byteCount)
        throw LocalSpeechModelError(LocalSpeechModelError::Kind::wrongSize);
    if (lowercaseHex(pinnedHasher.finalize()) != file.digest)
        throw LocalSpeechModelError(LocalSpeechModelError::Kind::wrongDigest);

    if (!output.flush() || ::fsync(output.handle()) != 0)
        throw FileError(FileError::Kind::failed, FileOperation::sync, output.fileName(), errno);
    output.close();
    if (stepHook)
        stepHook("file");
    received(-1);
    // The SHA-256 of what was verified goes to the marker.
    QString sha256 = lowercaseHex(sha256Hasher.finalize());
    co_return sha256;
}

QCoro::Task<InstalledSpeechModel> LocalSpeechModelStore::download(SpeechModelManifest manifest,
                                                                 std::function<void(double)> progress,
                                                                 CancellationToken cancellation)
{
    checkManifest(manifest);
    cancellation.throwIfCancelled();
    createFolder(m_folder);
    sweepStaging();

    const QString staging = m_folder + u'/' + QLatin1String(speechModelStagingPrefix)
                            + uuidUpperString(QUuid::createUuid());
    m_ownStaging.insert(staging);
    // Whatever way this ends, nothing of an unfinished download stays.
    struct StagingGuard {
        LocalSpeechModelStore* store;
        QString path;
        ~StagingGuard()
        {
            try {
                removeTree(path);
            } catch (const Error&) {
            }
            store->m_ownStaging.remove(path);
        }
    } guard{this, staging};
    if (!QDir().mkdir(staging))
        throw FileError(FileError::Kind::failed, FileOperation::createFolder, staging);

    qint64 total = 0;
    for (const SpeechModelFile& file : manifest.files)
        total += file.byteCount;
    qint64 done = 0;
    Marker marker;
    for (const SpeechModelFile& file : manifest.files) {
        const auto received = [&, fileBytes = file.byteCount](qint64 bytes) {
            if (bytes < 0) {
                done += fileBytes;
                return;
            }
            if (progress && total > 0)
                progress(double(done + bytes) / double(total));
        };
        auto fetching = downloadFile(file, staging, received, cancellation);
        const QString recordedSha256 = co_await fetching;
        marker.files.append({file.name, file.byteCount, QLatin1String(algorithmText(file.algorithm)), file.digest,
                             recordedSha256});
    }
    if (stepHook)
        stepHook("files");
    cancellation.throwIfCancelled();
    writeFileAtomically(staging + u'/' + QLatin1String(speechModelMarkerName), JsonWriter::encode(marker));
    if (stepHook)
        stepHook("marker");

    const QString target = m_folder + u'/' + manifest.folderName;
    try {
        renameNoReplace(staging, target);
    } catch (const FileError& error) {
        if (error.kind() != FileError::Kind::alreadyExists)
            throw;
        // Something else holds the exact name: a model installed meanwhile is
        // used; anything else (a link, a broken folder) is moved out of the way.
        if (auto installed = installedModel(manifest, cancellation))
            co_return *installed;
        removeTree(target);
        renameNoReplace(staging, target);
    }
    if (stepHook)
        stepHook("installed");
    auto installed = installedModel(manifest, cancellation);
    if (!installed)
        throw LocalSpeechModelError(LocalSpeechModelError::Kind::wrongSize);
    InstalledSpeechModel result = *installed;
    co_return result;
}

} // namespace kavro
