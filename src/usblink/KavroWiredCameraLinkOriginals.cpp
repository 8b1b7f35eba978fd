// Originals over the USB camera link: the camera's side sends a take's file
// (announcement, chunks, end) and waits for the controller's acknowledgement;
// the controller's side stages what arrives, checks it against the
// announcement, and keeps it under its final name only once it is verified.
#include "usblink/KavroWiredCameraLink.h"

#include "base/Async.h"
#include "base/Clock.h"
#include "base/Files.h"
#include "base/UuidText.h"
#include "camera/KavroCameraService.h"
#include "model/KavroCameraError.h"
#include "platform/AccountKey.h"
#include "platform/StandardFolders.h"
#include "protocol/VrelV2PeerFailure.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QScopeGuard>
#include <QtCore/QTimer>

#include <qcoro/qcorotimer.h>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

namespace kavro {

namespace {

const QString kReceiving = QStringLiteral("Receiving USB original · ");
const QString kReceivedVerified = QStringLiteral("USB original received and verified.");

bool isHexDigest(const QString& text)
{
    if (text.size() != 64)
        return false;
    return std::all_of(text.begin(), text.end(), [](QChar c) {
        return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
    });
}

void removeQuietly(const QString& path)
{
    try {
        removeFile(path);
    } catch (const std::exception&) {
    }
}

QString receivingStatus(const KavroWiredCameraLink::Incoming& incoming)
{
    return kReceiving + QString::number(incoming.bytes * 100 / incoming.meta.bytes) + QLatin1Char('%');
}

// The original being sent, open for reading. Read on a worker, one block
// at a time (the sender awaits each read before asking for the next).
class SourceFile {
public:
    SourceFile(int fd, QString path)
        : m_fd(fd)
        , m_path(std::move(path))
    {
    }
    ~SourceFile() { ::close(m_fd); }
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    // The next block of up to `size` bytes; fewer only at the end of the
    // file, none after it.
    QByteArray read(qsizetype size)
    {
        if (const int injected = FileSystemFaults::check(FileOperation::read, m_path))
            throw FileError(FileError::Kind::failed, FileOperation::read, m_path, injected);
        QByteArray block(size, Qt::Uninitialized);
        qsizetype filled = 0;
        while (filled < block.size()) {
            const ssize_t count = ::read(m_fd, block.data() + filled, size_t(block.size() - filled));
            if (count < 0 && errno == EINTR)
                continue;
            if (count < 0)
                throw FileError(FileError::Kind::failed, FileOperation::read, m_path, errno);
            if (count == 0)
                break;
            filled += count;
        }
        block.truncate(filled);
        return block;
    }

private:
    int m_fd;
    QString m_path;
};

QCoro::Task<QByteArray> readOffMain(std::shared_ptr<SourceFile> source)
{
    return runOnWorker([source] { return source->read(KavroWiredCameraLink::fileChunkLimit); });
}

} // namespace

// Used by the transfer's write queue (writes, then the flush) and by a
// discard, which may come from the main thread's tear-down while a write
// is still queued: the lock keeps them apart, and after a discard nothing
// touches the descriptor again.
class KavroWiredCameraLink::StagingFile {
public:
    StagingFile(int fd, QString path)
        : m_fd(fd)
        , m_path(std::move(path))
    {
    }
    ~StagingFile()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    StagingFile(const StagingFile&) = delete;
    StagingFile& operator=(const StagingFile&) = delete;

    // Appends `chunk`. After a failure nothing more is written, and the
    // flush reports it.
    void write(const QByteArray& chunk)
    {
        const std::lock_guard lock(m_mutex);
        if (m_fd < 0 || m_error != 0)
            return;
        if (const int injected = FileSystemFaults::check(FileOperation::write, m_path))
            fail(FileOperation::write, injected);
        qsizetype offset = 0;
        while (offset < chunk.size()) {
            const ssize_t written = ::write(m_fd, chunk.constData() + offset, size_t(chunk.size() - offset));
            if (written < 0 && errno == EINTR)
                continue;
            if (written < 0)
                fail(FileOperation::write, errno);
            offset += written;
        }
    }

    // On the disk before anything checks or names it: fsync and close.
    void finish()
    {
        const std::lock_guard lock(m_mutex);
        if (m_error != 0)
            throw FileError(FileError::Kind::failed, m_failed, m_path, m_error);
        if (m_fd < 0)
            throw FileError(FileError::Kind::failed, FileOperation::write, m_path, EBADF);
        if (const int injected = FileSystemFaults::check(FileOperation::sync, m_path))
            fail(FileOperation::sync, injected);
        if (::fsync(m_fd) != 0)
            fail(FileOperation::sync, errno);
        if (::close(std::exchange(m_fd, -1)) != 0)
            fail(FileOperation::write, errno);
    }

