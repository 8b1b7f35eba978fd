#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// The JPEG preview packet: the project identifier's 36-character text, then
// one JPEG image.
struct JPEGPreviewPacket {
    QUuid projectID;
    QByteArray jpeg;

    static constexpr qsizetype minimumImageBytes = 5;
    static constexpr qsizetype maximumImageBytes = 393'216;
    static constexpr qsizetype identifierBytes = 36;

    bool operator==(const JPEGPreviewPacket&) const = default;
};

// 5 to 393,216 bytes, starting FF D8 and ending FF D9.
bool isPlausibleJPEG(QByteArrayView image);
// Nothing unless the image passes isPlausibleJPEG.
std::optional<QByteArray> encodeJPEGPreviewPacket(const QUuid& projectID, const QByteArray& jpeg);
std::optional<JPEGPreviewPacket> decodeJPEGPreviewPacket(QByteArrayView packet);

} // namespace kavro
