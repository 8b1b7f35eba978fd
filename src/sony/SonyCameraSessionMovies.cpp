// The movie list of SonyCameraSession: listing the latest batch of a card
// slot, resolving a stored object key, and proving that a listed movie is
// still exactly the file that was listed.

#include "sony/SonyCameraSession.h"

#include "sony/SonyCameraError.h"
#include "sony/SonyCameraSessionSupport.h"

#include "base/Async.h"

#include <algorithm>

namespace kavro {

namespace {

using Kind = SonyCameraError::Kind;
using sony_detail::readableBytesLimit;
using sony_detail::requireOK;
using sony_detail::requireSession;

// Type that the listing-time properties must carry; the ready properties are checked against
// dataTypeUInt8 instead.
constexpr quint16 dataTypeUInt64 = 0x0008;
// The ready and listing-time properties of slots 1 and 2.
constexpr quint16 slotReadyProperty[] = {0xD1D4, 0xD1D5};
// Both tables are indexed by slot - 1, so only slots 1 and 2 may reach them; the callers check
// isCardSlot first.
constexpr quint16 slotListingTimeProperty[] = {0xD1D6, 0xD1D7};

bool isCardSlot(qint64 slot)
{
    return slot == 1 || slot == 2;
}

// The property `code` when it is present, enabled and of `dataType`, as an
// unsigned number.
std::optional<quint64> enabledUnsigned(const QHash<quint16, SonyPTPProperty>& properties, quint16 code,
                                       quint16 dataType)
{
    const auto it = properties.constFind(code);
    // A disabled property or one of another type is treated as absent, so it never equals an
    // expected value.
    if (it == properties.cend() || it->isEnabled == 0 || it->dataType != dataType)
        return std::nullopt;
    return it->unsignedValue();
}

// One content-list request for date key `key` of `slot`, the answer parsed
// off the main thread. The caller holds the wire.
QCoro::Task<SonyContentList> readContentList(QPointer<SonyCameraSession> session,
                                             std::shared_ptr<SonyPTPTransport> transport, quint32 slot, quint64 key,
                                             QUuid generation, CancellationToken cancellation)
{
    // The 64-bit date key goes low word first: key 0x0000000100000002 is sent as 2, then 1,
    // followed by the list limit, the slot and a fixed 1.
    const QList<quint32> parameters {quint32(key & 0xFFFFFFFFu), quint32(key >> 32),
                                     SonyCameraSession::contentListLimit, slot, 1};
    auto transaction = transport->transact(SonyCameraSession::operationContentInfo, parameters);
    const SonyPTPResponse response = co_await transaction;
    requireOK(response);
    requireSession(session);
    // Checked after the answer and again after parsing, because each await lets a disconnect, a
    // new generation or a cancellation happen.
    session->checkCurrent(generation, cancellation);
    const QByteArray data = response.data;
    auto parsing = runOnWorker([data, slot] { return parseSonyContentList(data, slot); });
    SonyContentList list = co_await parsing;
    requireSession(session);
    session->checkCurrent(generation, cancellation);
    co_return list;
}

} // namespace

// ---- Slot guards ----

void SonyCameraSession::requireSlotReady(quint32 slot) const
{
    // Needs import support, a slot of 1 or 2 (tested before the table is indexed) and that slot's
    // ready property enabled, of type UInt8 and equal to 1.
    const bool ready = m_supportsWirelessImport && isCardSlot(slot)
                       && enabledUnsigned(m_properties, slotReadyProperty[slot - 1], dataTypeUInt8) == 1u;
    if (!ready)
        throw SonyCameraError(Kind::wirelessImportUnavailable);
}

void SonyCameraSession::requireUnchangedListing(const SonyContentList& list) const
{
    requireSlotReady(list.slot);
    // A listing-time value that differs from the one the list reported means the card's content
    // changed while the list was being read.
    if (enabledUnsigned(m_properties, slotListingTimeProperty[list.slot - 1], dataTypeUInt64) != list.dataTime)
        throw SonyCameraError(Kind::sourceChanged);
}

// ---- Listing ----

QCoro::Task<void> SonyCameraSession::loadMovies(int slot)
{
    // Problems are reported through m_originalTransferError instead of being thrown; refreshMovies
    // reads that text afterwards.
    if (m_phase != SonyConnectionPhase::connected || !m_supportsWirelessImport || !m_transport) {
        m_originalTransferError = SonyCameraError(Kind::wirelessImportUnavailable).message();
        publish();
        co_return;
    }
    if (!isCardSlot(slot) || m_isLoadingMovies || m_originalTask || m_isBusy) {
        m_originalTransferError = SonyCameraError(Kind::busy).message();
        publish();
        co_return;
    }
    const QUuid generation = m_generation;
    const std::shared_ptr<SonyPTPTransport> transport = m_transport;
    const quint32 cardSlot = quint32(slot);
    // A token that is never cancelled: listing stops only through generation checks.
    const CancellationToken never;
    QPointer<SonyCameraSession> self(this);
    m_isLoadingMovies = true;
    m_originalTransferError.reset();
    // The previous list is cleared first, so a failed load leaves no movies from an earlier
    // listing.
    m_movies.clear();
    publish();

    // Tracks whether the wire must be released on failure; if beginWireOperation itself fails
    // there is nothing to release.
    bool wireTaken = false;
    try {
        auto acquiring = beginWireOperation(generation);
        co_await acquiring;
        wireTaken = true;
        requireSession(self);
        auto refreshing = self->refreshProperties(transport, generation);
        co_await refreshing;
        requireSession(self);
        self->requireSlotReady(cardSlot);

        auto keysTransaction = transport->transact(operationContentKeys, {cardSlot});
        const SonyPTPResponse keysResponse = co_await keysTransaction;
        requireOK(keysResponse);
        requireSession(self);
        self->checkCurrent(generation);
        const QList<quint64> keys = parseSonyContentKeys(keysResponse.data);
        if (keys.isEmpty())
            throw SonyCameraError(Kind::noMovies);
        // The largest date key is taken as the latest batch: keys {5, 9, 7} list key 9.
        const quint64 key = *std::max_element(keys.cbegin(), keys.cend());

        auto reading = readContentList(self, transport, cardSlot, key, generation, never);
        const SonyContentList list = co_await reading;
        // Properties are read again after the list, so requireUnchangedListing compares against
        // values taken after the listing finished.
        auto rechecking = self->refreshProperties(transport, generation);
        co_await rechecking;
        requireSession(self);
        self->requireUnchangedListing(list);

        self->m_movies = sonyMoviesFromListing(list, slot, key, generation);
        // An empty listing is not thrown; it still succeeds, with the noMovies text set for
        // display.
        if (self->m_movies.isEmpty())
            self->m_originalTransferError = SonyCameraError(Kind::noMovies).message();
    } catch (...) {
        if (!self)
            co_return;
        if (wireTaken)
            self->releaseWireAfterFailure(generation, transport);
        // State is updated only for the current generation; an ended connection's failure is never
        // shown.
        if (generation == self->m_generation) {
            self->m_originalTransferError = sonyOriginalErrorText(std::current_exception());
            self->m_isLoadingMovies = false;
            self->publish();
        }
        co_return;
    }
    self->releaseWire(generation);
    // The loading flag belongs to the generation that set it; a newer connection's flag is left
    // alone, though publish still runs.
    if (generation == self->m_generation)
        self->m_isLoadingMovies = false;
    self->publish();
}

QCoro::Task<QList<SonyCameraMovie>> SonyCameraSession::refreshMovies(int slot)
{
    QPointer<SonyCameraSession> self(this);
    auto stopped = requireStoppedCamera();
    co_await stopped;
    requireSession(self);
    auto listing = self->loadMovies(slot);
    co_await listing;
    requireSession(self);
    const QString noMoviesText = SonyCameraError(Kind::noMovies).message();
    // Since loadMovies never throws, its text is turned into an Error here; noMovies alone is not
    // a failure and yields an empty list.
    if (self->m_originalTransferError && *self->m_originalTransferError != noMoviesText)
        throw Error(*self->m_originalTransferError, originalsErrorDomain);
    // The camera must still be stopped after listing, or the list may already be out of date.
    auto stillStopped = self->requireStoppedCamera();
    co_await stillStopped;
    requireSession(self);
    // A copy: the task's promise moves from whatever `co_return` names, and
    // the published list must stay (the import looks the movie up in it).
    QList<SonyCameraMovie> movies = self->m_movies;
    co_return movies;
}

QCoro::Task<SonyCameraMovie> SonyCameraSession::resolveMovie(QString objectKey, int slot, quint64 queryTime)
{
    QPointer<SonyCameraSession> self(this);
    auto stopped = requireStoppedCamera();
    co_await stopped;
    requireSession(self);
    if (!self->m_transport || !isCardSlot(slot))
        throw SonyCameraError(Kind::closed);
    const QUuid generation = self->m_generation;
    const std::shared_ptr<SonyPTPTransport> transport = self->m_transport;
    const quint32 cardSlot = quint32(slot);

    auto acquiring = self->beginWireOperation(generation);
    co_await acquiring;
    QList<SonyCameraMovie> found;
    try {
        requireSession(self);
        auto refreshing = self->refreshProperties(transport, generation);
        co_await refreshing;
        requireSession(self);
        self->requireSlotReady(cardSlot);
        // The stored query time serves as the date key, and the default token means no caller
        // cancellation.
        auto reading = readContentList(self, transport, cardSlot, queryTime, generation, CancellationToken());
        const SonyContentList list = co_await reading;
        auto rechecking = self->refreshProperties(transport, generation);
        co_await rechecking;
        requireSession(self);
        self->requireUnchangedListing(list);
        for (SonyCameraMovie& movie : sonyMoviesFromListing(list, slot, queryTime, generation)) {
            if (movie.objectKey() == objectKey)
                found.append(std::move(movie));
        }
    } catch (...) {
        if (self)
            self->releaseWireAfterFailure(generation, transport);
        throw;
    }
    self->releaseWire(generation);
    // Exactly one match is required; none, or several files with the same key, means the card no
    // longer holds what was stored.
    if (found.size() != 1)
        throw SonyCameraError(Kind::sourceChanged);
    // Any earlier entry with this key is replaced, so importOriginal, which requires the movie to
    // be in m_movies, finds the fresh copy once.
    self->m_movies.removeIf([&objectKey](const SonyCameraMovie& movie) { return movie.objectKey() == objectKey; });
    self->m_movies.append(found.first());
    self->publish();
    co_return found.first();
}

// ---- Proving a movie unchanged ----

QCoro::Task<void> SonyCameraSession::verifyListedMovie(SonyCameraMovie movie,
                                                       std::shared_ptr<SonyPTPTransport> transport, QUuid generation,
                                                       CancellationToken cancellation)
{
    QPointer<SonyCameraSession> self(this);
    auto acquiring = beginWireOperation(generation, cancellation);
    co_await acquiring;
    try {
        requireSession(self);
        auto refreshing = self->refreshProperties(transport, generation, cancellation);
        co_await refreshing;
        requireSession(self);
        // A slot outside 1 and 2 fails here, before it is sent.
        self->requireSlotReady(quint32(movie.slot));
        auto reading = readContentList(self, transport, quint32(movie.slot), movie.queryTime, generation, cancellation);
        const SonyContentList list = co_await reading;
        auto rechecking = self->refreshProperties(transport, generation, cancellation);
        co_await rechecking;
        requireSession(self);
        self->requireUnchangedListing(list);

        // Every identifying field must match the new listing, including the generation, so a movie
        // listed under an earlier connection always fails.
        const bool unchanged = movie.session == generation && movie.listingTime == list.dataTime
                               && movie.mediaID == list.mediaID && movie.databaseID == list.databaseID
                               && list.files.contains(movie.content) && movie.content.isImportable();
        // A mismatch is reported as sourceChanged, the same error importOriginal raises when its
        // own checks fail.
        if (!unchanged)
            throw SonyCameraError(Kind::sourceChanged);
    } catch (...) {
        if (self)
            self->releaseWireAfterFailure(generation, transport);
        throw;
    }
    self->releaseWire(generation);
}

QCoro::Task<void> SonyCameraSession::confirmMovie(SonyCameraMovie movie, CancellationToken cancellation)
{
    // All of these preconditions, busy states included, fail as sourceChanged rather than busy.
    if (m_phase != SonyConnectionPhase::connected || !m_supportsWirelessImport || !m_transport
        || movie.session != m_generation || movie.bytes <= 0 || m_originalTask || m_isBusy)
        throw SonyCameraError(Kind::sourceChanged);
    const QUuid generation = m_generation;
    const std::shared_ptr<SonyPTPTransport> transport = m_transport;
    QPointer<SonyCameraSession> self(this);

    // Order of proof: camera stopped, listing verified, a pause, verified again, tail read,
    // verified a third time, camera still stopped.
    auto stopped = requireStoppedCamera(cancellation);
    co_await stopped;
    requireSession(self);
    auto first = self->verifyListedMovie(movie, transport, generation, cancellation);
    co_await first;
    auto pausing = pause(self, confirmationPause, cancellation);
    co_await pausing;
    auto second = self->verifyListedMovie(movie, transport, generation, cancellation);
    co_await second;

    // The last bytes (at most 64) at the listed size: a movie still being
    // written, or shorter than listed, cannot answer them.
    requireSession(self);
    auto acquiring = self->beginWireOperation(generation, cancellation);
    co_await acquiring;
    try {
        const quint64 size = quint64(movie.bytes);
        // If confirmationTailBytes is 64, a movie of 1000 bytes reads 64 bytes at offset 936, and
        // one of 40 bytes reads all 40 from offset 0.
        const quint64 length = std::min<quint64>(size, confirmationTailBytes);
        const quint64 offset = size - length;
        if (offset + length > readableBytesLimit || !isCardSlot(movie.slot))
            throw SonyCameraError(Kind::invalidDataset);
        // The slot sits in the top byte above the file ID; the offset is split low word first,
        // then high.
        const QList<quint32> parameters {movie.content.contentID,
                                         (quint32(movie.slot) << 24) + movie.content.fileID,
                                         quint32(offset & 0xFFFFFFFFu), quint32(offset >> 32), quint32(length)};
        auto reading = transport->transact(operationContentRead, parameters);
        const SonyPTPResponse response = co_await reading;
        requireOK(response);
        requireSession(self);
        self->checkCurrent(generation, cancellation);
        // The answer must be exactly the requested length; a shorter one means the file on the
        // card no longer reaches its listed size.
        if (response.parameters.size() != 2 || quint64(response.data.size()) != length)
            throw SonyCameraError(Kind::sourceChanged);
    } catch (...) {
        if (self)
            self->releaseWireAfterFailure(generation, transport);
        throw;
    }
    self->releaseWire(generation);

    // Verified once more after the tail read, so a change during that read is caught too.
    auto third = self->verifyListedMovie(movie, transport, generation, cancellation);
    co_await third;
    requireSession(self);
    auto stillStopped = self->requireStoppedCamera(cancellation);
    co_await stillStopped;
}

} // namespace kavro