    // Closes (if still open) and deletes the file.
    void discard()
    {
        {
            const std::lock_guard lock(m_mutex);
            if (m_fd >= 0)
                ::close(std::exchange(m_fd, -1));
        }
        removeQuietly(m_path);
    }

private:
    [[noreturn]] void fail(FileOperation operation, int error)
    {
        m_failed = operation;
        m_error = error;
        throw FileError(FileError::Kind::failed, operation, m_path, error);
    }

    std::mutex m_mutex;
    int m_fd;
    const QString m_path;
    FileOperation m_failed = FileOperation::write;
    int m_error = 0;
};

QString KavroWiredCameraLink::verificationFailedDetail()
{
    return QStringLiteral("Original verification failed.");
}

QString KavroWiredCameraLink::unverifiedRecipientDetail()
{
    return QStringLiteral("The USB recipient could not verify the original.");
}

// ---- records ----------------------------------------------------------------------------------

KavroWiredCameraLink::FileMeta KavroWiredCameraLink::FileMeta::fromJson(const JsonReader& reader)
{
    return FileMeta { reader.read<QUuid>("transferID"), reader.read<QUuid>("captureID"), reader.read<qint64>("bytes"),
        reader.read<QString>("sha256"), reader.read<QString>("suffix") };
}

void KavroWiredCameraLink::FileMeta::toJson(JsonWriter& writer) const
{
    writer.write("transferID", transferID);
    writer.write("captureID", captureID);
    writer.write("bytes", bytes);
    writer.write("sha256", sha256);
    writer.write("suffix", suffix);
}

KavroWiredCameraLink::FileDone KavroWiredCameraLink::FileDone::fromJson(const JsonReader& reader)
{
    return FileDone { reader.read<QUuid>("transferID") };
}

void KavroWiredCameraLink::FileDone::toJson(JsonWriter& writer) const
{
    writer.write("transferID", transferID);
}

KavroWiredCameraLink::FileAck KavroWiredCameraLink::FileAck::fromJson(const JsonReader& reader)
{
    return FileAck { reader.read<QUuid>("transferID"), reader.read<bool>("ok"),
        reader.readOptional<QString>("detail") };
}

void KavroWiredCameraLink::FileAck::toJson(JsonWriter& writer) const
{
    writer.write("transferID", transferID);
    writer.write("ok", ok);
    writer.write("detail", detail);
}

// ---- sending ------------------------------------------------------------------------------------

QCoro::Task<void> KavroWiredCameraLink::sendOriginal(VrelV2OriginalReceipt receipt, QUuid transferID, QUuid captureID,
    CancellationToken cancellation)
{
    if (!m_authenticated || !receipt.localURL)
        throw VrelV2PeerFailure::identity();
    // Only the asked capture's own movie, inside the account's camera or
    // captures folder, links resolved: a receipt that names anything else
    // never has it read and sent.
    if (receipt.captureID != captureID || !m_accountID
        || !KavroCameraService::isOwnOriginal(*receipt.localURL, captureID, *m_accountID))
        throw VrelV2PeerFailure::identity();
    const QString path = QFileInfo(*receipt.localURL).canonicalFilePath();

    const QUuid token = QUuid::createUuid();
    m_outgoingOriginals.insert(token);
    QPointer<KavroWiredCameraLink> self(this);
    const auto cleanup = qScopeGuard([self, token] {
        if (self)
            self->m_outgoingOriginals.remove(token);
    });

    auto measuring = m_options.validateOriginal(path);
    const MeasuredOriginal measured = co_await measuring;
    if (!self)
        throw VrelV2PeerFailure::disconnected();
    if (measured.bytes != receipt.bytes || !receipt.sha256 || *receipt.sha256 != measured.sha256)
        throw VrelV2PeerFailure::identity();

    // The transfer belongs to this connection and this account.
    const QUuid generation = m_generation;
    const std::optional<QString> account = m_accountID;
    const auto current = [&self, &generation, &account] {
        return self && self->m_generation == generation && self->m_accountID == account;
    };

    const FileMeta meta { transferID, receipt.captureID, measured.bytes, measured.sha256,
        originalSuffix(*receipt.localURL) };
    const QByteArray announcement = JsonWriter::encode(meta);
    // An acknowledgement an earlier attempt under this identity left behind
    // must not decide this one: only an answer to this send counts.
    m_fileAcks.remove(transferID);
    ++m_awaitedAcks[transferID];
    const auto awaited = qScopeGuard([self, transferID] {
        if (!self)
            return;
        const auto found = self->m_awaitedAcks.find(transferID);
        if (found == self->m_awaitedAcks.end() || --*found > 0)
            return;
        self->m_awaitedAcks.erase(found);
        // An answer nobody will take any more is not kept.
        self->m_fileAcks.remove(transferID);
    });
    {
        auto write = sendAwait(CamLinkFrameType::fileMeta, announcement);
        co_await write;
    }

    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        throw FileError(FileError::Kind::failed, FileOperation::read, path, errno);
    // Blocks are read on a worker: the next one while the current one is
    // written, never more (a read the send gives up on closes the file
    // when it ends).
    auto source = std::make_shared<SourceFile>(fd, path);
    std::optional<QCoro::Task<QByteArray>> next = readOffMain(source);
    for (;;) {
        QCoro::Task<QByteArray> reading = std::move(*next);
        next.reset();
        const QByteArray block = co_await reading;
        if (!self)
            throw VrelV2PeerFailure::disconnected();
        if (block.isEmpty())
            break;
        cancellation.throwIfCancelled();
        if (!current())
            throw VrelV2PeerFailure::disconnected();
        next = readOffMain(source);
        auto write = sendAwait(CamLinkFrameType::fileChunk, block);
        co_await write;
        if (!self)
            throw VrelV2PeerFailure::disconnected();
    }
    source.reset();
    // The wait for the answer starts as "fileDone" goes out: the receiver
    // may have it, and the clock may move on, before this coroutine is back
    // from the write.
    const double limit = std::chrono::duration<double>(m_options.acknowledgementLimit).count();
    const double deadline = m_clock.uptime() + limit;
    {
        auto write = sendAwait(CamLinkFrameType::fileDone, JsonWriter::encode(FileDone { transferID }));
        co_await write;
    }

    if (!self)
        throw VrelV2PeerFailure::disconnected();
    for (;;) {
        if (!self)
            throw VrelV2PeerFailure::disconnected();
        if (!(m_clock.uptime() < deadline))
            throw VrelV2PeerFailure::timeout();
        if (const auto found = m_fileAcks.constFind(transferID); found != m_fileAcks.constEnd()) {
            const FileAck ack = *found;
            m_fileAcks.erase(found);
            if (ack.ok)
                co_return;
            throw KavroCameraError::message(ack.detail.value_or(unverifiedRecipientDetail()));
        }
        if (!current())
            throw VrelV2PeerFailure::disconnected();
        cancellation.throwIfCancelled();
        co_await QCoro::sleepFor(m_options.acknowledgementPoll);
        cancellation.throwIfCancelled();
    }
}

// ---- receiving ----------------------------------------------------------------------------------

QString KavroWiredCameraLink::originalSuffix(const QString& path)
{
    return QFileInfo(path).suffix().toLower() == QStringLiteral("mp4") ? QStringLiteral("mp4") : QStringLiteral("mov");
}

void KavroWiredCameraLink::expectOriginal(const QUuid& transferID, const QUuid& captureID)
{
    m_expected.insert(transferID, captureID);
}

QString KavroWiredCameraLink::originalsDirectory() const
{
    return standardPath(StandardFolder::applicationSupport, QStringLiteral("KavroVrel/Wired/") + accountDigest(m_accountID));
}

void KavroWiredCameraLink::handleOriginalFrame(const CamLinkFrame::Message& frame)
{
    switch (frame.type) {
    case CamLinkFrameType::fileAck: {
        FileAck ack = JsonReader::decode<FileAck>(frame.payload);
        const QUuid transferID = ack.transferID;
        // Only a running send takes an answer; any other is dropped here
        // rather than kept for ever.
        if (m_awaitedAcks.contains(transferID))
            m_fileAcks.insert(transferID, std::move(ack));
        return;
    }
    case CamLinkFrameType::fileMeta:
        receiveFileMeta(frame.payload);
        return;
    case CamLinkFrameType::fileChunk:
        receiveFileChunk(frame.payload);
        return;
    case CamLinkFrameType::fileDone:
        receiveFileDone(frame.payload);
        return;
    default:
        throw VrelV2PeerFailure::identity();
    }
}

void KavroWiredCameraLink::receiveFileMeta(const QByteArray& payload)
{
    // The dispatcher checked the state and the size.
    const FileMeta meta = JsonReader::decode<FileMeta>(payload);
    const auto wanted = m_expected.constFind(meta.transferID);
    if (wanted == m_expected.constEnd() || *wanted != meta.captureID)
        throw VrelV2PeerFailure::identity();
    if (meta.bytes < 1 || meta.bytes > originalLimit)
        throw VrelV2PeerFailure::identity();
    if (!isHexDigest(meta.sha256))
        throw VrelV2PeerFailure::identity();
    if (meta.suffix != QStringLiteral("mov") && meta.suffix != QStringLiteral("mp4"))
        throw VrelV2PeerFailure::identity();
    const QString folder = originalsDirectory();
    if (folder.isEmpty())
        throw VrelV2PeerFailure::identity();
    createFolder(folder);
    const QString staging = folder + QStringLiteral("/.incoming-") + uuidUpperString(meta.transferID);
    // Created here and nowhere else: a file already there (a leftover, or a
    // link someone placed) is never written through.
    if (FileSystemFaults::check(FileOperation::write, staging) != 0)
        throw VrelV2PeerFailure::identity();
    const int fd = ::open(QFile::encodeName(staging).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
        0600);
    if (fd < 0)
        throw VrelV2PeerFailure::identity();
    m_incoming = Incoming { meta, staging, 0, 0, 0, std::make_shared<StagingFile>(fd, staging),
        std::make_shared<SerialQueue>(QString::fromLatin1(stagingQueueName)) };
    publishIncomingProgress(*m_incoming, VrelLinkFileProgress::Stage::receiving, true);
}

void KavroWiredCameraLink::receiveFileChunk(const QByteArray& payload)
{
    if (!m_incoming || payload.size() > fileChunkLimit || m_incoming->queued + payload.size() > m_incoming->meta.bytes)
        throw VrelV2PeerFailure::identity();
    // Written on the transfer's queue, in arrival order; the frames after it
    // go on meanwhile, up to `queuedChunkLimit` chunks waiting.
    m_incoming->queued += payload.size();
    ++m_incoming->writing;
    writeIncomingChunk(m_incoming->file, m_incoming->writes, payload);
}

QCoro::Task<void> KavroWiredCameraLink::writeIncomingChunk(std::shared_ptr<StagingFile> file,
    std::shared_ptr<SerialQueue> writes, QByteArray chunk)
{
    QPointer<KavroWiredCameraLink> self(this);
    const qint64 length = chunk.size();
    std::exception_ptr failure;
    try {
        auto write = writes->run([file, chunk = std::move(chunk)] { file->write(chunk); });
        co_await write;
    } catch (...) {
        failure = std::current_exception();
    }
    // Counted only while this is still the original being received: a
    // disconnect discarded it, and once its end arrived the flush reports a
    // failure.
    if (!self || !m_incoming || m_incoming->file != file)
        co_return;
    --m_incoming->writing;
    if (failure) {
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            failConnection(m_generation, error);
        }
        co_return;
    }
    m_incoming->bytes += length;
    publishIncomingProgress(*m_incoming, VrelLinkFileProgress::Stage::receiving, false);
    setStatus(receivingStatus(*m_incoming));
    resumeReceiving();
}

