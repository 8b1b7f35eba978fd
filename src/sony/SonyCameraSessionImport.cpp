// The original import of SonyCameraSession: one movie copied from the card in
// pieces through a staging writer, verified, and kept.

#include "sony/SonyCameraSession.h"

#include "sony/SonyCameraError.h"
#include "sony/SonyCameraSessionSupport.h"
#include "sony/SonyOriginalFileWriter.h"

#include "base/Clock.h"
#include "base/SerialQueue.h"
#include "platform/SettingsStore.h"

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;
using sony_detail::readableBytesLimit;
using sony_detail::requireSession;

const QString pieceTrialRunning = QStringLiteral("trying");
const QString pieceTrialSucceeded = QStringLiteral("ok");
const QString pieceTrialFailed = QStringLiteral("failed");

QString receivingText(qint64 receivedBytes, double seconds)
{
    const double rate = double(receivedBytes) / 1'000'000.0 / std::max(seconds, 0.001);
    return QStringLiteral("Receiving camera original… %1 MB/s").arg(std::llround(rate));
}

} // namespace

std::pair<qint64, bool> SonyCameraSession::firstOriginalPieceBytes()
{
    const qint64 largest = m_configuration.maximumDatasetBytes;
    if (m_configuration.originalPieceBytes) {
        const qint64 configured = std::min<qint64>(*m_configuration.originalPieceBytes, largest);
        return {std::max(configured, smallestOriginalPieceBytes), false};
    }
    const qint64 large = std::min(largest, largeOriginalPieceBytes);
    const qint64 small = std::min(largest, smallOriginalPieceBytes);
    const std::optional<QString> remembered = m_settings.string(largeOriginalPiecesKey);
    if (!remembered || *remembered == pieceTrialSucceeded)
        return {large, true};
    // A trial whose outcome was never recorded ended the application: the
    // camera is taken to refuse large pieces.
    if (*remembered == pieceTrialRunning)
        m_settings.setString(largeOriginalPiecesKey, pieceTrialFailed);
    return {small, true};
}

QCoro::Task<SonyOriginalTransferResult> SonyCameraSession::importOriginal(SonyCameraMovie movie, QString destination,
                                                                          CancellationToken cancellation)
{
    if (m_phase != SonyConnectionPhase::connected || !m_supportsWirelessImport || movie.session != m_generation
        || !m_movies.contains(movie) || !m_transport)
        throw SonyCameraError(Kind::sourceChanged);
    if (m_originalTask || m_isLoadingMovies || m_isBusy)
        throw SonyCameraError(Kind::busy);

    const QUuid importID = QUuid::createUuid();
    const CancellationToken task;
    m_originalTaskID = importID;
    m_originalTask = task;
    m_originalTransferError.reset();
    m_originalTransferProgress = SonyOriginalTransferProgress {0, movie.bytes, checkingOriginalText};
    publish();

    QPointer<SonyCameraSession> self(this);
    std::exception_ptr failure;
    std::optional<SonyOriginalTransferResult> result;
    try {
        auto importing = runOriginalImport(movie, destination, m_transport, m_generation, task, cancellation);
        result = co_await importing;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self && self->m_originalTaskID == importID) {
        if (failure)
            self->m_originalTransferError = sonyOriginalErrorText(failure);
        self->m_originalTask.reset();
        self->m_originalTaskID.reset();
        self->m_originalTransferProgress.reset();
        self->publish();
    }
    if (failure)
        std::rethrow_exception(failure);
    co_return std::move(*result);
}

