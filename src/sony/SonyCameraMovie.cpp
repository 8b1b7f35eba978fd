/*
 * Turns one content listing of a card slot into movie records with two identities. `id` includes
 * the connection's generation UUID, so it changes with every connection. objectKey() uses only the
 * card's own identifiers and so stays the same across connections.
 */
#include "sony/SonyCameraMovie.h"

#include "base/Crypto.h"
#include "base/UuidText.h"

#include <algorithm>
#include <limits>

namespace kavro {

SonyCameraMovie SonyCameraMovie::fromListing(const SonyContentFile& file, const SonyContentList& list, int slot,
                                             quint64 queryTime, const QUuid& generation)
{
    SonyCameraMovie movie;
    movie.id = QStringLiteral("%1-%2-%3-%4")
                   .arg(uuidUpperString(generation))
                   .arg(slot)
                   .arg(file.contentID)
                   .arg(file.fileID);
    movie.fileName = file.fileName;
    // Sizes above the qint64 range are clamped rather than wrapped, so a listed 2^64−1 bytes
    // becomes 2^63−1, never a negative count.
    movie.bytes = qint64(std::min(file.bytes, quint64(std::numeric_limits<qint64>::max())));
    // `created` is divided by 1000: a value of 1700000000500 becomes 1700000000.5 seconds since
    // 1970.
    movie.recordedAt = Date::fromTimeIntervalSince1970(double(file.created) / 1000.0);
    movie.slot = slot;
    movie.width = int(file.video.value(5));
    movie.height = int(file.video.value(6));
    movie.fps = double(file.video.value(10)) / 1000.0;
    movie.session = generation;
    movie.listingTime = list.dataTime;
    movie.queryTime = queryTime;
    movie.mediaID = list.mediaID;
    movie.databaseID = list.databaseID;
    movie.content = file;
    return movie;
}

QString SonyCameraMovie::objectKey() const
{
    // Each arg() fills the lowest-numbered marker still left, so the call order fixes the layout:
    // slot goes to %1, the three Base64 strings to %2–%4, contentID to %5 and fileID to %6.
    return QStringLiteral("sony:%1:%2:%3:%4:%5:%6")
        .arg(slot)
        .arg(QString::fromLatin1(base64Encode(mediaID)), QString::fromLatin1(base64Encode(databaseID)),
             QString::fromLatin1(base64Encode(content.umid)))
        .arg(content.contentID)
        .arg(content.fileID);
}

QList<SonyCameraMovie> sonyMoviesFromListing(const SonyContentList& list, int slot, quint64 queryTime,
                                             const QUuid& generation)
{
    QList<SonyCameraMovie> movies;
    for (const SonyContentFile& file : list.files) {
        if (file.isImportable())
            movies.append(SonyCameraMovie::fromListing(file, list, slot, queryTime, generation));
    }
    // Newest first; stable_sort keeps listing order among movies with equal recording times.
    std::stable_sort(movies.begin(), movies.end(), [](const SonyCameraMovie& a, const SonyCameraMovie& b) {
        return a.recordedAt > b.recordedAt;
    });
    return movies;
}

} // namespace kavro