void KavroWiredCameraLink::receiveFileDone(const QByteArray& payload)
{
    const FileDone done = JsonReader::decode<FileDone>(payload);
    if (!m_incoming || m_incoming->meta.transferID != done.transferID
        || m_incoming->queued != m_incoming->meta.bytes)
        throw VrelV2PeerFailure::identity();
    // A task of its own: the next frame waits neither for the flush nor for
    // the check.
    finishIncoming(*std::exchange(m_incoming, std::nullopt), m_generation, m_accountID);
}

QCoro::Task<void> KavroWiredCameraLink::finishIncoming(Incoming incoming, QUuid generation,
    std::optional<QString> accountID)
{
    QPointer<KavroWiredCameraLink> self(this);
    const std::shared_ptr<StagingFile> file = incoming.file;
    std::exception_ptr failure;
    try {
        // Behind every chunk's write on the same queue.
        auto flush = incoming.writes->run([file] { file->finish(); });
        co_await flush;
    } catch (...) {
        failure = std::current_exception();
    }
    incoming.writes.reset();
    if (failure || !self) {
        // A failure here ends the connection; the partial file goes.
        auto discard = runOnWorker([file] { file->discard(); });
        if (self && failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                failConnection(generation, error);
            }
        }
        co_await discard;
        co_return;
    }
    incoming.bytes = incoming.meta.bytes;
    if (generation == m_generation) {
        setStatus(receivingStatus(incoming));
        publishIncomingProgress(incoming, VrelLinkFileProgress::Stage::verifying, true);
    }
    auto verify = verifyIncoming(std::move(incoming), generation, std::move(accountID));
    co_await verify;
}

