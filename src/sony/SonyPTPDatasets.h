#pragma once

#include "sony/SonyContentList.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>

#include <optional>

namespace kavro {

// Parsers of the datasets a Sony a7 IV returns. Each reads the whole answer
// through a bounded cursor and throws SonyCameraError; none returns a
// partial result.

// The answer to GetDeviceInfo (0x1001). Refuses, as unsupportedCamera, any
// camera other than a Sony ILCE-7M4 and trailing bytes.
struct SonyPTPDeviceInfo {
    SonyPTPDeviceInfo() = default;
    explicit SonyPTPDeviceInfo(const QByteArray& data);

    QSet<quint16> operations;
    QSet<quint16> events;
    QString manufacturer;
    QString model;
    QString version;
};

// The answer to Sony's extended device information (0x9202).
struct SonyExtendedDeviceInfo {
    QSet<quint16> properties;
    QSet<quint16> controls;
};
SonyExtendedDeviceInfo parseSonyExtendedDeviceInfo(const QByteArray& data);

// One extended property descriptor.
struct SonyPTPProperty {
    quint16 code = 0;
    quint16 dataType = 0;
    quint8 getSet = 0;
    quint8 isEnabled = 0;
    QByteArray currentValue;    // raw value bytes as ptpReadValue returns them
    QList<QByteArray> setValues; // the enumeration's first list; empty otherwise

    // The current value as an unsigned integer, for the unsigned integer
    // types and values of at most 8 bytes.
    std::optional<quint64> unsignedValue() const;

    bool operator==(const SonyPTPProperty&) const = default;
};

// The answer to Sony's all-extended-property-information operation (0x9209).
QHash<quint16, SonyPTPProperty> parseSonyPropertyList(const QByteArray& data);

// The answer to Sony's content-key operation (0x923B).
QList<quint64> parseSonyContentKeys(const QByteArray& data);

// The answer to Sony's content-information operation (0x923C) for `slot`.
SonyContentList parseSonyContentList(const QByteArray& data, quint32 slot);

// The display name of a content file path ("Camera movie.mp4" when none is safe).
QString sonyContentFileName(const QString& path);

// The JPEG frame inside a live-view object, trailing padding removed.
QByteArray extractSonyLiveViewJPEG(const QByteArray& data);

} // namespace kavro
