#pragma once

#include "sony/SonyContentList.h"

#include "base/Date.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QUuid>

namespace kavro {

// One finished movie of a card slot, as one listing of one connection saw
// it. `id` is only meaningful within the connection (`session`) that listed
// it; equality compares every field.
struct SonyCameraMovie {
    QString id;
    QString fileName;
    qint64 bytes = 0;
    Date recordedAt;
    int slot = 0;
    int width = 0;
    int height = 0;
    double fps = 0.0;
    QUuid session;        // the session generation at listing time
    quint64 listingTime = 0;
    quint64 queryTime = 0;
    QByteArray mediaID;
    QByteArray databaseID;
    SonyContentFile content;

    // The movie `file` of `list`, listed for `slot` under the date key
    // `queryTime` by the connection `generation`.
    static SonyCameraMovie fromListing(const SonyContentFile& file, const SonyContentList& list, int slot,
                                       quint64 queryTime, const QUuid& generation);

    // The movie's identity across connections:
    // "sony:<slot>:<mediaID>:<databaseID>:<umid>:<contentID>:<fileID>", the
    // byte strings in standard padded Base64, the numbers in decimal.
    QString objectKey() const;

    bool operator==(const SonyCameraMovie&) const = default;
};

// The importable files of `list` as movies, newest first; movies recorded at
// the same time keep the list's order.
QList<SonyCameraMovie> sonyMoviesFromListing(const SonyContentList& list, int slot, quint64 queryTime,
                                             const QUuid& generation);

} // namespace kavro