QCoro::Task<void> KavroWiredCameraLink::verifyIncoming(Incoming incoming, QUuid generation,
    std::optional<QString> accountID)
{
    QPointer<KavroWiredCameraLink> self(this);
    const QString staging = incoming.url;
    const FileMeta meta = incoming.meta;
    std::optional<MeasuredOriginal> measured;
    try {
        auto check = m_options.validateOriginal(staging);
        measured = co_await check;
    } catch (const std::exception&) {
    }
    if (!self) {
        runOnWorker([staging] { removeQuietly(staging); });
        co_return;
    }
    // The digest is compared exactly: an announcement in upper case never
    // verifies.
    bool kept = false;
    QString destination;
    if (measured && m_generation == generation && m_accountID == accountID && measured->bytes == meta.bytes
        && measured->sha256 == meta.sha256) {
        destination = originalsDirectory() + QLatin1Char('/') + uuidUpperString(meta.captureID) + QLatin1Char('-')
            + uuidUpperString(meta.transferID) + QLatin1Char('.') + meta.suffix;
        // Never over an existing file: a verified original stays as it is.
        // The move syncs the folder, so it runs on a worker too.
        auto move = runOnWorker([staging, destination] { renameNoReplace(staging, destination); });
        try {
            co_await move;
            kept = true;
        } catch (const std::exception&) {
        }
    }
    if (!kept) {
        auto removal = runOnWorker([staging] { removeQuietly(staging); });
        co_await removal;
        if (self)
            acknowledge(generation, meta.transferID, false);
        co_return;
    }
    if (!self)
        co_return;
    m_received.insert(meta.transferID, destination);
    m_expected.remove(meta.transferID);
    emit changed();
    setOriginalTransferProgress(std::nullopt);
    acknowledge(generation, meta.transferID, true);
    setStatus(kReceivedVerified);
}

