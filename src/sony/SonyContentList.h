#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QString>

namespace kavro {

// One file of a camera content, as read from the camera's content list.
struct SonyContentFile {
    quint32 contentID = 0;
    quint16 fileID = 0;
    QString fileName;     // a safe display name derived from the path
    QByteArray filePath;  // the raw path field, zero fill included
    quint64 bytes = 0;
    QByteArray umid;      // 32 bytes
    quint64 created = 0;
    quint64 modified = 0;
    quint32 format = 0;
    QList<quint32> video; // 19 values or empty
    bool isDummy = false;

    // The largest file the partial-read operation can address (64 GiB).
    static constexpr quint64 largestImportableBytes = quint64(1) << 36;
    // The movie format this application imports.
    static constexpr quint32 movieFormat = 0xB982;

    // Whether this is a complete movie of the supported format that can be
    // imported: not a placeholder, the movie format with its 19 video values
    // and a zero fourth one, 1 byte to 64 GiB, and a UMID that is not all zero.
    bool isImportable() const;

    bool operator==(const SonyContentFile&) const = default;
};

// One card slot's content information list, files in the camera's order.
struct SonyContentList {
    quint64 dataTime = 0;
    QByteArray mediaID;    // 64 bytes
    QByteArray databaseID; // 64 bytes
    quint32 slot = 0;      // 1 or 2
    QList<SonyContentFile> files;

    bool operator==(const SonyContentList&) const = default;
};

} // namespace kavro
