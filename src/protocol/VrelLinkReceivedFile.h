#pragma once

#include "base/Json.h"

#include "base/Date.h"

#include <QtCore/QString>
#include <QtCore/QUuid>

#include <optional>

namespace kavro {

// One verified incoming file, stored as a receipt file next to it.
struct VrelLinkReceivedFile {
    QUuid id;
    QString peerID;
    QString peerName;
    QString fileName;
    qint64 bytes = 0;
    QString sha256;
    Date receivedAt;
    // Absolute path of the stored file; coded as a file URL.
    QString url;
    std::optional<QUuid> transferID;
    std::optional<QString> accountID;

    static VrelLinkReceivedFile fromJson(const JsonReader& reader);
    void toJson(JsonWriter& writer) const;

    // The receipt file written next to a received file: sorted keys,
    // ISO-8601 dates. Encoding throws EncodingError, decoding DecodingError.
    QByteArray encodeReceiptFile() const;
    static VrelLinkReceivedFile decodeReceiptFile(QByteArrayView json);

    bool operator==(const VrelLinkReceivedFile&) const = default;
};

} // namespace kavro