void KavroWiredCameraLink::acknowledge(const QUuid& generation, const QUuid& transferID, bool ok)
{
    const FileAck ack { transferID, ok, ok ? std::nullopt : std::optional(verificationFailedDetail()) };
    // Only on the connection the original came over: a later one has not
    // proven itself yet, and must not even learn the transfer's identity.
    sendLater(generation, CamLinkFrameType::fileAck, JsonWriter::encode(ack));
}

void KavroWiredCameraLink::publishIncomingProgress(const Incoming& incoming, VrelLinkFileProgress::Stage stage,
    bool force)
{
    const double uptime = m_clock.uptime();
    if (!force && uptime - m_lastOriginalProgressAt < 0.25)
        return;
    m_lastOriginalProgressAt = uptime;
    const bool verifying = stage == VrelLinkFileProgress::Stage::verifying;
    VrelLinkFileProgress progress;
    progress.id = uuidUpperString(incoming.meta.transferID);
    progress.peerName = m_peer ? m_peer->name : QStringLiteral("Camera");
    progress.fileName = QStringLiteral("Camera original");
    progress.direction = QStringLiteral("Receiving");
    progress.bytes = incoming.bytes;
    progress.totalBytes = incoming.meta.bytes;
    progress.phase = verifying ? QStringLiteral("Verifying saved original") : QStringLiteral("Receiving original");
    if (m_peer)
        progress.peerID = m_peer->id;
    progress.accountID = m_accountID;
    progress.stage = stage;
    progress.captureID = incoming.meta.captureID;
    setOriginalTransferProgress(std::move(progress));
}

void KavroWiredCameraLink::clearIncoming()
{
    if (!m_incoming)
        return;
    const Incoming dropped = *std::exchange(m_incoming, std::nullopt);
    // Closed and deleted on a worker; a write still queued for it then
    // finds it closed and does nothing.
    runOnWorker([file = dropped.file] { file->discard(); });
}

void KavroWiredCameraLink::removeStagingLeftovers()
{
    // Called as the link starts, after a stop: no transfer of this link can
    // still be received, and a verification begun before the stop fails on
    // the changed generation and deletes its file anyway. One instance runs
    // per data folder, so a staging file found now was left by a process that
    // ended mid-transfer; it would otherwise stay, at up to the largest
    // original's size, for ever. Only names of the receiver's own form go.
    const QString folder = originalsDirectory();
    if (folder.isEmpty())
        return;
    const QString prefix = QStringLiteral(".incoming-");
    const QStringList names = QDir(folder).entryList({ prefix + QLatin1Char('*') },
        QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& name : names) {
        const QUuid transferID = QUuid::fromString(QStringView(name).mid(prefix.size()));
        if (!transferID.isNull() && name == prefix + uuidUpperString(transferID))
            removeQuietly(folder + QLatin1Char('/') + name);
    }
}

} // namespace kavro