QCoro::Task<SonyOriginalTransferResult> SonyCameraSession::runOriginalImport(
    SonyCameraMovie movie, QString destination, std::shared_ptr<SonyPTPTransport> transport, QUuid generation,
    CancellationToken task, CancellationToken caller)
{
    QPointer<SonyCameraSession> self(this);
    // Stale, failed, disconnected (the task token) or abandoned by the caller.
    const auto check = [&self, &generation, &task, &caller] {
        caller.throwIfCancelled();
        requireSession(self);
        self->checkCurrent(generation, task);
    };
    const qint64 total = movie.bytes;

    auto before = verifyListedMovie(movie, transport, generation, task);
    co_await before;
    check();

    // Disk work runs on the import's own worker, one operation at a time.
    SerialQueue disk(QStringLiteral("vrel.sony.original-writer"));
    auto creating = disk.run([destination, total] {
        return std::make_shared<SonyOriginalFileWriter>(destination, quint64(std::max<qint64>(total, 0)));
    });
    const std::shared_ptr<SonyOriginalFileWriter> writer = co_await creating;

    std::exception_ptr failure;
    std::optional<SonyOriginalTransferResult> result;
    // The appends still queued or running while the next piece is read,
    // oldest first; each hands its piece's buffer back once written. Up to
    // two wait, so the writer starts the next append the moment one ends
    // instead of when this coroutine gets to it.
    std::deque<QCoro::Task<QByteArray>> pendingWrites;
    constexpr size_t writesAhead = 2;
    // The buffer the next piece is received into. Three buffers take turns
    // (two written, one filled), so the pieces after the first three touch no
    // new memory: fresh pages cost far more than the copy itself.
    QByteArray spare;
    try {
        check();
        const double deadline = self->m_clock.uptime() + originalImportTimeLimit;
        auto [pieceBytes, trialsAllowed] = self->firstOriginalPieceBytes();
        const qint64 small = std::min(self->m_configuration.maximumDatasetBytes, smallOriginalPieceBytes);
        const double startTime = self->m_clock.uptime();
        const quint32 slot = quint32(movie.slot);
        bool largeSucceeded = false;
        qint64 offset = 0;

        while (offset < total) {
            check();
            if (!(self->m_clock.uptime() < deadline))
                throw SonyCameraError(Kind::timeout);
            const qint64 length = std::min(pieceBytes, total - offset);
            if ((slot != 1 && slot != 2) || quint64(offset) >= readableBytesLimit || length < 1
                || length > largeOriginalPieceBytes || quint64(offset + length) > readableBytesLimit)
                throw SonyCameraError(Kind::invalidDataset);
            // A buffer for the piece: the oldest append's, once it is written.
            if (pendingWrites.size() >= writesAhead) {
                auto writing = std::move(pendingWrites.front());
                pendingWrites.pop_front();
                spare = co_await writing;
                check();
            }
            // Aligned, so the writer takes the piece past the page cache as it is.
            if (spare.capacity() == 0)
                spare = SonyOriginalFileWriter::pieceBuffer();
            const bool trial = trialsAllowed && length > smallOriginalPieceBytes && !largeSucceeded;
            if (trial)
                self->m_settings.setString(largeOriginalPiecesKey, pieceTrialRunning);

            auto acquiring = self->beginWireOperation(generation, task);
            co_await acquiring;
            SonyPTPResponse response;
            try {
                const QList<quint32> parameters {movie.content.contentID, (slot << 24) + movie.content.fileID,
                                                 quint32(quint64(offset) & 0xFFFFFFFFu), quint32(quint64(offset) >> 32),
                                                 quint32(length)};
                auto reading = transport->transact(operationContentRead, parameters, std::nullopt, false, {},
                                                   std::nullopt, std::move(spare));
                response = co_await reading;
                check();
                if (response.code != responseOK && !trial)
                    throw SonyCameraError::response(response.code);
                if (response.code == responseOK
                    && (response.parameters.size() != 2 || response.data.isEmpty() || response.data.size() > length))
                    throw SonyCameraError(Kind::invalidDataset);
            } catch (...) {
                if (self)
                    self->releaseWireAfterFailure(generation, transport);
                throw;
            }
            self->releaseWire(generation);
            if (response.code != responseOK) {
                // The camera refused the trial piece: small pieces from now on,
                // in this import and the next ones.
                self->m_settings.setString(largeOriginalPiecesKey, pieceTrialFailed);
                pieceBytes = small;
                trialsAllowed = false;
                continue;
            }
            if (trial) {
                self->m_settings.setString(largeOriginalPiecesKey, pieceTrialSucceeded);
                largeSucceeded = true;
            }

            const qint64 received = response.data.size();
            if (received < length && offset + received < total)
                pieceBytes = std::max(received, smallestOriginalPieceBytes);

            pendingWrites.push_back(disk.run([writer, piece = std::move(response.data)]() mutable {
                writer->append(piece);
                return std::move(piece);
            }));

            check();
            offset += received;
            self->m_originalTransferProgress = SonyOriginalTransferProgress {
                offset, total, receivingText(offset, self->m_clock.uptime() - startTime)};
            self->publish();
            auto yielding = QCoro::sleepFor(std::chrono::milliseconds(0));
            co_await yielding;
        }
        while (!pendingWrites.empty()) {
            auto writing = std::move(pendingWrites.front());
            pendingWrites.pop_front();
            co_await writing;
        }
        requireSession(self);
        self->m_lastOriginalTransfer =
            SonyOriginalTransferFigures {total, self->m_clock.uptime() - startTime, pieceBytes};
        self->m_originalTransferProgress = SonyOriginalTransferProgress {total, total, verifyingOriginalText};
        self->publish();

        auto finishing = disk.run([writer, task] { return writer->finish(task); });
        const QString sha256 = co_await finishing;
        check();
        self->m_originalTransferProgress = SonyOriginalTransferProgress {total, total, recheckingOriginalText};
        self->publish();
        auto after = self->verifyListedMovie(movie, transport, generation, task);
        co_await after;
        check();
        auto retaining = disk.run([writer, task] { writer->retain(task); });
        co_await retaining;
        result = SonyOriginalTransferResult {writer->path(), total, sha256, movie};
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // Queued behind any append still running, so nothing is written after it.
        pendingWrites.clear();
        auto discarding = disk.run([writer] { writer->discard(); });
        try {
            co_await discarding;
        } catch (...) {
        }
        std::rethrow_exception(failure);
    }
    co_return std::move(*result);
}

} // namespace kavro
