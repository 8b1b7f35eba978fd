#pragma once

#include "sony/SonyContentList.h"

#include "base/Date.h"

#include <QtCore/QByteArray>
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

    bool operator==(const SonyCameraMovie&) const = default;
};

} // namespace kavro
