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
